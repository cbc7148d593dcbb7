/*
 * Ties the session worktree folders to rows of the migration_undo table: a row is written before a
 * folder is made, and that row is what later permits its deletion. Both entry points refuse a
 * malformed session id first, because the id becomes part of a path. Removal looks up the row,
 * then checks the folder's kind, its resolved place and its contents, and deletes only when all of
 * that holds. A dry run passes through the same checks and stops just before the deletion.
 */
#include "migration/created_worktrees.hpp"

#include <system_error>

#include "ids/short_sid.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "migration/workspace_replay.hpp"
#include "substrate/worktree/materialize.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {
namespace fs = std::filesystem;
namespace {

// A dry run may look before the undo log's table exists.
Result<bool> recorded(const db::Pool& pool, const std::string& sid) {
  // SQLite refuses to prepare a SELECT on a missing table, so the table is looked up first and its
  // absence answers "not recorded" instead of an error.
  auto table = pool.fetch_optional("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'migration_undo'",
                                   {}, [](db::Row& r) { return r.text("name"); });
  if (!table) return fail(table.error());
  if (!*table) return false;
  auto row = pool.fetch_optional("SELECT short_sid FROM migration_undo WHERE short_sid = ? AND source_table = ?",
                                 {sid, kWorktreeUndoTable}, [](db::Row& r) { return r.text("short_sid"); });
  if (!row) return fail(row.error());
  return row->has_value();
}

// The link itself is examined, so a dangling link counts as something. A missing entry gives false
// whether it is reported through ec or only through the status.
bool something_at(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  // A place that cannot be looked at counts as taken: it is never recorded.
  return ec ? ec != std::errc::no_such_file_or_directory : fs::exists(status);
}

}  // namespace

Result<void> note_created_worktree(const db::Pool& pool, const fs::path& home, const std::string& sid) {
  if (!ids::is_short_sid(sid)) return fail(AppError::invalid_operation("not a short session id: " + sid));
  if (something_at(substrate::worktree::session_worktree_dir(home, sid))) return {};
  auto known = recorded(pool, sid);
  if (!known) return fail(known.error());
  // A row may remain from a run that ended before the folder was made; it is kept, so a repeat
  // adds no second one.
  if (*known) return {};
  const std::string data = json::to_string(json::Value(json::Object{{"folder", "w/" + sid}}));
  return db::ignore_count(pool.execute(
      "INSERT INTO migration_undo (short_sid, source_table, row_data, migrated_at) VALUES (?, ?, ?, ?)",
      {sid, kWorktreeUndoTable, data, time::now_rfc3339()}));
}

Result<WorktreeRemoval> remove_created_worktree(const db::Pool& pool, const fs::path& bare, const fs::path& home,
                                                const std::string& sid, const std::optional<fs::path>& legacy,
                                                bool dry_run) {
  if (!ids::is_short_sid(sid)) return fail(AppError::invalid_operation("not a short session id: " + sid));
  auto known = recorded(pool, sid);
  if (!known) return fail(known.error());
  if (!*known) return WorktreeRemoval::not_recorded;
  const auto folder = substrate::worktree::session_worktree_dir(home, sid);
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  // Only a plainly missing folder may pass as absent, since that answer still leads to the removal
  // call below.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(AppError::io("inspect worktree " + folder.string() + ": " + ec.message()));
  }
  const bool there = !ec && fs::exists(status);
  if (there) {
    if (fs::is_symlink(status) || !fs::is_directory(status)) {
      return fail(AppError::invalid_operation("worktree " + folder.string() + " is not a folder; left alone"));
    }
    // The resolved folder must still be the entry right below the resolved "w".
    const auto root = fs::weakly_canonical(folder.parent_path(), ec);
    if (ec) return fail(AppError::io("resolve " + folder.parent_path().string() + ": " + ec.message()));
    const auto resolved = fs::weakly_canonical(folder, ec);
    if (ec) return fail(AppError::io("resolve " + folder.string() + ": " + ec.message()));
    // A "w" that is itself a link is accepted: if it leads to /data/w, root is /data/w and the
    // folder resolves to /data/w/<sid>, which still has that parent and name.
    if (resolved.parent_path() != root || resolved.filename() != sid) {
      return fail(AppError::invalid_operation("worktree " + folder.string() + " resolves outside " + root.string() +
                                              "; left alone"));
    }
    auto untouched = worktree_as_migrated(folder, legacy);
    if (!untouched) return fail(untouched.error());
    if (!*untouched) {
      return fail(AppError::invalid_operation("worktree " + folder.string() +
                                              " holds changes made since the migration; left alone"));
    }
  }
  if (dry_run) return there ? WorktreeRemoval::would_remove : WorktreeRemoval::absent;
  // This runs for a missing folder too, while `there`, taken earlier, picks the result. The undo
  // row stays in place.
  if (auto removed = substrate::worktree::remove_session_worktree(bare, home, sid); !removed) {
    return fail(AppError::io("remove worktree " + folder.string() + ": " + removed.error().message));
  }
  return there ? WorktreeRemoval::removed : WorktreeRemoval::absent;
}

}  // namespace quaverlin::migration
