#include "mcp_servers/agent_sync.hpp"

#include <algorithm>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include <toml++/toml.h>

#include "agent_configs/agent_cli.hpp"
#include "agent_configs/agent_paths.hpp"
#include "agent_configs/claude_config_folder.hpp"
#include "agent_configs/config_file.hpp"
#include "agents/session_agent_settings.hpp"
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
    // OpenCode takes the program and its arguments as one array, and refuses
    // its whole configuration (it does not start) over an entry of another
    // shape.
    const Command command = server_command(server);
    json::Array line{json::Value(command.program)};
    for (const auto& arg : command.args) line.emplace_back(arg);
    json::Object entry{{"type", "local"}, {"command", std::move(line)}};
    if (auto env = env_object(server, folder); !env.empty()) entry.insert_or_assign("environment", std::move(env));
    entry.insert_or_assign("enabled", true);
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
  // Gemini CLI, as `gemini mcp add -t sse|http` writes it: a "url" without a
  // "type" is streamable HTTP to it, which an SSE server never answers. An
  // entry an older version wrote (a bare "url" or an "httpUrl") is replaced
  // whole under its name.
  if (remote) {
    return json::Object{{"url", *server.remote_url}, {"type", server.transport_type == "sse" ? "sse" : "http"}};
  }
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
// resolved absolute path: a linked worktree's is its repository's.
std::string claude_folder_key(const fs::path& folder) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec).lexically_normal();
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  return (ec ? absolute : resolved).string();
}

// Sets (`server`) or takes out (none) a project's server in the list of the
// project's folder in Claude Code's user file, which every session's agent
// reads (its worktree's repository). Taken out of the lists of the sessions'
// worktrees, where an older version wrote it, in both cases.
Result<void> edit_claude_project_entry(const std::string& name, const McpServerSpec* server,
                                       const fs::path& project_dir, const std::vector<ProjectSession>& sessions) {
  auto file = agent_configs::claude_user_config_path();
  std::error_code ec;
  if (!file || (server == nullptr && !fs::exists(*file, ec))) return {};
  const std::string project = claude_folder_key(project_dir);
  auto written = agent_configs::edit_json_config(*file, [&](JsonTextEdit& document) -> Result<void> {
    const std::string_view servers[] = {"projects", project, "mcpServers"};
    json::Object wanted = agent_configs::claude_program_entries(document, servers);
    if (server != nullptr) wanted.insert_or_assign(name, json_entry("claude-code", *server));
    else wanted.erase(name);
    if (auto mirrored = agent_configs::mirror_claude_folder_entries(document, project, wanted); !mirrored) {
      return mirrored;
    }
    for (const auto& session : sessions) {
      const std::string folder = claude_folder_key(session.worktree);
      if (folder == project) continue;
      const std::string_view former[] = {"projects", folder, "mcpServers"};
      json::Object kept = agent_configs::claude_program_entries(document, former);
      if (kept.erase(name) == 0) continue;
      if (auto mirrored = agent_configs::mirror_claude_folder_entries(document, folder, kept); !mirrored) {
        return mirrored;
      }
    }
    return {};
  });
  if (!written) return fail(AppError::internal(written.error().text()));
  if (*written) {
    log()->info("{} MCP server {} for the sessions of {}", server ? "Added" : "Removed", name, project_dir.string());
  }
  return {};
}

// Sets (`entry`) or takes out (none) the server in one session's OpenCode
// configuration, a file of the session's own folder, which only its owner
// may enter.
Result<void> edit_session_opencode_entry(const fs::path& file, const std::string& name, const json::Value* entry) {
  std::error_code ec;
  if (entry == nullptr && !fs::exists(file, ec)) return {};
  if (entry != nullptr) {
    fs::create_directories(file.parent_path(), ec);
    fs::permissions(file.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  const std::string_view parent[] = {"mcp"};
  auto written = agent_configs::edit_json_config(file, [&](JsonTextEdit& document) -> Result<void> {
    if (entry != nullptr) return document.set(parent, name, *entry);
    auto removed = document.remove(parent, name);
    if (!removed) return fail(removed.error());
    return {};
  });
  if (!written) return fail(AppError::internal(written.error().text()));
  return {};
}

// A project's server in the OpenCode configuration of each of its sessions,
// with that session's own values.
Result<void> write_session_opencode_entries(const std::string& name, const McpServerSpec& server) {
  for (const auto& session : server.sessions) {
    const auto own = server.worktree_values.find(session.worktree);
    const json::Value entry =
        json_entry("opencode", server, own == server.worktree_values.end() ? nullptr : &own->second);
    if (auto written = edit_session_opencode_entry(agents::session_opencode_config(session.id), name, &entry);
        !written) {
      return written;
    }
  }
  if (!server.sessions.empty()) {
    log()->info("Added MCP server {} to the OpenCode configuration of {} session(s)", name, server.sessions.size());
  }
  return {};
}

Result<void> remove_session_opencode_entries(const std::string& name) {
  for (const auto& file : session_opencode_configs()) {
    if (auto removed = edit_session_opencode_entry(file, name, nullptr); !removed) return removed;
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

// Codex refuses to remove a server it does not have as it refuses one it
// cannot take out: a refusal is a failure only while `mcp get` still finds
// the server.
Result<void> remove_codex_entry(const std::string& program, const std::string& name) {
  const auto turn = agent_configs::agent_cli_write_turn("codex");
  auto removed = agent_configs::run_agent_cli(program, {"mcp", "remove", name});
  if (!removed) return fail(removed.error());
  if (removed->success()) return {};
  if (auto found = agent_configs::run_agent_cli(program, {"mcp", "get", name}); found && !found->success()) return {};
  return fail(AppError::environmental(
      fmt::format("`{} mcp remove {}` failed: {}", program, name, agent_configs::cli_error_text(*removed))));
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

// The strings as a TOML array on one line, as `codex mcp add` wrote its
// "args": each quoted and escaped by toml++.
std::string toml_string_array(const std::vector<std::string>& items) {
  std::string array = "[";
  for (const auto& item : items) {
    std::ostringstream quoted;
    quoted << toml::toml_formatter(toml::value<std::string>(item), toml::format_flags::allow_unicode_strings);
    array += (array.size() > 1 ? ", " : "") + quoted.str();
  }
  return array + "]";
}

// The server as Codex's table [mcp_servers.NAME], in the keys `codex mcp add`
// writes: "url", or "command" with "args" (when there are any) and the
// values in [mcp_servers.NAME.env]. The former entry goes whole, as `mcp add`
// replaces it.
Result<void> set_codex_entry(agent_configs::TomlTextEdit& document, const std::string& name,
                             const McpServerSpec& server) {
  const std::string_view entry[] = {"mcp_servers", name};
  if (auto removed = document.remove_table(entry); !removed) return fail(removed.error());
  if (server.transport_type != "stdio") return document.set_string(entry, "url", *server.remote_url);
  const Command command = server_command(server);
  if (auto set = document.set_string(entry, "command", command.program); !set) return set;
  if (!command.args.empty()) {
    // The editor sets strings alone. The table not being written anywhere
    // else, its section is new at the end of the file, after whose last line
    // (the command's) the list goes.
    std::string text = document.text();
    text += fmt::format("args = {}{}", toml_string_array(command.args), text.ends_with("\r\n") ? "\r\n" : "\n");
    auto edited = agent_configs::TomlTextEdit::parse(std::move(text));
    if (!edited) return fail(AppError::internal(fmt::format("The arguments of {} do not read as TOML", name)));
    const std::string_view args[] = {"mcp_servers", name, "args"};
    if (!edited->contains(args)) {
      return fail(AppError::internal(fmt::format("The arguments of {} fell outside its table", name)));
    }
    document = std::move(*edited);
  }
  const std::string_view env[] = {"mcp_servers", name, "env"};
  for (const auto& [key, value] : env_object(server)) {
    if (auto set = document.set_string(env, key, value.as_string()); !set) return set;
  }
  return {};
}

// Written in config.toml rather than through `codex mcp add`, which takes the
// address and the arguments on its command line: every local user can read
// a command line while it runs, and these often carry a token. The edit
// takes the file's turn, the one the runs of `codex mcp add` and `mcp
// remove` that rewrite the file hold (our own server's registration among
// them). `codex mcp get` tells afterwards whether Codex reads the entry: one
// it does not find is a failure, and is taken out again, since the server
// is then not recorded as written for Codex.
Result<void> write_codex(const db::AgentConfig& agent, const std::string& name, const McpServerSpec& server) {
  auto file = agent_configs::codex_config_path();
  if (!file) return fail(AppError::environmental("Codex has no configuration folder: there is no home folder"));
  auto written = agent_configs::edit_toml_config(
      *file, [&](agent_configs::TomlTextEdit& document) { return set_codex_entry(document, name, server); });
  if (!written) return fail(AppError::internal(written.error().text()));
  auto found = agent_configs::run_agent_cli(agent.executable_path, {"mcp", "get", name});
  if (found && found->success()) return {};
  auto error = found ? AppError::environmental(fmt::format("`{} mcp get {}` does not find the server written in {}: {}",
                                                           agent.executable_path, name, file->string(),
                                                           agent_configs::cli_error_text(*found)))
                     : found.error();
  if (auto removed = remove_codex_file_entry(name); !removed) {
    log()->warn("The entry of MCP server {} stays in {}: {}", name, file->string(), removed.error().display());
  }
  return fail(std::move(error));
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

// A project's server in a user-wide list, as an older version wrote it:
// under `name` (named after its project) and, with `plain_too`, under its
// plain name; taken out of the file (no CLI run: nothing is written when it
// is not there).
Result<void> remove_former_user_wide_entries(std::string_view agent_type, const std::string& name,
                                             const std::string& registry_name, bool plain_too) {
  std::vector<std::string> names{name};
  if (plain_too) names.push_back(mcp_server_slug(registry_name));
  for (const auto& each : names) {
    auto removed = agent_type == "codex" ? remove_codex_file_entry(each) : remove_json_entry(agent_type, each, std::nullopt);
    if (!removed) return removed;
  }
  return {};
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

bool reaches_project_sessions(std::string_view agent_type) {
  return agent_type != "gemini-cli" && agent_type != "codex";
}

bool takes_transport(std::string_view agent_type, std::string_view transport_type) {
  return agent_type != "codex" || transport_type != "sse";
}

std::vector<fs::path> session_opencode_configs() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(agents::session_agent_settings_root(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    const fs::path file = it->path() / "opencode.json";
    if (fs::is_regular_file(fs::symlink_status(file, kind))) files.push_back(file);
  }
  std::ranges::sort(files);
  return files;
}

void remove_project_servers_from_session_folders(std::string_view session_id, const fs::path& worktree) {
  const fs::path own = agents::session_agent_settings_dir(session_id);
  std::error_code ec;
  fs::remove_all(own, ec);
  if (ec) log()->warn("The agent settings of session {} stay in {}: {}", session_id, own.string(), ec.message());
  auto file = agent_configs::claude_user_config_path();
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
    // A project's server in a user-wide list (an older version's) is taken
    // out, whether or not the agent gets the server in its sessions.
    const bool project = server.project_dir.has_value();
    if (project && held_user_wide(agent.agent_type)) {
      if (auto dropped = remove_former_user_wide_entries(agent.agent_type, name, server.registry_name,
                                                         server.plain_entry_too);
          !dropped) {
        log()->warn("Failed to remove the user-wide entry of MCP server {} from {}: {}", name, agent.agent_type,
                    dropped.error().display());
      }
    }
    if (project && !reaches_project_sessions(agent.agent_type)) {
      log()->info("MCP server {} of a project is not written for {}: it has no settings per folder", name,
                  agent.agent_type);
      continue;
    }
    if (!takes_transport(agent.agent_type, server.transport_type)) {
      log()->info("MCP server {} is not written for {}: it does not speak {}", name, agent.agent_type,
                  server.transport_type);
      continue;
    }
    Result<void> done;
    if (agent.agent_type == "codex") {
      done = write_codex(agent, name, server);
    } else if (agent.agent_type == "claude-code" && project) {
      done = edit_claude_project_entry(name, &server, *server.project_dir, server.sessions);
    } else if (agent.agent_type == "opencode" && project) {
      done = write_session_opencode_entries(name, server);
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
  }
  return synced;
}

Result<void> bring_claude_sandbox_copies_in_step(const std::vector<db::AgentConfig>& configs,
                                                 const std::vector<std::string>& named) {
  const bool in_claude_user_file =
      std::ranges::find(named, "claude-code") != named.end() ||
      std::ranges::any_of(configs, [](const db::AgentConfig& config) { return config.agent_type == "claude-code"; });
  if (!in_claude_user_file) return {};
  if (auto copied = agent_configs::prepare_claude_config_folder(); !copied) return fail(copied.error());
  return {};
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
        done = edit_claude_project_entry(name, nullptr, *server.project_dir, server.sessions);
      }
    } else if (server.project_dir) {
      // OpenCode's sessions; and the user-wide entry of an older version,
      // which Codex has alone (no CLI run: it was never given the server
      // otherwise).
      if (agent_type == "opencode") done = remove_session_opencode_entries(name);
      if (done) done = remove_former_user_wide_entries(agent_type, name, server.registry_name, server.plain_entry_too);
    } else if (agent_type != "codex") {
      done = remove_json_entry(agent_type, name, std::nullopt);
    } else if (program) {
      done = remove_codex_entry(*program, name);
    } else {
      done = remove_codex_file_entry(name);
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
