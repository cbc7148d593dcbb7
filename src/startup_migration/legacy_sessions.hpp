#pragma once
// How many legacy sessions the start-up migration still has to take up:
// the tool's state file's pending entries and the sessions of the legacy
// tables of the database it does not list.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "error/app_error.hpp"

namespace quaverlin::startup_migration {

// The SQL condition, over the agent column `column` (NULL read as none), of
// a session the migration takes up at all: OpenCode sessions are left as
// they are, local ones and those known only from the sync backend's mirror
// alike. The count below and the migration tool's own selection both use
// it, so that the count says what the tool would take up.
inline std::string migrated_agent_condition(std::string_view column) {
  return "COALESCE(" + std::string(column) + ", '') <> 'opencode'";
}

// The pending entries of the state file in `home_dir` and the legacy
// sessions and mirror rows of the database it does not list.
Result<std::int64_t> count_legacy_sessions(const db::Pool& pool, const std::filesystem::path& home_dir);

// The database count alone.
Result<std::int64_t> count_legacy_session_rows(const db::Pool& pool);

}  // namespace quaverlin::startup_migration
