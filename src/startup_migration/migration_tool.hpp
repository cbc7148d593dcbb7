#pragma once
// The migration tool as the application drives it: found through
// QUAVERLIN_MIGRATE_BIN or beside the program, started with
// "--app-startup-json" and "--push" and the data folder in
// QUAVERLIN_DATA_DIR, its JSON Lines progress read from standard output
// event by event, its standard error collected for the failure message.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "platform/process_spec.hpp"
#include "startup_migration/startup_migration_event.hpp"

namespace quaverlin::startup_migration {

// Failed sessions by status text, in byte order of the status.
using FailureTally = std::map<std::string, std::uint64_t>;

// Counts a "session_finished" whose status is "failed", "deferred" or
// "not-implemented" ("deferred" not when the payload's mirrorOnly is true).
void tally_migration_failure(FailureTally& tally, const StartupMigrationEvent& event);

// One output line read as an event (after trimming); nothing for a blank
// line or one that is not the event record.
std::optional<StartupMigrationEvent> read_migration_event_line(std::string_view line);

// The tool's program file: QUAVERLIN_MIGRATE_BIN when it names a regular
// file, else the first of the known names in `program_dir`.
std::optional<std::filesystem::path> locate_migration_tool_in(const char* env_value,
                                                              const std::filesystem::path& program_dir);
// The same with the environment and the folder of the running program.
std::optional<std::filesystem::path> locate_migration_tool();

struct MigrationToolRun {
  platform::ExitStatus status;
  FailureTally tally;
  std::string stderr_text;  // the non-blank lines, joined by line feeds
};

// Starts the tool and waits for it; `on_event` sees each progress event, in
// order, while the tool runs. `stop` (shutdown) ends the tool's process
// group, so the run ends with it. Fails with "Failed to start migration
// utility: ..." or "Migration utility wait failed: ...".
Result<MigrationToolRun> run_migration_tool(const std::filesystem::path& tool, const std::filesystem::path& data_dir,
                                            const std::function<void(const StartupMigrationEvent&)>& on_event,
                                            std::stop_token stop = {});

// The failure a finished run stands for, if any: the standard error text
// (or the exit status) for a failed exit, "Some sessions could not be
// imported: ..." for counted failures.
std::optional<std::string> migration_run_failure(const MigrationToolRun& run);

}  // namespace quaverlin::startup_migration
