#pragma once
// The migration tool's resumable state file, `.migration-state.json` in the
// home folder, as the application reads and rewrites it: to count the
// sessions still to migrate, to list the failed ones, to accept them as
// skipped and to put accepted ones back in line.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "migration_state/state_records.hpp"
#include "records/record.hpp"

namespace quaverlin::startup_migration {

using migration_state::kStateFileName;
inline constexpr std::string_view kSkipAcceptedFlag = migration_state::kSkipAcceptedFlag;
inline constexpr std::string_view kDeletedFlag = "deleted";

// The records are the migration tool's own; the application reads and
// rewrites the same file.
using StartupMigrationSessionState = migration_state::SessionState;
using StartupMigrationStateFile = migration_state::MigrationState;

// One failed session as the front end lists it.
struct StartupMigrationFailure {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> branch_name;
  std::optional<std::string> project_id;
  std::string shape;
  std::string status;
  std::optional<std::string> error;
  std::vector<std::string> flags;
  bool mirror_only = false;
};

constexpr auto describe(records::tag<StartupMigrationFailure>) {
  using R = StartupMigrationFailure;
  return records::record<R>(
      "StartupMigrationFailure", records::field("sessionId", &R::session_id), records::field("title", &R::title),
      records::field("branchName", &R::branch_name), records::field("projectId", &R::project_id),
      records::field("shape", &R::shape), records::field("status", &R::status), records::field("error", &R::error),
      records::field("flags", &R::flags), records::field("mirrorOnly", &R::mirror_only));
}

// `.migration-state.json` in `home_dir`.
std::filesystem::path migration_state_path(const std::filesystem::path& home_dir);

// Nothing when there is no file; "Failed to read migration state: ..." or
// "Failed to parse migration state: ..." (internal errors) otherwise.
Result<std::optional<StartupMigrationStateFile>> load_startup_migration_state(const std::filesystem::path& home_dir);
// Pretty-printed through `.migration-state.json.tmp` and a rename.
Result<void> save_startup_migration_state(const std::filesystem::path& home_dir,
                                          const StartupMigrationStateFile& record);

// Entries the migration would still take up, those converted here whose
// push waits for the network included.
bool is_pending_entry(const StartupMigrationSessionState& entry);
// "failed", "deferred" or "not-implemented".
bool is_failed_entry(const StartupMigrationSessionState& entry);
// "skipped" by the user's acceptance.
bool is_accepted_entry(const StartupMigrationSessionState& entry);

// The failed entries, by id.
Result<std::vector<StartupMigrationFailure>> list_failed_migration_entries(const std::filesystem::path& home_dir);
// Marks every failed entry skipped and accepted, saves (also when none
// was), returns how many. Refused with "A migration run is in progress
// (...)" while a migration run holds its lock, as is the reset.
Result<std::uint64_t> accept_failed_migration_entries(const std::filesystem::path& home_dir);
Result<std::uint64_t> count_accepted_migration_entries(const std::filesystem::path& home_dir);
// Puts accepted entries back to "pending" (error cleared); saves only when
// there was one.
Result<std::uint64_t> reset_accepted_migration_entries(const std::filesystem::path& home_dir);

}  // namespace quaverlin::startup_migration
