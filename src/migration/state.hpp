#pragma once
// Loading, saving and selecting from the migration state file.

#include <filesystem>
#include <string>

#include "error/app_error.hpp"
#include "migration/args.hpp"
#include "migration_state/state_records.hpp"

namespace quaverlin::migration {

using migration_state::MigrationState;
using migration_state::SessionState;

MigrationState new_migration_state();

// No file, or `restart`: a fresh state. Otherwise the file's state: every
// run carries on from where the last one left off.
Result<MigrationState> load_migration_state(const std::filesystem::path& path, bool restart);

// Writes the pretty text to the temporary path, then renames it onto `path`,
// holding the state file's lock meanwhile.
Result<void> save_migration_state(const MigrationState& state, const std::filesystem::path& path);

// `path` with its extension replaced by "json.tmp".
std::filesystem::path state_temporary_path(const std::filesystem::path& path);

// The shapes the migrate step converts.
bool is_migratable_shape(std::string_view shape);
bool is_state_entry_selected(const MigrateArgs& args, const std::string& id, const SessionState& entry);
bool keep_candidate_by_state(const MigrationState& state, const MigrateArgs& args, const std::string& id);

}  // namespace quaverlin::migration
