/*
 * Ties each start-up migration command name to the function that answers it. Every handler takes
 * the application state, even the two that ignore it because they need only the state file in the
 * home folder.
 */
#include "startup_migration/startup_migration_rows.hpp"

#include "app/app_state.hpp"
#include "app/startup_gate.hpp"
#include "commands/command_row.hpp"
#include "startup_migration/startup_migration_commands.hpp"

namespace quaverlin::startup_migration {

using app::AppState;

void register_startup_migration_commands(commands::CommandTable& table) {
  using commands::command;
  table.add(command("preflight_startup_migration", [](AppState& s) { return preflight_startup_migration(s); }));
  // No stop token is passed, so the default one applies; it can never signal a stop, and a run
  // started here is not cut short through it.
  table.add(command("run_startup_migration", [](AppState& s) { return run_startup_migration(s); }));
  // Answered by the gate's own wait, not by the migration commands.
  table.add(command("wait_for_startup_ready", [](AppState& s) { return app::wait_for_startup_ready(s.startup_gate()); }));
  table.add(command("list_startup_migration_failures", [](AppState&) { return list_startup_migration_failures(); }));
  table.add(command("continue_startup_migration_after_failures",
                    [](AppState& s) { return continue_startup_migration_after_failures(s); }));
  table.add(command("count_skipped_startup_migration_sessions",
                    [](AppState&) { return count_skipped_startup_migration_sessions(); }));
  table.add(command("clear_skipped_startup_migration_sessions",
                    [](AppState& s) { return clear_skipped_startup_migration_sessions(s); }));
}

}  // namespace quaverlin::startup_migration
