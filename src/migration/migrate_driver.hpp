#pragma once
// The migrate step over all sessions: the local targets from the state,
// then the sessions known only from the backend mirror, one at a time, each
// outcome recorded in the state and reported.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "db/pool.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"
#include "migration/args.hpp"
#include "migration/console.hpp"
#include "migration/session_migration.hpp"
#include "migration/state.hpp"

namespace quaverlin::migration {

struct MigrateSummary {
  std::uint64_t local_targets = 0;
  std::uint64_t mirror_only_targets = 0;
  std::map<std::string, std::uint64_t> results;
  // Sessions converted here of which something waits for the network.
  std::uint64_t waiting_for_network = 0;
};

// The state file's flag of a session of which something waits for the network.
inline constexpr std::string_view kWaitsForNetworkFlag = migration_state::kWaitsForNetworkFlag;

json::Value migrate_summary_json(const MigrateSummary& summary);

// USER, else USERNAME, else "quaverlin-migrate".
std::string migrated_by_name();

Result<MigrateSummary> run_migrate(const db::Pool& pool, MigrationState& state, const MigrateArgs& args,
                                   const MigrationEnv& env, const std::filesystem::path& home, Console console);

void record_mirror_only_result(MigrationState& state, const MirrorOnlyTarget& target, const std::string& status,
                               const std::optional<std::string>& note);

}  // namespace quaverlin::migration
