#pragma once
// How many legacy sessions the start-up migration still has to take up:
// the tool's state file's pending entries and the sessions of the legacy
// tables of the database it does not list.

#include <cstdint>
#include <filesystem>

#include "db/pool.hpp"
#include "error/app_error.hpp"

namespace quaverlin::startup_migration {

// The pending entries of the state file in `home_dir` and the legacy
// sessions and mirror rows of the database it does not list.
Result<std::int64_t> count_legacy_sessions(const db::Pool& pool, const std::filesystem::path& home_dir);

// The database count alone.
Result<std::int64_t> count_legacy_session_rows(const db::Pool& pool);

}  // namespace quaverlin::startup_migration
