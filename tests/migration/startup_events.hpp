#pragma once
// What a start-up run of the migration tool said, read as the application
// reads it.

#include <map>
#include <string>

#include "json/value.hpp"
#include "legacy_fixture.hpp"
#include "startup_migration/migration_tool.hpp"

namespace quaverlin::migration::testing {

// The "session_finished" payloads of a start-up run, by session id; every
// event counted in `tally` as the application counts failures.
std::map<std::string, json::Value> finished_sessions(const ToolRun& run, startup_migration::FailureTally& tally);

}  // namespace quaverlin::migration::testing
