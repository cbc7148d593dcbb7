#pragma once
// A scratch file of the program's own in a folder that others may write (a
// worktree's git folder, which the agent's sandbox can reach): the file is
// made anew, so that nothing planted at its name beforehand, a link above
// all, is ever written through.

#include <filesystem>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::files {

// Writes `bytes` to a new file at `path` (mode 0600). Whatever stands at the
// name is removed first, never followed; the file is then created with
// O_EXCL and O_NOFOLLOW, so one planted again meanwhile fails the write. Not
// flushed to disk: for files read back at once or renamed into place.
Result<void> write_fresh_file(const std::filesystem::path& path, std::string_view bytes);

// A name beside `path` for a file to be written fresh and renamed over it:
// `path` with the process id and a number of this process's own, so that
// no two writers, in this process or another, ever share one (writing
// fresh first removes what stands at the name).
[[nodiscard]] std::filesystem::path temporary_name_beside(const std::filesystem::path& path);

}  // namespace quaverlin::files
