#pragma once
// The command line of a terminal's child: program, arguments, working folder
// and the whole environment, with the git shim folder first on PATH so that
// the agent's git commands reach the shim.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/git_shim_install.hpp"
#include "terminal/pty_child.hpp"

namespace quaverlin::agents {

using EnvMap = std::map<std::string, std::string>;

struct AgentCommandRequest {
  std::string command;
  std::vector<std::string> args;
  std::string cwd;  // as given; the child starts there untrimmed
  std::string agent_type;
  std::optional<EnvMap> env;  // the caller's extra variables
  std::optional<std::string> worktree_path;
  std::optional<std::filesystem::path> shim_dir;
  std::optional<ShellStartFiles> start_files;
  std::vector<std::filesystem::path> tool_dirs;  // the user's tool folders, after the shim
  EnvMap base_env;                               // the application's own environment
};

[[nodiscard]] terminal::PtyCommand build_agent_command_line(const AgentCommandRequest& request);

// "git-bash" is bash from PATH; every other command is kept as given (it is
// looked up on the child's PATH when it holds no '/').
[[nodiscard]] std::string resolve_terminal_program(const std::string& command, const std::string& path_list);

[[nodiscard]] bool is_bash_program(std::string_view program);

// The shim folder, the tool folders, then the entries of `base`; none when an
// entry cannot be written into a PATH (it holds ':').
[[nodiscard]] std::optional<std::string> build_agent_search_path(const std::optional<std::filesystem::path>& shim_dir,
                                                                 const std::vector<std::filesystem::path>& tool_dirs,
                                                                 std::string_view base);

// "safe.directory" entries for the worktree, its repository's working folder
// and its common folder (the main worktree or the bare repository), numbered
// after a GIT_CONFIG_COUNT already in force.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> git_safe_directory_env(
    const std::optional<std::string>& worktree_path, const std::optional<EnvMap>& extra_env, const EnvMap& base_env);

// This process's environment.
[[nodiscard]] EnvMap process_environment();

}  // namespace quaverlin::agents
