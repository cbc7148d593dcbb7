#include "agent_configs/json_text_edit.hpp"

#include <gtest/gtest.h>

namespace quaverlin::agent_configs {
namespace {

using Path = std::vector<std::string_view>;

JsonTextEdit parsed(std::string text) {
  auto edit = JsonTextEdit::parse(std::move(text));
  EXPECT_TRUE(edit.has_value());
  return std::move(*edit);
}

TEST(JsonTextEdit, RefusesTextThatIsNotAnObject) {
  EXPECT_FALSE(JsonTextEdit::parse("{\"a\": ").has_value());
  EXPECT_FALSE(JsonTextEdit::parse("[1, 2]").has_value());
  EXPECT_NE(JsonTextEdit::parse("{,}").error().text().find("line 1"), std::string::npos);
}

TEST(JsonTextEdit, NewMemberIsAppendedInTheNeighboursIndentationAndTheRestKeepsItsBytes) {
  auto edit = parsed("{\n    \"b\":   1.50,\n    \"a\": \"\\u00e9\"\n}\n");
  ASSERT_TRUE(edit.set(Path{}, "c", json::Object{{"x", true}}));
  EXPECT_EQ(edit.text(),
            "{\n    \"b\":   1.50,\n    \"a\": \"\\u00e9\",\n    \"c\": {\n        \"x\": true\n    }\n}\n");
}

TEST(JsonTextEdit, EmptyDocumentGrowsTheMissingObjectsInTwoSpaceLayout) {
  auto edit = parsed("{}");
  ASSERT_TRUE(edit.set(Path{"mcp"}, "quaverlin", json::Object{{"type", "remote"}, {"url", "U"}}));
  EXPECT_EQ(edit.text(),
            "{\n  \"mcp\": {\n    \"quaverlin\": {\n      \"type\": \"remote\",\n      \"url\": \"U\"\n    }\n  }\n}");
}

TEST(JsonTextEdit, ReplacedMemberKeepsItsPlaceAndANonObjectOnTheWayBecomesAnObjectInPlace) {
  auto edit = parsed("{\n  \"a\": 1,\n  \"mcp\": \"text\",\n  \"z\": [1,2]\n}");
  ASSERT_TRUE(edit.set(Path{"mcp"}, "k", 2));
  EXPECT_EQ(edit.text(), "{\n  \"a\": 1,\n  \"mcp\": {\n    \"k\": 2\n  },\n  \"z\": [1,2]\n}");
  ASSERT_TRUE(edit.set(Path{"mcp"}, "k", 3));
  EXPECT_EQ(edit.text(), "{\n  \"a\": 1,\n  \"mcp\": {\n    \"k\": 3\n  },\n  \"z\": [1,2]\n}");
}

TEST(JsonTextEdit, RemovingKeepsTheOrderOfTheOthersAndTheirBytes) {
  const std::string original = "{\n  \"mcp\": {\n    \"a\": 1,\n    \"quaverlin\": {\"x\": 1},\n    \"b\": 2,\n    \"c\": 3\n  }\n}";
  auto edit = parsed(original);
  ASSERT_TRUE(*edit.remove(Path{"mcp"}, "quaverlin"));
  EXPECT_EQ(edit.text(), "{\n  \"mcp\": {\n    \"a\": 1,\n    \"b\": 2,\n    \"c\": 3\n  }\n}");
  ASSERT_TRUE(*edit.remove(Path{"mcp"}, "c"));
  EXPECT_EQ(edit.text(), "{\n  \"mcp\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}");
  EXPECT_FALSE(*edit.remove(Path{"mcp"}, "nope"));
  EXPECT_FALSE(*edit.remove(Path{"absent"}, "a"));
}

TEST(JsonTextEdit, AddingThenRemovingAMemberGivesBackTheOriginalText) {
  const std::string original = "{\r\n\t\"theme\": \"dark\", \r\n\t\"n\": 1e3\r\n}\r\n";
  auto edit = parsed(original);
  ASSERT_TRUE(edit.set(Path{"permission"}, "quaverlin_*", "allow"));
  EXPECT_NE(edit.text().find("\r\n\t\"permission\": {\r\n\t\t\"quaverlin_*\": \"allow\"\r\n\t}\r\n}"), std::string::npos);
  ASSERT_TRUE(*edit.remove(Path{}, "permission"));
  EXPECT_EQ(edit.text(), original);
}

TEST(JsonTextEdit, SingleLineObjectsStayOnOneLine) {
  auto edit = parsed("{\"a\": {\"b\": 1}}");
  ASSERT_TRUE(edit.set(Path{"a"}, "c", "d"));
  EXPECT_EQ(edit.text(), "{\"a\": {\"b\": 1, \"c\": \"d\"}}");
  ASSERT_TRUE(*edit.remove(Path{"a"}, "b"));
  EXPECT_EQ(edit.text(), "{\"a\": {\"c\": \"d\"}}");
  ASSERT_TRUE(*edit.remove(Path{"a"}, "c"));
  EXPECT_EQ(edit.text(), "{\"a\": {}}");
}

TEST(JsonTextEdit, ArrayElementsAreAddedOnceAndRemovedWithTheirSeparators) {
  auto edit = parsed("{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\"\n    ],\n    \"deny\": []\n  }\n}");
  ASSERT_TRUE(edit.add_to_array(Path{"permissions"}, "allow", "mcp__quaverlin__*"));
  ASSERT_TRUE(edit.add_to_array(Path{"permissions"}, "allow", "mcp__quaverlin__*"));
  EXPECT_EQ(edit.text(),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\",\n      \"mcp__quaverlin__*\"\n    ],\n"
            "    \"deny\": []\n  }\n}");
  ASSERT_TRUE(*edit.remove_from_array(Path{"permissions"}, "allow", "mcp__quaverlin__*"));
  EXPECT_EQ(edit.text(), "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\"\n    ],\n    \"deny\": []\n  }\n}");
  ASSERT_TRUE(edit.add_to_array(Path{"permissions"}, "deny", "x"));
  EXPECT_EQ(edit.value().find("permissions")->find("deny")->as_array().size(), 1U);
  EXPECT_FALSE(*edit.remove_from_array(Path{"permissions"}, "allow", "absent"));
}

TEST(JsonTextEdit, StringsHoldingBracketsAndQuotesDoNotConfuseTheScanner) {
  auto edit = parsed(R"({"a": "}]\"{[", "b": ["x,]", {"c": "}"}], "d": null})");
  ASSERT_TRUE(edit.set(Path{}, "e", 1));
  ASSERT_TRUE(*edit.remove(Path{}, "b"));
  EXPECT_EQ(edit.text(), R"({"a": "}]\"{[", "d": null, "e": 1})");
}

}  // namespace
}  // namespace quaverlin::agent_configs
