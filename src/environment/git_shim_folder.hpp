#pragma once
// Where the agents' git shim is: the folder that goes first on their PATH and
// that the application's own git leaves out of its PATH, and folders that
// hold a git shim of any build.

#include <filesystem>
#include <optional>

namespace quaverlin::environment {

struct GitShimPlace {
  std::filesystem::path folder;  // where the agents find the shim as `git`
  // The shim program to install in `folder` as `git` first (copied when
  // missing, of another size or older); none when `folder` holds it.
  std::optional<std::filesystem::path> install_from;
};

// The home folder's "shims", where the shim program is installed as `git`.
[[nodiscard]] std::filesystem::path git_shim_install_folder();

// `dir` itself when it holds a `git` already, else the install folder with
// the shim program found in `dir` ("quaverlin-git-shim", else
// "quaverlin_git_shim"); none when `dir` offers neither.
[[nodiscard]] std::optional<GitShimPlace> git_shim_place_in(const std::filesystem::path& dir);

// The same for the running program's own folder, which may be one the real
// git lives in too (/usr/bin, /usr/local/bin): a `git` there is taken only
// when it is the shim program itself (the same file).
[[nodiscard]] std::optional<GitShimPlace> own_git_shim_place_in(const std::filesystem::path& own);

// QUAVERLIN_GIT_SHIM_DIR when it offers a shim, else the running program's
// own folder (or, in a build tree, the shim program's folder beside it).
[[nodiscard]] std::optional<GitShimPlace> git_shim_place();

// Whether `folder`'s `git` is a git shim (git_shim_mark.hpp): this program's,
// another home's or an older install's. Each file is read once while it stays
// the same.
[[nodiscard]] bool holds_git_shim(const std::filesystem::path& folder);

}  // namespace quaverlin::environment
