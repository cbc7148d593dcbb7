#pragma once
// Writing an installed MCP server into every configured agent CLI, and taking
// it out again. Each agent type is written once (its first configuration
// wins) and each on its own: a failure is logged (a removal's also answered)
// and the next agent goes on.
//
//   claude-code  "mcpServers" of ~/.claude.json (user scope), or for a
//                project's server projects["<folder>"].mcpServers there, for
//                each worktree of the project's open sessions (the folders
//                its Claude Code runs in), with that session's own values,
//                and for the project's own folder, which a session's
//                worktree copies when it is made
//   gemini-cli   "mcpServers" of the Gemini settings file (user scope only:
//                its user settings have no list per folder)
//   codex        `codex mcp add NAME -- PROGRAM ARGS` / `--url URL` (no
//                environment values), `codex mcp remove NAME`; without a
//                configuration to run, [mcp_servers.NAME] out of config.toml
//   opencode     "mcp" of opencode.json
//
// OpenCode and Codex hold the servers of every scope in one user-wide file or
// table: there a project's server is named after its project as well, so that
// servers of one name in two scopes neither replace nor remove each other. A
// global server keeps its plain name.
//
// A project's server written by an older version into the project's own
// .mcp.json or .gemini/settings.json is taken out of there on its removal;
// nothing is written there any more (no agent runs in a project's clone).
//
// Claude Code and Gemini CLI are written in their files rather than through
// `mcp add -e NAME=VALUE`: a value on a command line can be read by every
// local user while the CLI runs, and these values are often secrets.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_records/mcp_env.hpp"
#include "db/agent_configs.hpp"
#include "json/value.hpp"

namespace quaverlin::mcp_servers {

// A session worktree's own values, where they differ from the project's
// (its session's PORT and SESSION_URL): as `env_vars` and `project_env` of
// McpServerSpec, for that folder's entry.
struct FolderValues {
  std::vector<config_records::McpEnvVarValue> env_vars;
  std::map<std::string, std::string> project_env;
};

struct McpServerSpec {
  std::string registry_name;
  std::string transport_type;  // "stdio", "sse" or "streamable-http"
  std::optional<std::string> package_identifier;
  std::optional<std::string> package_registry_type;  // "custom": a command line, one item per line
  std::optional<std::string> remote_url;
  std::vector<config_records::McpEnvVarValue> env_vars;  // opened, placeholders expanded
  // None for a global server ("user" scope).
  std::optional<std::filesystem::path> project_dir;
  // The project's values, passed on for names the server does not set.
  std::optional<std::map<std::string, std::string>> project_env;
  // Set with `project_dir`: names the project's entries in the user-wide configurations.
  std::optional<std::string> project_id;
  // A project's server written before its user-wide entries were named after
  // the project has its plain name there: true when no other server has that
  // name, so that entry is taken out (of the files, no CLI run) as well.
  bool plain_entry_too = false;
  // Set with `project_dir`: the worktrees of the project's open sessions.
  std::vector<std::filesystem::path> session_worktrees;
  // By worktree (as in `session_worktrees`): one without values of its own
  // gets the project's.
  std::map<std::filesystem::path, FolderValues> worktree_values;
};

// A custom server's stored command line, one piece per line: the program,
// then its arguments (an empty one kept, also the last).
[[nodiscard]] std::vector<std::string> command_line_pieces(std::string_view stored);

// The entry name of a registry name ("My Server/Tools_Beta" -> "my-server-tools-beta").
[[nodiscard]] std::string mcp_server_slug(std::string_view name);

// Whether the agent type keeps the servers of every scope in one user-wide
// list (OpenCode, Codex), where a project's server is named after its project.
[[nodiscard]] bool held_user_wide(std::string_view agent_type);

// Whether a project's server can reach the agent type's sessions (Gemini CLI's
// cannot: see above).
[[nodiscard]] bool reaches_project_sessions(std::string_view agent_type);

// The JSON file OpenCode, Claude Code or Gemini CLI keeps the server in, all
// of them the user's own; none for a project's server Gemini CLI does not
// get, and none without a home folder.
std::optional<std::filesystem::path> mcp_server_json_file(std::string_view agent_type,
                                                          const std::optional<std::filesystem::path>& project_dir);

// A new session's worktree given the servers of its project (Claude Code:
// the entries of the project's folder copied to the worktree's), and an
// ended one's taken out again. Failures are logged.
void copy_project_servers_to_worktree(const std::filesystem::path& project_dir, const std::filesystem::path& worktree);
void remove_project_servers_from_worktree(const std::filesystem::path& worktree);

// The agent types the server was written for, in processing order.
std::vector<std::string> sync_mcp_server_to_agents(const std::vector<db::AgentConfig>& configs,
                                                   const McpServerSpec& server);
struct AgentRemovalFailure {
  std::string agent_type;
  std::string reason;
};
struct McpServerRemoval {
  std::string registry_name;
  std::optional<std::filesystem::path> project_dir;  // with `project_id` for a project's server
  std::optional<std::string> project_id;
  // The agent types the server was last written for. One without a
  // configuration still holds it: it is taken out of that CLI's file (Codex:
  // its config.toml), with no CLI to run.
  std::vector<std::string> synced_agents;
  bool plain_entry_too = false;  // as in McpServerSpec
  std::vector<std::filesystem::path> session_worktrees;  // as in McpServerSpec
};
// Takes the server out of each agent type; answers those that still have it
// (or may: a file that could not be read or written, a CLI that refused).
std::vector<AgentRemovalFailure> remove_mcp_server_from_agents(const std::vector<db::AgentConfig>& configs,
                                                               const McpServerRemoval& server);

}  // namespace quaverlin::mcp_servers
