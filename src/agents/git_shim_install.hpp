#pragma once
// The git shim folder that goes first on every agent's PATH, and the two bash
// start-up files that keep it first in shells started inside a terminal.
// Where it is comes from environment/git_shim_folder.hpp, which the
// application's own git leaves out of its PATH; these install it there.

#include <filesystem>
#include <optional>
#include <string>

namespace quaverlin::agents {

// The folder where agents find the shim as `git`: `dir` itself when it holds
// a `git` already, else the home folder's "shims" after the shim program found
// in `dir` ("quaverlin-git-shim", else "quaverlin_git_shim") was installed
// there as `git` (copied when missing, of another size or older).
[[nodiscard]] std::optional<std::filesystem::path> prepare_git_shim_dir(const std::filesystem::path& dir);

// The same for the running program's own folder, which may be one the real
// git lives in too (/usr/bin, /usr/local/bin): a `git` there is taken only
// when it is the shim program itself (the same file); else the shim found
// there is installed into "shims".
[[nodiscard]] std::optional<std::filesystem::path> prepare_own_git_shim_dir(const std::filesystem::path& own);

// QUAVERLIN_GIT_SHIM_DIR when it offers a shim, else the running program's
// own folder (or, in a build tree, the shim program's folder beside it).
[[nodiscard]] std::optional<std::filesystem::path> git_shim_dir();

struct ShellStartFiles {
  std::string env_file;  // "quaverlin-bash-env.sh": puts the shim folder first on PATH
  std::string rc_file;   // "quaverlin-bash-rc.sh": the user's ~/.bashrc, then the same
};

// Writes both files into the home folder's "shims"; none when a path has no
// shell form (a relative home folder) or a write fails.
[[nodiscard]] std::optional<ShellStartFiles> write_git_shim_rc_files(const std::filesystem::path& shim_dir);

// The form of a path for a POSIX shell: absolute paths as they are, none for
// relative ones.
[[nodiscard]] std::optional<std::string> to_bash_path(const std::filesystem::path& path);

}  // namespace quaverlin::agents
