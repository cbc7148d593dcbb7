// The checkpoint merge's answer as the front end receives it: every key in
// order, absent values as null, empty lists as [].

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "domain/sessions/checkpoint_merge.hpp"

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

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionResultsGolden,
    ::testing::Values(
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
