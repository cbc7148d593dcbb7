// The session commands' answers as the front end receives them: every key in
// order, camel or snake case as each record has it, absent values as null.

#include <gtest/gtest.h>

#include <ostream>

#include <cstdint>
#include <limits>
#include <string>

#include "domain/sessions/checkpoint_merge.hpp"
#include "domain/sessions/deletion_safety.hpp"

namespace quaverlin::domain::sessions {
namespace {

struct Golden {
  const char* name;
  std::string written;
  const char* expected;
};

// Failures and test lists show the case by its name.
void PrintTo(const Golden& c, std::ostream* os) { *os << c.name; }

class SessionResultsGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(SessionResultsGolden, WrittenExactly) { EXPECT_EQ(GetParam().written, GetParam().expected); }

DeletionSafetyCheck risky_deletion() {
  return {.has_uncommitted_changes = true,
          .uncommitted_file_count = 3,
          .is_merged = false,
          .branch_name = "quaverlin/fix-\"login\"",
          .base_branch = "main",
          .has_remote_branch = true,
          .has_open_pr = true,
          .pr_number = 42,
          .other_devices_attached = false,
          .is_protected_branch = true};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionResultsGolden,
    ::testing::Values(
        Golden{"DeletionOfASessionWithoutBranchHasAllTenKeys", write_deletion_safety_check({}),
               R"({"has_uncommitted_changes":false,"uncommitted_file_count":0,"is_merged":false,)"
               R"("branch_name":null,"base_branch":null,"has_remote_branch":false,"has_open_pr":false,)"
               R"("pr_number":null,"other_devices_attached":false,"is_protected_branch":false})"},
        Golden{"DeletionAtRisk", write_deletion_safety_check(risky_deletion()),
               R"({"has_uncommitted_changes":true,"uncommitted_file_count":3,"is_merged":false,)"
               R"("branch_name":"quaverlin/fix-\"login\"","base_branch":"main","has_remote_branch":true,)"
               R"("has_open_pr":true,"pr_number":42,"other_devices_attached":false,"is_protected_branch":true})"},
        Golden{"DeletionCountsAtTheirLimits",
               write_deletion_safety_check({.uncommitted_file_count = std::numeric_limits<std::uint64_t>::max(),
                                            .pr_number = std::numeric_limits<std::int64_t>::min()}),
               R"({"has_uncommitted_changes":false,"uncommitted_file_count":18446744073709551615,)"
               R"("is_merged":false,"branch_name":null,"base_branch":null,"has_remote_branch":false,)"
               R"("has_open_pr":false,"pr_number":-9223372036854775808,"other_devices_attached":false,)"
               R"("is_protected_branch":false})"},
        Golden{"MergeWithoutBaseOrPaths", write_prepare_session_merge_response({"s1", "abc1", std::nullopt, "def2"}),
               R"({"sessionId":"s1","sourceCheckpointId":"abc1","lcaCheckpointId":null,)"
               R"("targetCheckpointId":"def2","cleanPaths":[],"conflictPaths":[]})"},
        Golden{"MergeWithCleanAndConflictingPaths",
               write_prepare_session_merge_response(
                   {"s1", "abc1", "0000", "def2", {"README.md", "src/a b.rs"}, {"src/\u00e9t\u00e9.rs"}}),
               R"({"sessionId":"s1","sourceCheckpointId":"abc1","lcaCheckpointId":"0000",)"
               R"("targetCheckpointId":"def2","cleanPaths":["README.md","src/a b.rs"],)"
               "\"conflictPaths\":[\"src/\u00e9t\u00e9.rs\"]}"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin::domain::sessions
