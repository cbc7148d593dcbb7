#pragma once
// A scratch file of the program's own in a folder that others may write (a
// worktree's git folder, which the agent's sandbox can reach): the file is
// made anew, so that nothing planted at its name beforehand, a link above
// all, is ever written through.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::files {

// Writes `bytes` to a new file at `path` (mode 0600). Whatever stands at the
// name is removed first, never followed; the file is then created with
// O_EXCL and O_NOFOLLOW, so one planted again meanwhile fails the write. A
// write or close that fails removes the file again. Not flushed to disk: for
// files read back at once or renamed into place.
Result<void> write_fresh_file(const std::filesystem::path& path, std::string_view bytes);

// A name for a new entry made in the folder of the one it replaces and
// renamed over it: ".quaverlin-tmp-<pid>-<n>", n counting this process's
// names. Its length does not depend on the entry's own name, so a name as
// long as the file system takes still has room for its temporary one; no
// two are alike within a process, nor between processes alive together.
[[nodiscard]] std::string temporary_entry_name();

// Whether `name` (one path level) is a temporary name above of a process
// that is gone: what a write that never finished left behind. A name of a
// process still alive (this one too) may be a write under way.
[[nodiscard]] bool is_abandoned_temporary_entry_name(std::string_view name);

// `temporary_entry_name()` in the folder of `path`, for a file to be written
// fresh and renamed over it.
[[nodiscard]] std::filesystem::path temporary_name_beside(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes` whole: written fresh under a
// temporary name beside it (write_fresh_file) and renamed over it, so that a
// reader finds the old file or the new one, never half of one, and nothing
// planted at either name is written through. The temporary file is removed
// when the rename fails.
Result<void> replace_with_fresh_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quaverlin::files
