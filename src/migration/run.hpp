#pragma once
// One run of the migration tool: arguments, folders, banner, database, state
// file, one subcommand (or the start-up flow of scan and migrate reported as
// JSON Lines), the final save. Returns the process's exit status.

#include <optional>
#include <string>
#include <vector>

#include "migration/console.hpp"
#include "migration/migration_env.hpp"

namespace quaverlin::migration {

// `read_delta` reads checkpoints' workspace deltas; the data folder is the run's own.
// Builds the tool's runtime first (status 101 when it cannot).
int migrate_tool_main(const std::vector<std::string>& args, Console console, DeltaReader read_delta);

// The run itself, its sync-backend client on `io`.
int migrate_async_main(const std::vector<std::string>& args, Console console, DeltaReader read_delta,
                       boost::asio::io_context& io);

}  // namespace quaverlin::migration
