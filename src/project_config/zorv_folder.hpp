#pragma once
// The project's configuration folder `.zorv` inside a worktree, whose files
// the system writes itself.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quaverlin::project_config {

inline constexpr std::string_view kZorvFolder = ".zorv";

// True for ".zorv" and every path below it ("/"-separated, relative to the
// worktree's root). Bytes compare exactly: ".ZORV" and ".zorvx" are outside.
bool is_in_zorv_folder(std::string_view path);

// How many of the changed paths of a worktree's status lie outside `.zorv`;
// the base update takes zero as "the worktree holds no changes of its own".
// A path that is not valid UTF-8 counts.
std::size_t count_status_entries_outside_zorv(std::span<const std::string> paths);

}  // namespace quaverlin::project_config
