#pragma once
// Reading and writing one copy-pattern file inside a session's worktree
// without ever following a symbolic link, neither at the file nor in a
// folder on the way to it: a link an agent planted in its worktree must not
// carry a file from elsewhere into the database (and so into the other
// worktrees), nor a write out of the worktree. Paths are worktree-relative
// with "/" separators and already checked as copy patterns.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::projects {

// The whole regular file at <root>/<relative>; refused when a part of the
// path is a link, the file is not a regular file (a folder, a FIFO, a
// device) or has other names (hard links), or it holds more than `limit`
// bytes.
Result<std::string> read_worktree_file(const std::filesystem::path& root, std::string_view relative,
                                       std::uint64_t limit);

// Writes `content` to <root>/<relative> in place (an existing file keeps its
// mode; a new one is private to the user), creating missing folders; refused
// when a part of the path is a link or the file has other names. A write that
// fails part way removes the file rather than leave a part of it.
Result<void> write_worktree_file(const std::filesystem::path& root, std::string_view relative,
                                 std::string_view content);

// Removes the file at <root>/<relative>; a missing file is no error.
Result<void> remove_worktree_file(const std::filesystem::path& root, std::string_view relative);

}  // namespace quaverlin::projects
