#pragma once
// Finding and running the real git from the shim.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace quaverlin::git_shim {

// The first executable regular file "git" in the folders of `path_list` that
// is neither in `skip_folders` nor the running shim itself (compared by file
// identity, so a link to the shim or a second copy of the folder in another
// spelling is skipped too) nor any other git shim (is_git_shim).
[[nodiscard]] std::optional<std::filesystem::path> find_real_git(std::string_view path_list,
                                                                 std::span<const std::filesystem::path> skip_folders);

// Replaces the shim by the real git with `args` and QUAVERLIN_GIT_SHIM_INVOKED=1
// in its environment; returns only on failure, with status 127 after the
// message on standard error.
int run_real_git(const char* argv0, std::span<const std::string> args);

}  // namespace quaverlin::git_shim
