#include "mcp_servers/stored_servers.hpp"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent_configs/agent_paths.hpp"
#include "agent_configs/config_file.hpp"
#include "db/agent_configs.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "ids/short_sid.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "records/record.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::mcp_servers {

namespace fs = std::filesystem;

std::vector<std::string> read_synced_agents(const std::optional<std::string>& stored) {
  if (!stored) return {};
  auto list = records::from_json<std::vector<std::string>>(*stored);
  return list ? std::move(*list) : std::vector<std::string>{};
}

Result<std::optional<fs::path>> server_project_dir(const db::DbHandle& db, const std::optional<std::string>& project_id) {
  if (!project_id) return std::optional<fs::path>{};
  auto project = db::fetch_project(*db.pool, *project_id);
  if (!project) return fail(project.error());
  return std::optional<fs::path>(project->path);
}

fs::path session_worktree(std::string_view session_id) {
  return substrate::worktree::session_worktree_dir(paths::quaverlin_home_dir(), ids::short_sid_for(session_id));
}

Result<std::vector<ProjectSession>> project_sessions(const db::DbHandle& db,
                                                     const std::optional<std::string>& project_id) {
  std::vector<ProjectSession> sessions;
  if (!project_id) return sessions;
  auto ids = db::list_open_project_session_ids(*db.pool, *project_id);
  if (!ids) return fail(ids.error());
  for (auto& id : *ids) {
    fs::path worktree = session_worktree(id);
    sessions.push_back({std::move(id), std::move(worktree)});
  }
  return sessions;
}

void add_project_servers_to_session(const db::DbHandle& /*db*/, std::string_view /*project_id*/,
                                    std::string_view /*session_id*/) {}

void remove_project_servers_from_session(std::string_view session_id) {
  remove_project_servers_from_session_folders(session_id, session_worktree(session_id));
}

Result<bool> plain_name_free(const db::DbHandle& db, const std::string& registry_name,
                             const std::optional<std::string>& project_id) {
  if (!project_id) return false;
  auto other = db.pool->fetch_optional(
      "SELECT id FROM mcp_servers WHERE registry_name = ? AND (project_id IS NULL OR project_id <> ?) LIMIT 1",
      {registry_name, *project_id}, [](db::Row& r) { return r.text("id"); });
  if (!other) return fail(other.error());
  return !other->has_value();
}

Result<McpServerRemoval> removal_of(const db::DbHandle& db, const db::McpServerRow& row) {
  auto folder = server_project_dir(db, row.project_id);
  if (!folder) return fail(folder.error());
  auto plain_free = plain_name_free(db, row.registry_name, row.project_id);
  if (!plain_free) return fail(plain_free.error());
  auto sessions = project_sessions(db, row.project_id);
  if (!sessions) return fail(sessions.error());
  return McpServerRemoval{row.registry_name, *folder, row.project_id, read_synced_agents(row.synced_agents),
                          *plain_free, std::move(*sessions)};
}

std::string describe_failures(const std::vector<AgentRemovalFailure>& failures) {
  std::vector<std::string> agents;
  for (const auto& failure : failures) agents.push_back(fmt::format("{} ({})", failure.agent_type, failure.reason));
  return fmt::format("{}", fmt::join(agents, ", "));
}

namespace {

// A file that taking a project's server out of an agent edits.
struct AgentFile {
  fs::path path;
  bool toml = false;
};

// The files remove_mcp_server_from_agents edits for a project's server in
// `agent_type` (Codex's only for the user-wide entry of an older version).
std::vector<AgentFile> project_server_files(std::string_view agent_type, const McpServerRemoval& server) {
  std::vector<AgentFile> files;
  if (agent_type == "codex") {
    if (auto file = agent_configs::codex_config_path()) files.push_back({*file, true});
  } else if (agent_type == "opencode" || agent_type == "claude-code" || agent_type == "gemini-cli") {
    if (auto file = mcp_server_json_file(agent_type, server.project_dir)) files.push_back({*file, false});
    if (agent_type == "opencode") {
      for (auto& file : session_opencode_configs()) files.push_back({std::move(file), false});
    }
  }
  return files;
}

// Whether the file could be edited now: read and parsed through the same
// edit (which writes nothing when the text stays), and its folder open to
// the new file renamed into it. A missing file is not edited.
Result<void> check_editable(const AgentFile& file) {
  std::error_code ec;
  if (!fs::exists(file.path, ec)) return {};
  const auto unchanged = [](auto&) -> Result<void> { return {}; };
  auto read = file.toml ? agent_configs::edit_toml_config(file.path, unchanged)
                        : agent_configs::edit_json_config(file.path, unchanged);
  if (!read) return fail(read.error());
  const fs::path folder = fs::canonical(file.path, ec).parent_path();
  if (!ec && ::access(folder.c_str(), W_OK | X_OK) != 0) {
    return fail(AppError::io(fmt::format("{} cannot be written: {}", folder.string(),
                                         std::error_code(errno, std::generic_category()).message())));
  }
  return {};
}

// The agents whose files could not take the server out now, writing nothing.
std::vector<AgentRemovalFailure> check_removal(const std::vector<db::AgentConfig>& configs,
                                               const McpServerRemoval& server) {
  std::vector<AgentRemovalFailure> failed;
  const auto check = [&](std::string_view agent_type) {
    for (const auto& file : project_server_files(agent_type, server)) {
      if (auto editable = check_editable(file); !editable) {
        failed.push_back({std::string(agent_type), editable.error().text()});
        return;
      }
    }
  };
  std::set<std::string, std::less<>> seen;
  for (const auto& agent : configs) {
    if (seen.insert(agent.agent_type).second) check(agent.agent_type);
  }
  for (const auto& agent_type : server.synced_agents) {
    if (seen.insert(agent_type).second) check(agent_type);
  }
  return failed;
}

using RemovalStep = std::function<std::vector<AgentRemovalFailure>(const std::vector<db::AgentConfig>&,
                                                                   const McpServerRemoval&)>;

// A project's server rows, and the agents configured (read only when there
// are rows).
struct ProjectServers {
  std::vector<db::McpServerRow> rows;
  std::vector<db::AgentConfig> configs;
};

Result<ProjectServers> read_project_servers(const db::DbHandle& db, std::string_view project_id) {
  auto rows = db::fetch_mcp_servers(*db.pool, project_id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return ProjectServers{};
  auto configs = db::fetch_agent_configs(*db.pool);
  if (!configs) return fail(configs.error());
  return ProjectServers{std::move(*rows), std::move(*configs)};
}

// What a pass of a step over a project's servers leaves: its answer (the
// refusal naming the servers the step left somewhere, or the error that
// stopped the pass), how many servers the step was given, and the agent
// types their rows name.
struct ServersPass {
  Result<void> answer;
  std::size_t given = 0;
  std::vector<std::string> synced_agents;
};

ServersPass refuse_unless_taken_out(const db::DbHandle& db, const ProjectServers& servers, const RemovalStep& step) {
  ServersPass pass;
  std::vector<std::string> left;
  for (const auto& row : servers.rows) {
    auto removal = removal_of(db, row);
    if (!removal) {
      pass.answer = fail(removal.error());
      return pass;
    }
    ++pass.given;
    pass.synced_agents.insert(pass.synced_agents.end(), removal->synced_agents.begin(), removal->synced_agents.end());
    const auto failures = step(servers.configs, *removal);
    if (!failures.empty()) left.push_back(fmt::format("{} for {}", row.title, describe_failures(failures)));
  }
  if (!left.empty()) {
    pass.answer = fail(AppError::environmental(fmt::format(
        "The project's MCP servers are still configured: {}. The project is not deleted, so that no agent keeps "
        "running them unseen; fix that agent's configuration and delete the project again",
        fmt::join(left, "; "))));
  }
  return pass;
}

}  // namespace

Result<void> check_project_mcp_servers_removable(const db::DbHandle& db, std::string_view project_id,
                                                 bool /*folder_goes*/) {
  auto servers = read_project_servers(db, project_id);
  if (!servers) return fail(servers.error());
  return refuse_unless_taken_out(db, *servers, check_removal).answer;
}

Result<void> remove_project_mcp_servers_from_agents(const db::DbHandle& db, std::string_view project_id,
                                                    bool /*folder_goes*/) {
  auto servers = read_project_servers(db, project_id);
  if (!servers) return fail(servers.error());
  if (servers->rows.empty()) return {};  // no server to take out
  auto pass = refuse_unless_taken_out(db, *servers, remove_mcp_server_from_agents);
  if (pass.given == 0) return pass.answer;  // the first server could not be read: no agent was touched
  // Every sandboxed Claude Code's copy holds the project's folder entries
  // too: they go from there as well, also after a refusal by another agent.
  if (auto copied = bring_claude_sandbox_copies_in_step(servers->configs, pass.synced_agents); !copied) {
    if (!pass.answer) return pass.answer;
    return fail(AppError::environmental(fmt::format(
        "The project's MCP servers are still configured for claude-code ({}). The project is not deleted, so that no "
        "agent keeps running them unseen; delete the project again",
        copied.error().text())));
  }
  return pass.answer;
}

}  // namespace quaverlin::mcp_servers
