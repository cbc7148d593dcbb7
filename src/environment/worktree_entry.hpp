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

// A name for a new entry made in the folder of the one it replaces and
// renamed over it: ".quaverlin-tmp-<pid>-<n>", n counting this process's
// names. Its length does not depend on the entry's own name, so a name as
// long as the file system takes still has room for its temporary one; no
// two are alike within a process, nor between processes alive together.
std::string temporary_entry_name();

// Whether `name` (one path level) is a temporary name above of a process
// that is gone: what a write that never finished left behind. A name of a
// process still alive (this one too) may be a write under way.
bool is_abandoned_temporary_entry_name(std::string_view name);

// The entry at `relative` ('/' separators) under `workdir` as git stores it:
// a regular file's bytes, a symbolic link's target text. None when nothing is
// there, when it is a folder or another kind of entry, or when a folder on
// the way is a link: a link never leads the read out of the work tree.
// Absolute paths, "..", and paths into ".git" are refused.
Result<std::optional<std::string>> read_worktree_entry(const std::filesystem::path& workdir, std::string_view relative);

}  // namespace quaverlin::environment
