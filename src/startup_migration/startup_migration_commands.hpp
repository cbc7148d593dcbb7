#pragma once
// The bodies of the start-up migration commands, shared by the UI command
// table and the web remote. Each fails with the internal error its text
// names; database errors keep their own kind.

#include <cstdint>
#include <stop_token>
#include <vector>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "startup_migration/migration_state_file.hpp"
#include "startup_migration/startup_migration_results.hpp"

namespace quaverlin::startup_migration {

// Counts what is left; with nothing left, writes the done flag (once) and
// releases the start-up gate.
Result<StartupMigrationPreflight> preflight_startup_migration(app::AppState& state);

// Runs the migration tool when anything is left, relaying its progress as
// "startup-migration:event"; on success writes the done flag and releases
// the gate. One run at a time: a second caller waits for the first to be
// settled and answers with its result.
Result<StartupMigrationResult> run_startup_migration(app::AppState& state, std::stop_token stop = {});

Result<std::vector<StartupMigrationFailure>> list_startup_migration_failures();

// Accepts the failed sessions as skipped, writes the done flag and releases
// the gate.
Result<StartupMigrationSkipResult> continue_startup_migration_after_failures(app::AppState& state);

Result<std::uint64_t> count_skipped_startup_migration_sessions();

// Puts the accepted sessions back in line for the next launch.
Result<StartupMigrationClearSkippedResult> clear_skipped_startup_migration_sessions(app::AppState& state);

// With no front end attached: the preflight, and a run when it finds
// sessions to migrate. A failure is logged with what the user can do; the
// gate then stays closed until the failures are accepted or a later run
// succeeds.
void settle_startup_migration_without_front_end(app::AppState& state, std::stop_token stop);

}  // namespace quaverlin::startup_migration
