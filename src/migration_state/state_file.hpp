#pragma once
// The state file read as the application and the purge tool read it: as it
// stands, without the tool's version check.

#include <filesystem>
#include <optional>

#include "error/app_error.hpp"
#include "migration_state/state_records.hpp"

namespace quaverlin::migration_state {

// Nothing when there is no file at `path`; "Failed to read migration
// state: ..." or "Failed to parse migration state: ..." (internal errors)
// when it cannot be read. The flags come sorted, without repeats.
Result<std::optional<MigrationState>> read_state_file(const std::filesystem::path& path);

}  // namespace quaverlin::migration_state
