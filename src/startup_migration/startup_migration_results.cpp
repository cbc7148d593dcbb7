/*
 * Turns each start-up migration answer into JSON text. The keys come from the describe overloads
 * declared beside the result types, so a key is changed there and not in these functions.
 */
#include "startup_migration/startup_migration_results.hpp"

namespace quaverlin::startup_migration {

std::string write_startup_migration_preflight(const StartupMigrationPreflight& result) {
  return records::to_json(result);
}

std::string write_startup_migration_result(const StartupMigrationResult& result) { return records::to_json(result); }

std::string write_startup_migration_skip_result(const StartupMigrationSkipResult& result) {
  return records::to_json(result);
}

std::string write_startup_migration_clear_skipped_result(const StartupMigrationClearSkippedResult& result) {
  return records::to_json(result);
}

}  // namespace quaverlin::startup_migration
