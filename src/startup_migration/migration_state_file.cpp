/*
 * Loads, classifies and rewrites the migration entries kept in one state file under the home
 * directory. Accepting turns failed entries into flagged skips, and resetting turns those flagged
 * skips back into pending entries. Both hold the run lock from load to save, while listing and
 * counting do not take it. Saving takes the file lock by itself, around the replacement only.
 * Where loading yields no record, the callers here report no entries instead of an error.
 */
#include "startup_migration/migration_state_file.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "files/atomic_write.hpp"
#include "migration_state/state_file.hpp"
#include "migration_state/state_file_lock.hpp"

namespace quaverlin::startup_migration {
namespace {

// The two texts are joined as they are, so the step brings its own colon and space.
AppError state_error(std::string_view step, std::string_view cause) {
  return AppError::internal(std::string(step) + std::string(cause));
}

// A change of the entries holds the migration's run lock from its read to
// its save: a migration run rewrites the whole file when it ends, so a
// change made while one runs would be lost; it is refused instead.
Result<migration_state::RunLock> hold_off_migration_runs(const std::filesystem::path& home_dir) {
  // The caller must keep the returned lock in a named variable until its save is done; a discarded
  // result would give the lock up at once.
  auto lock = migration_state::RunLock::try_acquire(home_dir);
  if (lock) return std::move(*lock);
  // This code is taken to mean that another run holds the lock, which the user can wait out; other
  // errors are reported as a failure to lock.
  if (lock.error().code() == error::ErrorCode::invalid_operation) {
    const auto path = migration_state::run_lock_path(home_dir).string();
    return fail(AppError::internal("A migration run is in progress (" + path + "); try again once it has finished"));
  }
  return fail(state_error("Failed to lock migration state: ", lock.error().text()));
}

}  // namespace

std::filesystem::path migration_state_path(const std::filesystem::path& home_dir) {
  return home_dir / kStateFileName;
}

// Two levels to check: the outer result is a failed read, the inner optional is empty when there
// is no record.
Result<std::optional<StartupMigrationStateFile>> load_startup_migration_state(const std::filesystem::path& home_dir) {
  return migration_state::read_state_file(migration_state_path(home_dir));
}

Result<void> save_startup_migration_state(const std::filesystem::path& home_dir,
                                          const StartupMigrationStateFile& record) {
  const auto path = migration_state_path(home_dir);
  std::error_code ec;
  // A bare file name has no parent to create. A directory that already exists is no error.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(state_error("Failed to create migration state directory: ", ec.message()));
  }
  const std::string text = records::to_json_pretty(record);
  // Held until the function returns, so it covers the replacement. It does not cover the caller's
  // earlier load; a change based on loaded entries needs the run lock as well.
  auto lock = migration_state::StateFileLock::acquire(path);
  if (!lock) return fail(state_error("Failed to lock migration state: ", lock.error().text()));
  // Owner-only, as the migration tool writes it.
  auto replaced = files::replace_file(
      path, text,
      {.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
       .keep_temporary_on_rename_failure = true});
  if (!replaced) {
    const auto& failure = replaced.error();
    return fail(state_error(failure.at_rename ? "Failed to replace migration state: " : "Failed to write migration state: ",
                            failure.cause));
  }
  return {};
}

bool is_pending_entry(const StartupMigrationSessionState& entry) {
  static constexpr std::array<std::string_view, 5> kShapes = {"pure", "mixed", "pr-only", "branch-only",
                                                              "mirror-only"};
  const bool known_shape = std::find(kShapes.begin(), kShapes.end(), entry.shape) != kShapes.end();
  const bool done = entry.status == "skipped" || entry.status == "migrated";
  // A "pure" entry with status "failed" is pending, since only "skipped" and "migrated" count as
  // done. A done entry is pending again while it still waits for the network. An unlisted shape or
  // the deleted flag rules an entry out whatever its status.
  return known_shape && (!done || migration_state::still_waits_for_network(entry)) &&
         !migration_state::has_flag(entry, kDeletedFlag);
}

bool is_failed_entry(const StartupMigrationSessionState& entry) {
  return entry.status == "failed" || entry.status == "deferred" || entry.status == "not-implemented";
}

bool is_accepted_entry(const StartupMigrationSessionState& entry) {
  // The flag is what separates an accepted failure from an ordinary skip, which a reset must leave
  // alone.
  return entry.status == "skipped" && migration_state::has_flag(entry, kSkipAcceptedFlag);
}

Result<std::vector<StartupMigrationFailure>> list_failed_migration_entries(const std::filesystem::path& home_dir) {
  auto loaded = load_startup_migration_state(home_dir);
  if (!loaded) return fail(loaded.error());
  std::vector<StartupMigrationFailure> failures;
  if (!*loaded) return failures;
  for (const auto& [id, entry] : (*loaded)->sessions) {
    if (!is_failed_entry(entry)) continue;
    failures.push_back({id, entry.title, entry.branch_name, entry.project_id, entry.shape, entry.status, entry.error,
                        entry.flags, entry.shape == "mirror-only"});
  }
  return failures;
}

Result<std::uint64_t> accept_failed_migration_entries(const std::filesystem::path& home_dir) {
  // Taken before the load, so no run can rewrite the file between the read and the save.
  auto no_run = hold_off_migration_runs(home_dir);
  if (!no_run) return fail(no_run.error());
  auto loaded = load_startup_migration_state(home_dir);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return std::uint64_t{0};
  auto& record = **loaded;
  std::uint64_t count = 0;
  for (auto& [id, entry] : record.sessions) {
    if (!is_failed_entry(entry)) continue;
    // The error text stays in the entry, so the reason remains readable until a reset clears it.
    entry.status = "skipped";
    entry.flags.emplace_back(kSkipAcceptedFlag);
    migration_state::normalise_flags(entry.flags);
    ++count;
  }
  if (auto saved = save_startup_migration_state(home_dir, record); !saved) return fail(saved.error());
  return count;
}

Result<std::uint64_t> count_accepted_migration_entries(const std::filesystem::path& home_dir) {
  // Read without the run lock, so the number may be out of date once a run has saved its entries.
  auto loaded = load_startup_migration_state(home_dir);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return std::uint64_t{0};
  return static_cast<std::uint64_t>(std::count_if((*loaded)->sessions.begin(), (*loaded)->sessions.end(),
                                                  [](const auto& entry) { return is_accepted_entry(entry.second); }));
}

Result<std::uint64_t> reset_accepted_migration_entries(const std::filesystem::path& home_dir) {
  auto no_run = hold_off_migration_runs(home_dir);
  if (!no_run) return fail(no_run.error());
  auto loaded = load_startup_migration_state(home_dir);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return std::uint64_t{0};
  auto& record = **loaded;
  std::uint64_t count = 0;
  for (auto& [id, entry] : record.sessions) {
    if (!is_accepted_entry(entry)) continue;
    // The status from before the acceptance is not stored, so a "deferred" entry that became
    // "skipped" comes back as "pending", without its error and the flag.
    entry.status = "pending";
    entry.error.reset();
    std::erase(entry.flags, std::string(kSkipAcceptedFlag));
    ++count;
  }
  // With nothing to reset, the file is left untouched.
  if (count > 0) {
    if (auto saved = save_startup_migration_state(home_dir, record); !saved) return fail(saved.error());
  }
  return count;
}

}  // namespace quaverlin::startup_migration
