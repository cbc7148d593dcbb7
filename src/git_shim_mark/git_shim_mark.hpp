#pragma once
// Telling a git shim from a real git. Neither the shim nor the application
// ever hands git's work to a shim: a second shim on PATH (another home's, an
// older install's) would hand it back, or refuse what the application runs.

#include <filesystem>

namespace quaverlin::git_shim {

// Whether `file` is a git shim: a regular file that carries the shim's
// message for a PATH without a real git ("quaverlin-git-shim: could not
// locate the real `git` binary..."), which every build of the shim has and no
// git has. Nothing that cannot be read is a shim.
[[nodiscard]] bool is_git_shim(const std::filesystem::path& file);

}  // namespace quaverlin::git_shim
