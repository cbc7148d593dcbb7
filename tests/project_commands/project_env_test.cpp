// The text rules of a project's env files: reading, quoting, and the merge
// that keeps comments and layout while making the file hold exactly the
// given variables.

#include <gtest/gtest.h>

#include "projects/project_env.hpp"

namespace quaverlin::projects {
namespace {

struct MergeCase {
  std::string name;
  std::string previous;
  std::vector<EnvEntry> entries;
  std::string stored;
};

class EnvMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(EnvMerge, StoresExactlyTheGivenVariables) {
  EXPECT_EQ(merge_env_file(GetParam().previous, GetParam().entries), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvMerge,
    ::testing::Values(
        MergeCase{"CommentsKeptAndDroppedKeysGone", "FOO=1\n# note\nBAR=2 # keep\n", {{"BAR", "x y"}, {"BAZ", ""}},
                  "# note\nBAR=\"x y\" # keep\nBAZ=\n"},
        MergeCase{"SpacesAroundTheKey", "  FOO = 1\n", {{"FOO", "2"}}, "FOO=2\n"},
        MergeCase{"GarbageAndBlankLinesKept", "garbage\n\nA=1\n", {{"A", "1"}}, "garbage\n\nA=1\n"},
        MergeCase{"DuplicateLinesCollapse", "FOO=1\nFOO=2\n", {{"FOO", "3"}}, "FOO=3\n"},
        MergeCase{"ExportIsPartOfTheKey", "export FOO=1\n", {{"FOO", "1"}}, "FOO=1\n"},
        MergeCase{"ExistingLineTakesTheLastValue", "FOO=old\n", {{"FOO", "a"}, {"FOO", "b"}}, "FOO=b\n"},
        MergeCase{"NewKeyAppendedOnceWithItsFirstValue", "", {{"NEW", "a"}, {"NEW", "b"}}, "NEW=a\n"},
        MergeCase{"QuotedHashIsNoComment", "KEY=\"a # b\" # c\n", {{"KEY", "z"}}, "KEY=z # c\n"},
        MergeCase{"HashWithoutSpaceIsNoComment", "KEY=a#b\n", {{"KEY", "z"}}, "KEY=z\n"},
        MergeCase{"UnclosedQuoteKeepsNoComment", "KEY='open # x\n", {{"KEY", "z"}}, "KEY=z\n"},
        MergeCase{"CrLfBecomesLf", "# c\r\n\r\nA=1\r\n", {{"A", "2"}}, "# c\n\nA=2\n"},
        MergeCase{"NothingAtAll", "", {}, ""},
        MergeCase{"Quoting", "", {{"A", "a=b"}, {"B", "it's"}, {"C", "a\"b\\c"}, {"D", "a\tb"}},
                  "A=a=b\nB=\"it's\"\nC=\"a\\\"b\\\\c\"\nD=a\tb\n"}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

TEST(EnvFile, ReadsEntriesInLineOrder) {
  const std::string text =
      "# comment\nno equals\n=value\nKEY=\n  SP  =  v  \nA=a b # note\nB=a#b\nC= # note\nD='a # b' # n\n"
      "E='it\nF=''\nG=\"say \\\"hi\\\"\"\nH=\"a\\nb\"\nexport NAME=x\nA=again\r\n";
  const std::vector<EnvEntry> expected{{"KEY", ""},         {"SP", "v"},       {"A", "a b"},       {"B", "a#b"},
                                       {"C", "# note"},     {"D", "a # b"},    {"E", "'it"},       {"F", ""},
                                       {"G", "say \"hi\""}, {"H", "a\\nb"},    {"export NAME", "x"}, {"A", "again"}};
  EXPECT_EQ(parse_env_file(text), expected);
  for (const auto& entry : std::vector<EnvEntry>{{"K", "a b"}, {"K", "it's \"q\" \\"}, {"K", "plain"}, {"K", ""}}) {
    EXPECT_EQ(parse_env_file("K=" + quote_env_value(entry.value) + "\n"), std::vector<EnvEntry>{entry}) << entry.value;
  }
}

}  // namespace
}  // namespace quaverlin::projects
