#pragma once
// The hidden "probe-keys" diagnostic: for sessions that were synced to the
// sync backend, whether the backend still holds wrapped content keys, and
// for which devices.

#include <filesystem>

#include "db/pool.hpp"
#include "error/app_error.hpp"
#include "migration/args.hpp"
#include "migration/console.hpp"
#include "migration/migration_env.hpp"

namespace quaverlin::migration {

Result<void> run_probe_keys(const db::Pool& pool, const MigrateArgs& args, const MigrationEnv& env, Console console);

}  // namespace quaverlin::migration
