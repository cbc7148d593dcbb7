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
        MergeCase{"CrLfLinesKeptNewLinesLf", "# c\r\n\r\nA=1\r\nB=1\r\n", {{"A", "2"}, {"B", "1"}},
                  "# c\r\n\r\nA=2\nB=1\r\n"},
        MergeCase{"UnchangedLinesKeptAsWritten", "export A='x' # a\n  B = \"say \\\"hi\\\"\" \nC=2\n",
                  {{"export A", "x"}, {"B", "say \"hi\""}, {"C", "3"}},
                  "export A='x' # a\n  B = \"say \\\"hi\\\"\" \nC=3\n"},
        MergeCase{"RepeatedKeyGivenAsReadKeepsItsLines", "A=1\nB=2\nA=3\n", {{"A", "1"}, {"B", "2"}, {"A", "3"}},
                  "A=1\nB=2\nA=3\n"},
        MergeCase{"ChangedMultiLineValueTakesAllItsLines", "K=\"a\nb\" # c\nL=1\n", {{"K", "z"}, {"L", "1"}},
                  "K=z # c\nL=1\n"},
        MergeCase{"DeletedMultiLineValueTakesAllItsLines", "K='a\nb=1\n'\nL=1\n", {{"L", "1"}}, "L=1\n"},
        MergeCase{"NewLineAfterALastLineWithoutOne", "A=1", {{"A", "1"}, {"B", "2"}}, "A=1\nB=2\n"},
        MergeCase{"AnUnclosedQuoteIsQuotedBeforeAQuoteWrittenBelow", "A=\"open\nB=1\n",
                  {{"A", "\"open"}, {"B", "say \"x\""}}, "A=\"\\\"open\"\nB=\"say \\\"x\\\"\"\n"},
        MergeCase{"NothingAtAll", "", {}, ""},
        MergeCase{"Quoting", "", {{"A", "a=b"}, {"B", "it's"}, {"C", "a\"b\\c"}, {"D", "a\tb"}},
                  "A=a=b\nB=\"it's\"\nC=\"a\\\"b\\\\c\"\nD=a\tb\n"}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

TEST(EnvFile, ReadsEntriesInLineOrder) {
  const std::string text =
      "# comment\nno equals\n=value\nKEY=\n  SP  =  v  \nA=a b # note\nB=a#b\nC= # note\nD='a # b' # n\n"
      "F=''\nE='it\nG=\"say \\\"hi\\\"\"\nH=\"a\\nb\"\nexport NAME=x\nA=again\r\n";
  const std::vector<EnvEntry> expected{{"KEY", ""},         {"SP", "v"},       {"A", "a b"},       {"B", "a#b"},
                                       {"C", "# note"},     {"D", "a # b"},    {"F", ""},          {"E", "'it"},
                                       {"G", "say \"hi\""}, {"H", "a\\nb"},    {"export NAME", "x"}, {"A", "again"}};
  EXPECT_EQ(parse_env_file(text), expected);
  for (const auto& entry : std::vector<EnvEntry>{{"K", "a b"}, {"K", "it's \"q\" \\"}, {"K", "plain"}, {"K", ""}}) {
    EXPECT_EQ(parse_env_file("K=" + quote_env_value(entry.value) + "\n"), std::vector<EnvEntry>{entry}) << entry.value;
  }
}

// Quoted values that dotenv readers take over several lines: a PEM key in
// double quotes, and the escapes and quotes of one-line values as they are.
const std::string kSecretsFile =
    "PRIVATE_KEY=\"-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEowIBAAKCAQEA+x/y=\n"
    "-----END RSA PRIVATE KEY-----\"\n"
    "GREETING=\"line1\\nline2\"\n"
    "PRICE='$5'\n"
    "API_URL=https://a\n";

TEST(EnvFile, ReadsAQuotedValueOverItsLines) {
  const std::vector<EnvEntry> expected{
      {"PRIVATE_KEY", "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA+x/y=\n-----END RSA PRIVATE KEY-----"},
      {"GREETING", "line1\\nline2"},
      {"PRICE", "$5"},
      {"API_URL", "https://a"}};
  EXPECT_EQ(parse_env_file(kSecretsFile), expected);
  EXPECT_EQ(parse_env_file("A='x\r\n  y = 1 \r\n' # c\r\nB=\"p \\\" q\nr\\\\\"\nC=\"open\n"),
            (std::vector<EnvEntry>{{"A", "x\n  y = 1 \n"}, {"B", "p \" q\nr\\"}, {"C", "\"open"}}));
}

// A save that changes nothing stores the very bytes it read, whatever their
// form.
TEST(EnvFile, SavingWhatWasReadKeepsEveryByte) {
  for (const std::string& text : {
           kSecretsFile,
           std::string("# c\r\nA=1\r\n\r\nexport B = 'x y' # note\nA=2\n=orphan\nno equals\n  C=\"q\\\\\"  "),
           std::string("K=\"unclosed\nL='also\nM=\"\"\nN='' #\n"),
           std::string("K=\"a\\\"\nb\" tail # c\nP=\"-----BEGIN-----\r\nAAAA==\r\n-----END-----\"\r\n"),
           std::string("\n\n"),
       }) {
    EXPECT_EQ(merge_env_file(text, parse_env_file(text)), text) << text;
  }
}

TEST(EnvFile, ChangingOneVariableChangesOnlyItsLine) {
  auto entries = parse_env_file(kSecretsFile);
  ASSERT_EQ(entries.size(), 4u);
  entries[3].value = "https://b";
  std::string expected = kSecretsFile;
  expected.replace(expected.find("https://a"), 9, "https://b");
  EXPECT_EQ(merge_env_file(kSecretsFile, entries), expected);
  entries[0].value = "-----BEGIN-----\nBBBB\n-----END-----";
  const auto stored = merge_env_file(kSecretsFile, entries);
  EXPECT_EQ(stored.substr(stored.find("GREETING")), expected.substr(expected.find("GREETING")));
  EXPECT_EQ(parse_env_file(stored), entries);
}

// A changed value is written so that it reads back as itself, here and in
// dotenv readers: "$" in single quotes, which nothing expands.
TEST(EnvFile, AChangedValueReadsBackAsWritten) {
  const std::vector<std::pair<std::string, std::string>> values{
      {"$5", "'$5'"},
      {"a$b c", "'a$b c'"},
      {"it's $x", "\"it's $x\""},
      {"$x\\", "\"$x\\\\\""},
      {"#x", "\"#x\""},
      {"a #b", "\"a #b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line1\\nline2", "line1\\nline2"},
      {"line1\nline2", "\"line1\nline2\""},
      {"-----BEGIN-----\nAA==\n-----END-----\n", "\"-----BEGIN-----\nAA==\n-----END-----\n\""},
      {"\n", "\"\n\""},
      {" lead", "\" lead\""},
      {"trail\t", "\"trail\t\""},
      {"a=b", "a=b"},
      {"`x`", "\"`x`\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"$a\n'b'", "\"$a\n'b'\""},
  };
  for (const auto& [value, written] : values) {
    EXPECT_EQ(quote_env_value(value), written) << value;
    const auto stored = merge_env_file("K=old # c\nNEXT=1\n", {{"K", value}, {"NEXT", "1"}});
    EXPECT_EQ(stored, "K=" + written + " # c\nNEXT=1\n") << value;
    EXPECT_EQ(parse_env_file(stored), (std::vector<EnvEntry>{{"K", value}, {"NEXT", "1"}})) << value;
  }
}

}  // namespace
}  // namespace quaverlin::projects
