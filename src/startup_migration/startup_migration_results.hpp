#pragma once
// The answers of the start-up migration commands, as the front end and the
// web remote receive them. Keys and their case are the front end's own: the
// counts of the skip commands are camel case, the rest snake case.

#include <cstdint>
#include <string>

#include "records/record.hpp"

namespace quaverlin::startup_migration {

enum class StartupMigrationStatus {
  complete,    // nothing is left to migrate, or the run ended successfully
  needs_auth,  // legacy sessions remain to be migrated
};

constexpr auto describe(records::tag<StartupMigrationStatus>) {
  return records::enumeration<StartupMigrationStatus>(
      "StartupMigrationStatus",
      {{StartupMigrationStatus::complete, "complete"}, {StartupMigrationStatus::needs_auth, "needs_auth"}});
}

// Result of `preflight_startup_migration`.
struct StartupMigrationPreflight {
  StartupMigrationStatus status = StartupMigrationStatus::complete;
  std::int64_t legacy_session_count = 0;  // still to migrate
  friend bool operator==(const StartupMigrationPreflight&, const StartupMigrationPreflight&) = default;
};

constexpr auto describe(records::tag<StartupMigrationPreflight>) {
  using R = StartupMigrationPreflight;
  return records::record<R>("StartupMigrationPreflight", records::field("status", &R::status),
                            records::field("legacy_session_count", &R::legacy_session_count));
}

// Result of `run_startup_migration`.
struct StartupMigrationResult {
  StartupMigrationStatus status = StartupMigrationStatus::complete;
  std::int64_t legacy_session_count = 0;  // found before the tool started; 0 when it did not
  bool pushed_refs = false;               // the tool ran, and it always pushes
  friend bool operator==(const StartupMigrationResult&, const StartupMigrationResult&) = default;
};

constexpr auto describe(records::tag<StartupMigrationResult>) {
  using R = StartupMigrationResult;
  return records::record<R>("StartupMigrationResult", records::field("status", &R::status),
                            records::field("legacy_session_count", &R::legacy_session_count),
                            records::field("pushed_refs", &R::pushed_refs));
}

// Result of `continue_startup_migration_after_failures`: the failed legacy
// sessions now accepted as skipped.
struct StartupMigrationSkipResult {
  std::uint64_t skipped_count = 0;
  friend bool operator==(const StartupMigrationSkipResult&, const StartupMigrationSkipResult&) = default;
};

constexpr auto describe(records::tag<StartupMigrationSkipResult>) {
  using R = StartupMigrationSkipResult;
  return records::record<R>("StartupMigrationSkipResult", records::field("skippedCount", &R::skipped_count));
}

// Result of `clear_skipped_startup_migration_sessions`: the skipped legacy
// sessions that the next start-up migration tries again.
struct StartupMigrationClearSkippedResult {
  std::uint64_t reset_count = 0;
  friend bool operator==(const StartupMigrationClearSkippedResult&,
                         const StartupMigrationClearSkippedResult&) = default;
};

constexpr auto describe(records::tag<StartupMigrationClearSkippedResult>) {
  using R = StartupMigrationClearSkippedResult;
  return records::record<R>("StartupMigrationClearSkippedResult", records::field("resetCount", &R::reset_count));
}

// Compact JSON text of each result, the command's answer.
std::string write_startup_migration_preflight(const StartupMigrationPreflight& result);
std::string write_startup_migration_result(const StartupMigrationResult& result);
std::string write_startup_migration_skip_result(const StartupMigrationSkipResult& result);
std::string write_startup_migration_clear_skipped_result(const StartupMigrationClearSkippedResult& result);

}  // namespace quaverlin::startup_migration
