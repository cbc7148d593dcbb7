#pragma once
// The files the migration copies into the data folder for a migrated
// session (its live recording and terminal history under the short id).
// Before a copy is made, and only when nothing stands at its place yet, the
// undo log gets a "data_file" row naming the copy and its source, both
// relative to the data folder; an undo removes the copies so recorded while
// they still equal their source.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "error/app_error.hpp"

namespace quaverlin::migration {

inline constexpr std::string_view kCopiedFileUndoTable = "data_file";

// `source` and `target` lie inside `data_dir`.
Result<void> note_copied_file(const db::Pool& pool, const std::filesystem::path& data_dir, const std::string& sid,
                              const std::filesystem::path& source, const std::filesystem::path& target);

struct CopiedFilesRemoval {
  std::uint64_t removed = 0;  // or, in a dry run, to remove
  std::vector<std::string> left;  // why each copy that stays was left alone
};

// The recorded copies of the session: a regular file (never a link) that
// resolves inside the data folder and still holds its source's bytes is
// removed, with its folder when that is left empty and is not a folder of
// the data folder itself.
Result<CopiedFilesRemoval> remove_copied_files(const db::Pool& pool, const std::filesystem::path& data_dir,
                                               const std::string& sid, bool dry_run);

}  // namespace quaverlin::migration
