#pragma once
// Reading and writing one entry of a work tree without ever following a
// symbolic link: not at the entry itself and not in a folder on the way to it.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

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

}  // namespace quaverlin::environment
