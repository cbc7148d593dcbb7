#pragma once
// Reading and writing one entry of a work tree without ever following a
// symbolic link: not at the entry itself and not in a folder on the way to it.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::environment {

enum class WorktreeEntryKind { file, executable, symlink };

// Replaces whatever is at `relative` ('/' separators) under `workdir` with a
// regular file holding `content` (mode 0644 or 0755 less the umask) or a
// symbolic link whose target is `content`. Every folder below `workdir` is
// opened without following links (missing ones are created); the new entry
// is made under a temporary name in its folder and renamed over the old one,
// so a link planted at the path is replaced, never written through. Absolute
// paths, "..", and paths into ".git" are refused. Returns the new entry's
// status as lstat sees it.
Result<struct stat> replace_worktree_entry(const std::filesystem::path& workdir, std::string_view relative,
                                           std::string_view content, WorktreeEntryKind kind);

// The entry at `relative` ('/' separators) under `workdir` as git stores it:
// a regular file's bytes, a symbolic link's target text. None when nothing is
// there, when it is a folder or another kind of entry, or when a folder on
// the way is a link: a link never leads the read out of the work tree.
// Absolute paths, "..", and paths into ".git" are refused.
Result<std::optional<std::string>> read_worktree_entry(const std::filesystem::path& workdir, std::string_view relative);

// The same entry found and opened, nothing of a file read yet: a link's
// target text, or a regular file's descriptor (opened without following a
// link, never waiting on a pipe swapped in) and its size when opened.
struct OpenWorktreeEntry {
  std::uint64_t size = 0;
  std::optional<std::string> link_target;
  platform::UniqueFd file;
};
Result<std::optional<OpenWorktreeEntry>> open_worktree_entry(const std::filesystem::path& workdir,
                                                             std::string_view relative);
// The opened entry's bytes, at most `limit` of them: none when it holds more
// (a file that grew since it was opened is read no further).
Result<std::optional<std::string>> read_open_worktree_entry(
    const OpenWorktreeEntry& entry, std::string_view relative,
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace quaverlin::environment
