#pragma once
// The worktree folders the migration made itself. Before it makes a
// session's worktree under "w" of the home folder, and only when no folder
// of that name is there, the undo log gets a "worktree" row for the session;
// an undo removes the folders so recorded, and never one that was there
// before the migration.

#include <filesystem>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "error/app_error.hpp"

namespace quaverlin::migration {

inline constexpr std::string_view kWorktreeUndoTable = "worktree";

// Records that the migration is about to make the session's worktree, when
// nothing stands at its place yet (a link counts as something). Recording
// first means a run killed after making the folder still has it recorded.
Result<void> note_created_worktree(const db::Pool& pool, const std::filesystem::path& home, const std::string& sid);

enum class WorktreeRemoval {
  removed,       // recorded, and removed with its registration in the bare repository
  would_remove,  // recorded and there; a dry run
  absent,        // recorded, but nothing is there (any registration left is removed)
  not_recorded,  // the migration did not make it: left alone
};

// Removes the session's worktree when the undo log records that the
// migration made it. The folder must be a real folder (not a link) right
// below the resolved "w" folder of the home folder, and hold only what the
// migration put there: its checkout, and the files of the session's legacy
// workspace folder `legacy` when it has one. Anything else is refused with
// an error and left alone.
Result<WorktreeRemoval> remove_created_worktree(const db::Pool& pool, const std::filesystem::path& bare,
                                                const std::filesystem::path& home, const std::string& sid,
                                                const std::optional<std::filesystem::path>& legacy, bool dry_run);

}  // namespace quaverlin::migration
