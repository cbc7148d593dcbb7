#pragma once
// Sandboxed agents: the agent runs under bubblewrap with the file system
// read-only except its worktree, its git folder, the agent CLI's own state
// folders (but the settings there that name programs to run, and the other
// sessions' conversations kept there, which it does not see), an npm cache
// of the project's sandboxes' own and a private /tmp, and with no network but the
// filtering proxy, which lets it reach the hosts of its allow-list and, on
// loopback, only its session's own dev-server port and the MCP server. Its
// variables start from nothing: the application's own environment (its
// tokens and keys) stays outside but for the names the user lets through.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "sandbox/process_env.hpp"
#include "terminal/pty_child.hpp"

namespace quaverlin::terminal_commands {

// The hosts a sandboxed agent may reach: the configured ones, then the
// built-in ones (config_records::kBuiltinSandboxDomains: model APIs,
// sign-in, package registries) not yet listed.
[[nodiscard]] std::vector<std::string> sandbox_allowed_hosts(const std::vector<std::string>& configured);

// The git folders of the worktree a sandboxed agent works in, resolved as git
// finds them: its own git folder, bound writable (index, HEAD; its logs
// are the sandboxes' own), and for a linked worktree the repository's
// shared folder (objects, refs), bound readable; the objects git makes there
// go to the worktree's own object folder (see sandbox_git_objects.hpp).
struct SandboxGitFolders {
  std::filesystem::path own;
  std::optional<std::filesystem::path> shared;
};
// A ".git" that names any other folder than the worktree's own (the agent
// rewrote it) is refused.
[[nodiscard]] Result<SandboxGitFolders> sandbox_git_folders(const std::filesystem::path& worktree);

// The command line that runs `command` confined; fails (and nothing may
// run) when the sandbox or its network proxy is not available here.
Result<terminal::PtyCommand> wrap_in_sandbox(app::AppState& state, std::string_view terminal_id,
                                             std::string_view agent_type, const std::filesystem::path& worktree,
                                             terminal::PtyCommand command);

// Registers the terminal with the application's filtering proxy (started on
// first use) as a sandboxed start does: the hosts of its allow-list, the MCP
// server's port and its session's port. Its token and the proxy's port.
Result<sandbox::SandboxProxyRegistration> register_sandboxed_terminal(app::AppState& state,
                                                                      std::string_view terminal_id);

// Whether the terminal's agent runs sandboxed: registered with the proxy and
// not unregistered since.
[[nodiscard]] bool is_sandboxed_terminal(std::string_view terminal_id);

// The session's terminals (its own and its guests') that are registered with
// the proxy or hold copies of settings, each once.
[[nodiscard]] std::vector<std::string> sandboxed_terminals_of(std::string_view session_id);

// A session given its port while its sandboxed agents run: the proxy opens
// the port to each of its terminals (its own and its guests'), their tokens
// kept. The variables those terminals started with (PORT, SESSION_URL) stay
// as they were.
void open_session_port_to_sandboxes(std::string_view session_id, std::uint16_t port);

// Removes the npm cache that the sandboxes of the project's sessions
// shared, once the project is gone: what its agents left there is kept
// nowhere else, and a project made later under the same id starts clean.
void remove_project_npm_cache(const std::filesystem::path& data_dir, std::string_view project_id);

// Forgets the terminal's proxy registration (its token stops working) and
// removes the copies of settings its start made.
void unregister_sandbox_session(std::string_view terminal_id);

}  // namespace quaverlin::terminal_commands
