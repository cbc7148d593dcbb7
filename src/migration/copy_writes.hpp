#pragma once
// The copies the migration makes of a legacy file (a live recording, a
// terminal history, an agent CLI's transcript rewritten for the migrated
// session). A copy takes its source's modification time and appears whole
// or not at all (written beside it and renamed into place, never through a
// link), so a run killed while it copies leaves no part of a copy behind.
// A later run leaves a copy alone that was written since (one newer than its
// source) and replaces one that is older and differs.
//
// Files are read and written in blocks, whatever their size: the user's own
// files (a legacy workspace's, copied into its migrated worktree) have no
// limit.

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::migration {

enum class CopyWrite {
  written,  // made or replaced
  same,     // already holds these bytes
  newer,    // written since the source: left alone
};

// Makes `target` hold `bytes`, stamped with `source_time`.
Result<CopyWrite> write_copy(const std::filesystem::path& target, std::string_view bytes,
                             const struct timespec& source_time);

// Makes `target` a copy of the regular file `source`, read in blocks.
Result<CopyWrite> copy_file_over(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether the regular files `a` and `b` hold the same bytes; false when
// either is missing, is no regular file (a link is not followed) or cannot
// be read.
bool same_file_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

// Writes the bytes of the regular file open at `from` into the empty file
// open at `to`; the holes of a sparse file stay holes. `source` and `target`
// name them in errors.
Result<void> copy_file_bytes(int from, int to, const std::filesystem::path& source,
                             const std::filesystem::path& target);

// The modification time of `path` itself (a link is not followed).
Result<struct timespec> modification_time(const std::filesystem::path& path);

}  // namespace quaverlin::migration
