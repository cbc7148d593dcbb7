#pragma once
// The command rows of the start-up migration and of the readiness wait, for
// the one command table that the desktop front end and the web remote share.

#include "commands/command_table.hpp"

namespace quaverlin::startup_migration {

// preflight_startup_migration, run_startup_migration, wait_for_startup_ready,
// list_startup_migration_failures, continue_startup_migration_after_failures,
// count_skipped_startup_migration_sessions and
// clear_skipped_startup_migration_sessions; all reachable from the web
// remote, which may be the only front end of a headless program.
void register_startup_migration_commands(commands::CommandTable& table);

}  // namespace quaverlin::startup_migration
