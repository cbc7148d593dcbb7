#pragma once
// Writing an installed MCP server into every configured agent CLI, and taking
// it out again. Each agent type is written once (its first configuration
// wins) and each on its own: a failure is logged (a removal's also answered)
// and the next agent goes on.
//
//   claude-code  "mcpServers" of ~/.claude.json (user scope), or for a
//                project's server projects["<project folder>"].mcpServers
//                there: Claude Code reads the entries of a linked worktree
//                under its repository's folder, so that one entry serves
//                every session. What differs between the sessions (their
//                PORT and SESSION_URL) is not written in it: the server has
//                them from the agent's own environment, and a value naming
//                them keeps its ${NAME:-} placeholder, which Claude Code
//                fills from there when it starts the server
//   gemini-cli   "mcpServers" of the Gemini settings file (user scope only:
//                its user settings have no list per folder)
//   codex        [mcp_servers.NAME] of config.toml as `codex mcp add`
//                writes it ("command" and "args", or "url"), the values in
//                [mcp_servers.NAME.env], then `codex mcp get NAME` to see
//                that Codex reads it; `codex mcp remove NAME`, and without a
//                configuration to run, [mcp_servers.NAME] out of
//                config.toml. Global servers only, and no "sse" one: Codex
//                has one user-wide list and speaks streamable HTTP alone
//   opencode     "mcp" of opencode.json; a project's server goes into the
//                OpenCode configuration of each of the project's sessions
//                instead (agents/session_agent_settings.hpp), with that
//                session's values
//
// A project's server was once written into the user-wide OpenCode and Codex
// lists, named after its project as well (so that servers of one name in two
// scopes neither replace nor remove each other), and run there in every
// project's sessions with its project's values: every write and removal of
// it takes such an entry out. A global server keeps its plain name.
//
// A project's server written by an older version into the project's own
// .mcp.json or .gemini/settings.json, or into Claude Code's entries of the
// sessions' worktrees, is taken out of there too; nothing is written there
// any more.
//
// Claude Code, Gemini CLI and Codex are written in their files rather than
// through `mcp add -e NAME=VALUE`, `--url URL` or `-- PROGRAM ARGS`: a command
// line can be read by every local user while the CLI runs, and the values,
// an address and the arguments often carry secrets.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_records/mcp_env.hpp"
#include "db/agent_configs.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"

namespace quaverlin::mcp_servers {

// A session's own values (its PORT and SESSION_URL among them): as
// `env_vars` and `project_env` of McpServerSpec, for the entries that only
// that session's agent reads.
struct FolderValues {
  std::vector<config_records::McpEnvVarValue> env_vars;
  std::map<std::string, std::string> project_env;
};

// An open session of the project: its id and its worktree.
struct ProjectSession {
  std::string id;
  std::filesystem::path worktree;
};

struct McpServerSpec {
  std::string registry_name;
  std::string transport_type;  // "stdio", "sse" or "streamable-http"
  std::optional<std::string> package_identifier;
  std::optional<std::string> package_registry_type;  // "custom": a command line, one item per line
  std::optional<std::string> remote_url;
  // Opened, placeholders expanded; for a project's server as an entry that
  // every session reads gets them (its sessions' own values left as
  // placeholders, see above).
  std::vector<config_records::McpEnvVarValue> env_vars;
  // None for a global server ("user" scope).
  std::optional<std::filesystem::path> project_dir;
  // The project's values, passed on for names the server does not set (as
  // `env_vars`: none of a session's own).
  std::optional<std::map<std::string, std::string>> project_env;
  // Set with `project_dir`: names the project's entries (see above).
  std::optional<std::string> project_id;
  // A project's server written before its user-wide entries were named after
  // the project has its plain name there: true when no other server has that
  // name, so that entry is taken out (of the files, no CLI run) as well.
  bool plain_entry_too = false;
  // Set with `project_dir`: the project's open sessions.
  std::vector<ProjectSession> sessions;
  // By worktree (as in `sessions`): one without values of its own gets
  // `env_vars` and `project_env`.
  std::map<std::filesystem::path, FolderValues> worktree_values;
};

// A custom server's stored command line, one piece per line: the program,
// then its arguments (an empty one kept, also the last).
[[nodiscard]] std::vector<std::string> command_line_pieces(std::string_view stored);

// The entry name of a registry name ("My Server/Tools_Beta" -> "my-server-tools-beta").
[[nodiscard]] std::string mcp_server_slug(std::string_view name);

// Whether the agent type keeps the servers of every scope in one user-wide
// list (OpenCode, Codex), where a project's server was named after its
// project (and still is in a session's OpenCode configuration).
[[nodiscard]] bool held_user_wide(std::string_view agent_type);

// Whether a project's server can reach the agent type's sessions (Gemini
// CLI's and Codex's cannot: see above).
[[nodiscard]] bool reaches_project_sessions(std::string_view agent_type);

// Whether the agent type can be given a server of that transport (Codex no
// "sse" one).
[[nodiscard]] bool takes_transport(std::string_view agent_type, std::string_view transport_type);

// The JSON file OpenCode, Claude Code or Gemini CLI keeps the server in, all
// of them the user's own (for a project's server OpenCode's user-wide file,
// which may hold its former entry); none for a project's server Gemini CLI
// does not get, and none without a home folder.
std::optional<std::filesystem::path> mcp_server_json_file(std::string_view agent_type,
                                                          const std::optional<std::filesystem::path>& project_dir);

// The OpenCode configuration of every session that has one.
[[nodiscard]] std::vector<std::filesystem::path> session_opencode_configs();

// An ended session's own agent settings removed, and what an older version
// gave its worktree in Claude Code's user file taken out. Failures are logged.
void remove_project_servers_from_session_folders(std::string_view session_id, const std::filesystem::path& worktree);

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
  std::vector<ProjectSession> sessions;  // as in McpServerSpec
};
// Takes the server out of each agent type; answers those that still have it
// (or may: a file that could not be read or written, a CLI that refused).
std::vector<AgentRemovalFailure> remove_mcp_server_from_agents(const std::vector<db::AgentConfig>& configs,
                                                               const McpServerRemoval& server);

// A confined Claude Code reads copies of the user file (claude_config_folder.hpp),
// which take its program entries only when brought in step: after every
// change of those entries (a server written, given new values or taken out,
// a deleted project's servers among them), so that no running sandbox keeps
// a removed server, or a replaced value, until its next start. Nothing is
// done unless the entries are in Claude Code's user file: the agent is
// configured, or `named` (the agent types a row names) holds it.
Result<void> bring_claude_sandbox_copies_in_step(const std::vector<db::AgentConfig>& configs,
                                                 const std::vector<std::string>& named);

}  // namespace quaverlin::mcp_servers
