// The two rules of the issue commands that need no tracker: the list order
// named by its text, and when two update times are the same instant.

#include <gtest/gtest.h>

#include "issue_commands/issue_commands.hpp"

namespace quaverlin::issue_commands {
namespace {

using trackers::IssueSort;

TEST(IssueCommandRules, SortTextsAndUnknownOnes) {
  const std::vector<std::pair<std::optional<std::string>, IssueSort>> cases{
      {std::nullopt, IssueSort::updated_desc},          {std::string("updated_desc"), IssueSort::updated_desc},
      {std::string("updated_asc"), IssueSort::updated_asc}, {std::string("created_desc"), IssueSort::created_desc},
      {std::string("created_asc"), IssueSort::created_asc}, {std::string("CREATED_ASC"), IssueSort::updated_desc},
      {std::string("created-asc"), IssueSort::updated_desc}, {std::string(""), IssueSort::updated_desc},
  };
  for (const auto& [text, sort] : cases) EXPECT_EQ(sort_from_text(text), sort) << text.value_or("(none)");
}

TEST(IssueCommandRules, UpdateTimesCompareAsInstants) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases{
      {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00.000Z", true},
      {"2024-01-01T02:00:00+02:00", "2024-01-01T00:00:00Z", true},
      {"2024-01-01T00:00:00.001Z", "2024-01-01T00:00:00Z", false},
      {"2024-01-01T00:00:01Z", "2024-01-01T00:00:00Z", false},
      // Texts that are not times are equal only as written.
      {"1700000000", "1700000000", true},
      {"1700000000", "1700000001", false},
      {"", "2024-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_update_time(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace quaverlin::issue_commands
