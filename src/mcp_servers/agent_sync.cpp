#include "mcp_servers/agent_sync.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "agent_configs/agent_cli.hpp"
#include "agent_configs/agent_paths.hpp"
#include "agent_configs/claude_config_folder.hpp"
#include "agent_configs/config_file.hpp"
#include "logging/logger.hpp"
#include "text/slug.hpp"

namespace quaverlin::mcp_servers {

namespace fs = std::filesystem;
using agent_configs::JsonTextEdit;

namespace {

auto log() { return logging::logger("quaverlin_lib::domain::mcp_server_sync"); }

struct Command {
  std::string program;
  std::vector<std::string> args;
};

Command server_command(const McpServerSpec& server) {
  if (server.package_registry_type == "custom") {
    auto pieces = command_line_pieces(*server.package_identifier);
    return {pieces.front(), {pieces.begin() + 1, pieces.end()}};
  }
  return {"npx", {"-y", *server.package_identifier}};
}

// The server's values in list order (a repeated name keeps its first place
// and takes its last value), then the project's for names not yet present;
// a session worktree's own (`folder`) in their place.
json::Object env_object(const McpServerSpec& server, const FolderValues* folder = nullptr) {
  const auto& values = folder ? folder->env_vars : server.env_vars;
  const auto* project_env = folder ? &folder->project_env : server.project_env ? &*server.project_env : nullptr;
  json::Object env;
  for (const auto& value : values) env.insert_or_assign(value.name, value.value);
  if (project_env) {
    for (const auto& [name, value] : *project_env) {
      if (!env.contains(name)) env.insert_or_assign(name, value);
    }
  }
  return env;
}

json::Array string_array(const std::vector<std::string>& items) {
  json::Array array;
  for (const auto& item : items) array.emplace_back(item);
  return array;
}

// The entry an agent's JSON configuration gets, in that agent's own shape;
// with `folder`, a session worktree's.
json::Value json_entry(std::string_view agent_type, const McpServerSpec& server,
                       const FolderValues* folder = nullptr) {
  const bool remote = server.transport_type != "stdio";
  if (agent_type == "opencode") {
    if (remote) return json::Object{{"type", "remote"}, {"url", *server.remote_url}};
    const Command command = server_command(server);
    json::Object entry{{"type", "local"}, {"command", command.program}, {"args", string_array(command.args)}};
    if (auto env = env_object(server, folder); !env.empty()) entry.insert_or_assign("env", std::move(env));
    return entry;
  }
  if (agent_type == "claude-code") {
    if (remote) {
      return json::Object{{"type", server.transport_type == "sse" ? "sse" : "http"}, {"url", *server.remote_url}};
    }
    const Command command = server_command(server);
    return json::Object{{"type", "stdio"}, {"command", command.program}, {"args", string_array(command.args)},
                        {"env", env_object(server, folder)}};
  }
  // Gemini CLI: "url" is its SSE address, "httpUrl" its streamable HTTP one.
  if (remote) return json::Object{{server.transport_type == "sse" ? "url" : "httpUrl", *server.remote_url}};
  const Command command = server_command(server);
  json::Object entry{{"command", command.program}, {"args", string_array(command.args)}};
  if (auto env = env_object(server, folder); !env.empty()) entry.insert_or_assign("env", std::move(env));
  return entry;
}

// The JSON file and the object member holding the servers, per agent type
// and scope: a project's folder for Claude Code's and Gemini CLI's servers
// of a project as an older version wrote them.
std::optional<std::pair<fs::path, std::string_view>> json_target(std::string_view agent_type,
                                                                 const std::optional<fs::path>& project_dir) {
  if (agent_type == "opencode") {
    auto file = agent_configs::opencode_config_path();
    if (!file) return std::nullopt;
    return std::pair{*file, std::string_view("mcp")};
  }
  if (agent_type == "claude-code") {
    auto file = project_dir ? std::optional<fs::path>(*project_dir / ".mcp.json") : agent_configs::claude_user_config_path();
    if (!file) return std::nullopt;
    return std::pair{*file, std::string_view("mcpServers")};
  }
  auto file = project_dir ? std::optional<fs::path>(*project_dir / ".gemini" / "settings.json")
                          : agent_configs::gemini_settings_path();
  if (!file) return std::nullopt;
  return std::pair{*file, std::string_view("mcpServers")};
}

// Written in the user's own file only: OpenCode's servers of every scope,
// Claude Code's and Gemini CLI's global ones.
Result<void> write_json_entry(std::string_view agent_type, const std::string& name, const McpServerSpec& server) {
  auto target = json_target(agent_type, std::nullopt);
  if (!target) return {};  // no home folder: nothing to write
  const json::Value entry = json_entry(agent_type, server);
  const std::string_view parent[] = {target->second};
  auto written = agent_configs::edit_json_config(target->first, [&](JsonTextEdit& document) {
    return document.set(parent, name, entry);
  });
  if (!written) return fail(AppError::internal(written.error().text()));
  log()->info("Added MCP server {} to {} config", name, agent_type);
  return {};
}

Result<void> remove_json_entry(std::string_view agent_type, const std::string& name,
                               const std::optional<fs::path>& project_dir) {
  auto target = json_target(agent_type, project_dir);
  std::error_code ec;
  if (!target || !fs::exists(target->first, ec)) return {};
  const std::string_view parent[] = {target->second};
  auto edit = [&](JsonTextEdit& document) -> Result<void> {
    auto removed = document.remove(parent, name);
    if (!removed) return fail(removed.error());
    return {};
  };
  auto written = project_dir && agent_type != "opencode"
                     ? agent_configs::edit_json_config_in_repository(*project_dir, target->first, edit)
                     : agent_configs::edit_json_config(target->first, edit);
  if (!written) return fail(AppError::internal(written.error().text()));
  if (*written) log()->info("Removed MCP server {} from {} config", name, agent_type);
  return {};
}

// Claude Code names a folder's entry in its user file after the folder's
// resolved absolute path, the one it runs in.
std::string claude_folder_key(const fs::path& folder) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec).lexically_normal();
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  return (ec ? absolute : resolved).string();
}

struct ClaudeFolder {
  std::string key;
  const fs::path* worktree;  // as listed; none for the project's own folder
};

// The project's own folder first (what a new worktree copies), then its
// sessions' worktrees.
std::vector<ClaudeFolder> claude_project_folders(const fs::path& project_dir, const std::vector<fs::path>& worktrees) {
  std::vector<ClaudeFolder> folders{{claude_folder_key(project_dir), nullptr}};
  for (const auto& worktree : worktrees) {
    std::string key = claude_folder_key(worktree);
    if (std::ranges::find(folders, key, &ClaudeFolder::key) == folders.end()) {
      folders.push_back({std::move(key), &worktree});
    }
  }
  return folders;
}

// Sets (`server`) or takes out (none) a project's server in the per-folder
// lists of Claude Code's user file: each worktree's entry with its session's
// own values, so that no session's agent is pointed at another session's app.
Result<void> edit_claude_project_entry(const std::string& name, const McpServerSpec* server,
                                       const fs::path& project_dir, const std::vector<fs::path>& worktrees) {
  auto file = agent_configs::claude_user_config_path();
  std::error_code ec;
  if (!file || (server == nullptr && !fs::exists(*file, ec))) return {};
  const auto folders = claude_project_folders(project_dir, worktrees);
  const auto entry_of = [&](const ClaudeFolder& folder) {
    const FolderValues* own = nullptr;
    if (folder.worktree) {
      const auto found = server->worktree_values.find(*folder.worktree);
      if (found != server->worktree_values.end()) own = &found->second;
    }
    return json_entry("claude-code", *server, own);
  };
  auto written = agent_configs::edit_json_config(*file, [&](JsonTextEdit& document) -> Result<void> {
    for (const auto& folder : folders) {
      const std::string_view servers[] = {"projects", folder.key, "mcpServers"};
      json::Object wanted = agent_configs::claude_program_entries(document, servers);
      if (server != nullptr) wanted.insert_or_assign(name, entry_of(folder));
      else wanted.erase(name);
      auto mirrored = agent_configs::mirror_claude_folder_entries(document, folder.key, wanted);
      if (!mirrored) return mirrored;
    }
    return {};
  });
  if (!written) return fail(AppError::internal(written.error().text()));
  if (*written) {
    log()->info("{} MCP server {} for the sessions of {}", server ? "Added" : "Removed", name, project_dir.string());
  }
  return {};
}

// An entry an older version wrote into the project's folder: no agent reads
// it there, so one that cannot be taken out is only logged.
void remove_former_project_file_entry(std::string_view agent_type, const std::string& name,
                                      const fs::path& project_dir) {
  if (auto removed = remove_json_entry(agent_type, name, project_dir); !removed) {
    log()->warn("The former entry of MCP server {} in {} stays: {}", name, project_dir.string(),
                removed.error().display());
  }
}

// A refusal is a failure: the CLI then does not have the server, and the
// server must not be recorded as written for it.
Result<void> add_codex_entry(const std::string& program, const std::vector<std::string>& args) {
  auto output = agent_configs::run_agent_cli(program, args);
  if (!output) return fail(output.error());
  if (!output->success()) {
    return fail(AppError::environmental(
        fmt::format("`{} mcp add {}` failed: {}", program, args.at(2), agent_configs::cli_error_text(*output))));
  }
  return {};
}

// Codex refuses to remove a server it does not have as it refuses one it
// cannot take out: a refusal is a failure only while `mcp get` still finds
// the server.
Result<void> remove_codex_entry(const std::string& program, const std::string& name) {
  auto removed = agent_configs::run_agent_cli(program, {"mcp", "remove", name});
  if (!removed) return fail(removed.error());
  if (removed->success()) return {};
  if (auto found = agent_configs::run_agent_cli(program, {"mcp", "get", name}); found && !found->success()) return {};
  return fail(AppError::environmental(
      fmt::format("`{} mcp remove {}` failed: {}", program, name, agent_configs::cli_error_text(*removed))));
}

Result<void> write_codex(const db::AgentConfig& agent, const std::string& name, const McpServerSpec& server) {
  if (server.transport_type != "stdio") {
    return add_codex_entry(agent.executable_path, {"mcp", "add", name, "--url", *server.remote_url});
  }
  const Command command = server_command(server);
  std::vector<std::string> args{"mcp", "add", name, "--", command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  return add_codex_entry(agent.executable_path, args);
}

// Without a configured CLI to run, Codex's table is taken out of its file.
Result<void> remove_codex_file_entry(const std::string& name) {
  auto file = agent_configs::codex_config_path();
  std::error_code ec;
  if (!file || !fs::exists(*file, ec)) return {};
  const std::string_view table[] = {"mcp_servers", name};
  auto written = agent_configs::edit_toml_config(*file, [&](agent_configs::TomlTextEdit& document) -> Result<void> {
    auto removed = document.remove_table(table);
    if (!removed) return fail(removed.error());
    return {};
  });
  if (!written) return fail(AppError::internal(written.error().text()));
  if (*written) log()->info("Removed MCP server {} from {}", name, file->string());
  return {};
}

bool known_agent(std::string_view type) {
  return type == "claude-code" || type == "gemini-cli" || type == "codex" || type == "opencode";
}

std::string entry_name(std::string_view agent_type, std::string_view registry_name,
                       const std::optional<std::string>& project_id) {
  std::string name = mcp_server_slug(registry_name);
  if (!project_id || !held_user_wide(agent_type)) return name;
  // The start of the project's id (random): short enough to read, and two of
  // one user's projects do not share it.
  std::string project = text::slugify(*project_id).substr(0, 8);
  while (project.ends_with('-')) project.pop_back();
  return project.empty() ? name : name + "-" + project;
}

// The plain name a project's server had in a user-wide configuration, taken
// out of the file (no CLI run: nothing is written when it is not there).
Result<void> remove_plain_entry(std::string_view agent_type, const std::string& registry_name) {
  const std::string plain = mcp_server_slug(registry_name);
  return agent_type == "codex" ? remove_codex_file_entry(plain) : remove_json_entry(agent_type, plain, std::nullopt);
}

}  // namespace

std::optional<fs::path> mcp_server_json_file(std::string_view agent_type, const std::optional<fs::path>& project_dir) {
  if (project_dir && !reaches_project_sessions(agent_type)) return std::nullopt;
  auto target = json_target(agent_type, std::nullopt);
  if (!target) return std::nullopt;
  return target->first;
}

std::vector<std::string> command_line_pieces(std::string_view stored) {
  std::vector<std::string> pieces;
  for (auto end = stored.find('\n'); end != std::string_view::npos; end = stored.find('\n')) {
    pieces.emplace_back(stored.substr(0, end));
    stored.remove_prefix(end + 1);
  }
  pieces.emplace_back(stored);
  return pieces;
}

std::string mcp_server_slug(std::string_view name) { return text::slugify(name); }

bool held_user_wide(std::string_view agent_type) { return agent_type == "opencode" || agent_type == "codex"; }

bool reaches_project_sessions(std::string_view agent_type) { return agent_type != "gemini-cli"; }

void copy_project_servers_to_worktree(const fs::path& project_dir, const fs::path& worktree) {
  auto file = agent_configs::claude_user_config_path();
  std::error_code ec;
  if (!file || !fs::exists(*file, ec)) return;
  const std::string project = claude_folder_key(project_dir);
  const std::string folder = claude_folder_key(worktree);
  if (folder == project) return;
  auto written = agent_configs::edit_json_config(*file, [&](JsonTextEdit& document) -> Result<void> {
    const std::string_view servers[] = {"projects", project, "mcpServers"};
    return agent_configs::mirror_claude_folder_entries(document, folder,
                                                       agent_configs::claude_program_entries(document, servers));
  });
  if (!written) log()->warn("The project's MCP servers were not given to {}: {}", folder, written.error().display());
}

void remove_project_servers_from_worktree(const fs::path& worktree) {
  auto file = agent_configs::claude_user_config_path();
  std::error_code ec;
  if (!file || !fs::exists(*file, ec)) return;
  const std::string folder = claude_folder_key(worktree);
  auto written = agent_configs::edit_json_config(*file, [&](JsonTextEdit& document) {
    return agent_configs::mirror_claude_folder_entries(document, folder, {});
  });
  if (!written) log()->warn("The project's MCP servers stay configured for {}: {}", folder, written.error().display());
}

std::vector<std::string> sync_mcp_server_to_agents(const std::vector<db::AgentConfig>& configs,
                                                   const McpServerSpec& server) {
  std::vector<std::string> synced;
  std::set<std::string, std::less<>> seen;
  for (const auto& agent : configs) {
    if (!seen.insert(agent.agent_type).second) continue;
    const std::string name = entry_name(agent.agent_type, server.registry_name, server.project_id);
    if (server.transport_type == "stdio" && !server.package_identifier) {
      log()->warn("Stdio server {} has no package identifier", server.registry_name);
      continue;
    }
    if ((server.transport_type == "sse" || server.transport_type == "streamable-http") && !server.remote_url) {
      log()->warn("Remote server {} has no URL", server.registry_name);
      continue;
    }
    if (server.transport_type != "stdio" && server.transport_type != "sse" && server.transport_type != "streamable-http") {
      log()->warn("Unknown transport type: {}", server.transport_type);
      continue;
    }
    if (server.project_dir && !reaches_project_sessions(agent.agent_type)) {
      log()->info("MCP server {} of a project is not written for {}: it has no settings per folder", name,
                  agent.agent_type);
      continue;
    }
    Result<void> done;
    if (agent.agent_type == "codex") {
      done = write_codex(agent, name, server);
    } else if (agent.agent_type == "claude-code" && server.project_dir) {
      done = edit_claude_project_entry(name, &server, *server.project_dir, server.session_worktrees);
    } else if (known_agent(agent.agent_type)) {
      done = write_json_entry(agent.agent_type, name, server);
    } else {
      log()->debug("No MCP sync for agent type: {}", agent.agent_type);
    }
    if (!done) {
      log()->warn("Failed to sync MCP server {} to {}: {}", name, agent.agent_type, done.error().display());
      continue;
    }
    log()->info("Synced MCP server {} to {} ({})", name, agent.agent_type, agent.executable_path);
    synced.push_back(agent.agent_type);
    if (server.plain_entry_too && server.project_id && held_user_wide(agent.agent_type)) {
      if (auto dropped = remove_plain_entry(agent.agent_type, server.registry_name); !dropped) {
        log()->warn("Failed to remove the former entry of MCP server {} from {}: {}", name, agent.agent_type,
                    dropped.error().display());
      }
    }
  }
  return synced;
}

std::vector<AgentRemovalFailure> remove_mcp_server_from_agents(const std::vector<db::AgentConfig>& configs,
                                                               const McpServerRemoval& server) {
  std::vector<AgentRemovalFailure> failed;
  // `program`: the configured CLI; none: the agent has no configuration now.
  const auto remove_from = [&](std::string_view agent_type, const std::string* program) {
    if (!known_agent(agent_type)) {
      log()->debug("No MCP removal for agent type: {}", agent_type);
      return;
    }
    const std::string name = entry_name(agent_type, server.registry_name, server.project_id);
    Result<void> done;
    if (server.project_dir && (agent_type == "claude-code" || agent_type == "gemini-cli")) {
      remove_former_project_file_entry(agent_type, name, *server.project_dir);
      // Gemini CLI is given no project's server.
      if (agent_type == "claude-code") {
        done = edit_claude_project_entry(name, nullptr, *server.project_dir, server.session_worktrees);
      }
    } else if (agent_type != "codex") {
      done = remove_json_entry(agent_type, name, std::nullopt);
    } else if (program) {
      done = remove_codex_entry(*program, name);
    } else {
      done = remove_codex_file_entry(name);
    }
    if (done && server.plain_entry_too && server.project_id && held_user_wide(agent_type)) {
      done = remove_plain_entry(agent_type, server.registry_name);
    }
    if (!done) {
      log()->warn("Failed to remove MCP server {} from {}: {}", name, agent_type, done.error().display());
      failed.push_back({std::string(agent_type), done.error().text()});
    }
  };
  std::set<std::string, std::less<>> seen;
  for (const auto& agent : configs) {
    if (seen.insert(agent.agent_type).second) remove_from(agent.agent_type, &agent.executable_path);
  }
  for (const auto& agent_type : server.synced_agents) {
    if (seen.insert(agent_type).second) remove_from(agent_type, nullptr);
  }
  return failed;
}

}  // namespace quaverlin::mcp_servers
