#pragma once
// The purge tool: removes the legacy checkpoints of kind "auto_update" from
// the application database together with their checkpoint folders, then
// compacts the database; with "--dry-run" it only reports what it would
// remove. The report goes to `out`, warnings and errors to `err`.
//
// Only folders inside the checkpoints folder of the row's own session
// (<data>/checkpoints/<session>/<id> or deeper) are measured or removed; a
// row naming any other existing place, a link standing at its folder's name
// (its target is never entered), or a folder that holds the files of a row
// that stays is left with a warning. Only the rows whose folder is gone
// afterwards (removed, or missing from the start) are deleted: a row whose
// folder is kept keeps pointing at it.
//
// Rows of sessions the migration may still convert are kept: those the
// migration state file lists as not migrated or skipped yet (or skipped by
// the user's acceptance), those it does not list, and every row while there
// is no state file. A run is refused while a migration run holds its lock,
// and holds that lock itself while it removes.

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

namespace quaverlin::purge_legacy {

// Runs the whole purge and gives the exit status: 0 on success, 1 on any
// failure (the error on `err`: "error: no DB at <path>" when the database
// file is missing, "error: a migration run is in progress (<lock file>);
// ..." while one runs, else "Error: " and the error).
int run_purge(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Dry-run mode is on when any argument is exactly "--dry-run".
bool wants_dry_run(std::span<const std::string> args);

// Counted folders between progress lines.
inline constexpr std::uint64_t kProgressEvery = 1000;

}  // namespace quaverlin::purge_legacy
