/*
 * Edits TOML as text and compares the outcome byte for byte, so that comments, spacing and
 * unrelated keys are shown to survive. Each test parses a short text, sets a string or removes a
 * table, and looks at the text that results. Tables are addressed by a path of key parts, while
 * string_at takes the same path with the key added.
 */
#include "agent_configs/toml_text_edit.hpp"

#include <gtest/gtest.h>

namespace quaverlin::agent_configs {
namespace {

using Path = std::vector<std::string_view>;
const Path kTable{"apps", "quaverlin"};
const Path kMode{"apps", "quaverlin", "default_tools_approval_mode"};

// The multi-line string holds a line reading [apps.quaverlin], and args has a line starting with a
// bracket. An edit that merely scanned for header lines would take the first for the table and
// write the key into the string.
constexpr std::string_view kCommented = R"(# Codex settings, kept by hand
model = "gpt-5"   # the default model

[mcp_servers.quaverlin]
url = "http://127.0.0.1:45007/mcp"
bearer_token_env_var = "QUAVERLIN_MCP_TOKEN"

# Multi-line values must not look like headers
instructions = """
[apps.quaverlin]
not a header
"""
args = [
  "a",
  ["b"],
]

[profiles.fast]
model = 'o4-mini' # trailing comment
)";

// For valid texts only, as the result is dereferenced whatever the check says. The test for
// invalid TOML calls TomlTextEdit::parse itself.
TomlTextEdit parsed(std::string_view text) {
  auto edit = TomlTextEdit::parse(std::string(text));
  EXPECT_TRUE(edit.has_value()) << (edit ? "" : edit.error().text());
  return std::move(*edit);
}

TEST(TomlTextEdit, EnablingThenDisablingInACommentedFileGivesBackEveryLine) {
  auto edit = parsed(kCommented);
  ASSERT_TRUE(edit.set_string(kTable, "default_tools_approval_mode", "auto"));
  EXPECT_EQ(edit.string_at(kMode), "auto");
  EXPECT_TRUE(edit.text().starts_with(kCommented));
  // The blank line before the new header is part of the addition, and remove_table has to take it
  // back for the text to match again.
  EXPECT_EQ(edit.text().substr(kCommented.size()), "\n[apps.quaverlin]\ndefault_tools_approval_mode = \"auto\"\n");
  ASSERT_TRUE(*edit.remove_table(kTable));
  EXPECT_EQ(edit.text(), kCommented);
  // The star reads the bool inside the result: removing a table that is not there gives false and
  // is no error.
  EXPECT_FALSE(*edit.remove_table(kTable));
}

TEST(TomlTextEdit, AnExistingSectionGetsTheKeyReplacedOrAddedInPlace) {
  auto edit = parsed("[apps.quaverlin]\nother = 1\ndefault_tools_approval_mode = \"ask\" # old\n\n[z]\nk = 2\n");
  ASSERT_TRUE(edit.set_string(kTable, "default_tools_approval_mode", "auto"));
  // The line of the key is rewritten whole, so the comment behind the old value goes with it.
  EXPECT_EQ(edit.text(), "[apps.quaverlin]\nother = 1\ndefault_tools_approval_mode = \"auto\"\n\n[z]\nk = 2\n");

  auto added = parsed("[apps.quaverlin]\nother = 1\n\n# about z\n[z]\nk = 2\n");
  // The key belongs after the last key of its section, before the blank line; further down it
  // would come between "# about z" and the header it describes.
  ASSERT_TRUE(added.set_string(kTable, "default_tools_approval_mode", "auto"));
  EXPECT_EQ(added.text(),
            "[apps.quaverlin]\nother = 1\ndefault_tools_approval_mode = \"auto\"\n\n# about z\n[z]\nk = 2\n");
}

TEST(TomlTextEdit, RemovingTakesSubTablesAndDefiningKeysOfOtherSectionsButNothingElse) {
  auto edit = parsed(
      "[apps]\nquaverlin-dev = { default_tools_approval_mode = \"auto\" }\nkeep = true\n\n"
      "[apps.quaverlin]\nx = 1\n\n[apps.quaverlin.tools]\ny = 2\n\n# next\n[apps.other]\nz = 3\n");
  // Takes [apps.quaverlin] along with its tools sub-table. The second call finds no header for
  // quaverlin-dev and takes the key line inside [apps] instead.
  ASSERT_TRUE(*edit.remove_table(Path{"apps", "quaverlin"}));
  ASSERT_TRUE(*edit.remove_table(Path{"apps", "quaverlin-dev"}));
  EXPECT_EQ(edit.text(), "[apps]\nkeep = true\n\n# next\n[apps.other]\nz = 3\n");
}

// TOML does not let a later header extend an inline table, so adding [apps.quaverlin] would make
// the text invalid.
TEST(TomlTextEdit, ATableWrittenInlineIsRefusedAndLeftUnchanged) {
  const std::string text = "apps = { quaverlin = { default_tools_approval_mode = \"ask\" } }\n";
  auto edit = parsed(text);
  EXPECT_FALSE(edit.set_string(kTable, "default_tools_approval_mode", "auto").has_value());
  EXPECT_FALSE(edit.remove_table(kTable).has_value());
  EXPECT_EQ(edit.text(), text);
}

TEST(TomlTextEdit, InvalidTomlIsReportedWithItsPosition) {
  auto edit = TomlTextEdit::parse("a = \n");
  ASSERT_FALSE(edit.has_value());
  EXPECT_NE(edit.error().text().find("line 1"), std::string::npos);
}

TEST(TomlTextEdit, QuotedKeysAndEscapedValuesRoundTrip) {
  auto edit = parsed("");
  // The space and the dot force quotes in the header; a bare dot would split the name into two
  // keys.
  const Path table{"apps", "odd name.x"};
  ASSERT_TRUE(edit.set_string(table, "k", "a \"quoted\" \\ value\n"));
  EXPECT_EQ(edit.text(), "[apps.\"odd name.x\"]\nk = \"a \\\"quoted\\\" \\\\ value\\n\"\n");
  const Path key{"apps", "odd name.x", "k"};
  EXPECT_EQ(edit.string_at(key), "a \"quoted\" \\ value\n");
  ASSERT_TRUE(*edit.remove_table(table));
  EXPECT_EQ(edit.text(), "");
}

}  // namespace
}  // namespace quaverlin::agent_configs
