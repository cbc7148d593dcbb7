// The start-up migration commands' answers as the front end receives them.

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <limits>
#include <string>

#include "startup_migration/startup_migration_results.hpp"

namespace quaverlin::startup_migration {
namespace {

struct Golden {
  const char* name;
  std::string written;
  const char* expected;
};

// Failures and test lists show the case by its name.
void PrintTo(const Golden& c, std::ostream* os) { *os << c.name; }

class StartupMigrationResultsGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(StartupMigrationResultsGolden, WrittenExactly) { EXPECT_EQ(GetParam().written, GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupMigrationResultsGolden,
    ::testing::Values(
        Golden{"NothingToClear", write_startup_migration_clear_skipped_result({}), R"({"resetCount":0})"},
        Golden{"ClearedAtTheLimit",
               write_startup_migration_clear_skipped_result({std::numeric_limits<std::uint64_t>::max()}),
               R"({"resetCount":18446744073709551615})"},
        Golden{"Skipped", write_startup_migration_skip_result({3}), R"({"skippedCount":3})"},
        Golden{"PreflightWithSessionsLeft",
               write_startup_migration_preflight({StartupMigrationStatus::needs_auth, 5}),
               R"({"status":"needs_auth","legacy_session_count":5})"},
        Golden{"PreflightWithNothingLeft", write_startup_migration_preflight({}),
               R"({"status":"complete","legacy_session_count":0})"},
        Golden{"RunThatStartedTheTool", write_startup_migration_result({StartupMigrationStatus::complete, 12, true}),
               R"({"status":"complete","legacy_session_count":12,"pushed_refs":true})"},
        Golden{"RunWithoutTheTool", write_startup_migration_result({}),
               R"({"status":"complete","legacy_session_count":0,"pushed_refs":false})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin::startup_migration
