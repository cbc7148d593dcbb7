#pragma once
// Starting an agent CLI or a shell in a session's terminal: the context
// variables (QUAVERLIN_*), the session instructions for Claude Code, the git
// shim first on PATH, then the terminal manager.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_command_line.hpp"
#include "agents/agent_discovery.hpp"
#include "db/handle.hpp"
#include "error/app_error.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::events {
class EventEmitter;
}

namespace quaverlin::agents {

// What the session registry knows of a session.
struct AgentSessionInfo {
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_state;  // "open", "merged", "closed"
  std::optional<std::string> branch_name;
  std::optional<std::string> base_branch;
  // Whether the project's code may run on this device: only then does an
  // agent that reads the repository's own settings (Gemini CLI's trusted
  // workspace) get to treat the worktree as trusted.
  bool code_allowed = false;
  // The session's own port and address, which its project's MCP servers
  // and the agent's dev servers take from the terminal's environment.
  std::optional<std::uint16_t> port;
  std::optional<std::string> url;
};

struct AgentStartContext {
  terminal::PtyManager* ptys = nullptr;
  events::EventEmitter* app = nullptr;
  std::optional<std::filesystem::path> data_dir;
  // Each may be left empty.
  std::function<std::optional<AgentSessionInfo>(std::string_view session_id)> session_info;
  // Whether the session (the base id of the terminal) is closed and so
  // read-only: its agent does not start again.
  std::function<bool(std::string_view session_id)> session_read_only;
  std::function<EnvMap(const std::string& cwd)> version_manager_env;
  // The session's stored Codex history as the CLI's session log text, when it has one.
  std::function<std::optional<std::string>(std::string_view session_id, std::string_view cli_session_id)>
      codex_history;
  // The session's stored Claude Code history, when it has one.
  std::function<std::optional<std::string>(std::string_view session_id, std::string_view cli_session_id)>
      claude_history;
  // The session's stored OpenCode export, when it has one.
  std::function<std::optional<std::string>(std::string_view session_id, std::string_view cli_session_id)>
      opencode_history;
  // The agent CLI's own session id of the session (or guest agent) the
  // terminal belongs to, for an agent of this type: an agent whose arguments
  // name no conversation is started in that one, so that it stays the
  // session's across starts and checkpoint restores.
  std::function<std::optional<std::string>(std::string_view terminal_id, std::string_view agent_type)>
      cli_session_id;
  std::function<std::vector<std::filesystem::path>()> tool_dirs = agent_binary_search_dirs;
  // Where the shim comes from; the default finds it beside the program.
  std::function<std::optional<std::filesystem::path>()> shim_dir = git_shim_dir;
  // Confines a sandboxed start: the command line that runs `command` in the
  // sandbox, its network only through the filtering proxy. Without it a
  // sandboxed start is refused; a failure (no sandbox here, no proxy) is the
  // start's error and nothing runs.
  std::function<Result<terminal::PtyCommand>(std::string_view terminal_id, std::string_view agent_type,
                                             const std::filesystem::path& worktree, terminal::PtyCommand command)>
      sandbox_wrap;
  // Enters the worktree as trusted in the agent's own trusted-folders file,
  // for a Gemini CLI start where the project's code may run.
  std::function<void(const std::filesystem::path& worktree)> trust_gemini_worktree;
};

struct PtySpawnArgs {
  std::string session_id;  // the terminal id
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::optional<EnvMap> env;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::optional<std::string> agent_type;
  std::optional<std::string> worktree_path;
  std::optional<bool> sandboxed;
};

// A session's own agent terminal (named by the session id) or a guest
// agent's ("<session>::guest:<key>"); never one of its shells.
[[nodiscard]] bool is_agent_terminal(std::string_view terminal_id);

enum class PtySpawnOutcome { spawned, already_attached };
[[nodiscard]] std::string_view outcome_name(PtySpawnOutcome outcome);

// The QUAVERLIN_* variables of a terminal. A `sandboxed` one is given the
// session's address as its sandbox reaches it: on loopback, at the session's
// port.
[[nodiscard]] EnvMap agent_context_env(std::string_view terminal_id, std::string_view agent_type,
                                       const std::optional<AgentSessionInfo>& session, const std::string& cwd,
                                       bool sandboxed = false);

// The terminal manager's hooks that belong to the agent runtime: the turn
// counters of a session kept in its transactional state (read when a terminal
// starts, stored after each submitted command and each finished agent turn;
// nothing while the database is not open yet) and the Codex configuration
// repair after a Codex agent ends. `db` must outlive the manager.
[[nodiscard]] terminal::PtyManagerHooks agent_pty_hooks(const db::DbSlot* db);

Result<PtySpawnOutcome> spawn_session_pty(const AgentStartContext& context, const PtySpawnArgs& args);

}  // namespace quaverlin::agents
