/*
 * Writes a migration event as JSON text through its record description.
 */
#include "startup_migration/startup_migration_event.hpp"

namespace quaverlin::startup_migration {

std::string write_startup_migration_event(const StartupMigrationEvent& event) { return records::to_json(event); }

}  // namespace quaverlin::startup_migration
