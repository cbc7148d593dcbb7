#include "agent_configs/json_text_edit.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "json/parse.hpp"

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

// OpenCode and Gemini CLI read their settings with comments (and OpenCode
// with trailing commas): those parse, strict JSON does not take them, and
// what is still not JSON with comments is refused.
TEST(JsonTextEdit, CommentsAndTrailingCommasParseOnlyAsJsonWithComments) {
  const std::string commented = "{\n  // mine\n  \"a\": [1, /* one */],\n  \"u\": \"http://x/*y*/\",\n}\n";
  EXPECT_FALSE(JsonTextEdit::parse(commented).has_value());
  auto edit = JsonTextEdit::parse(commented, JsonSyntax::with_comments);
  ASSERT_TRUE(edit) << edit.error().text();
  EXPECT_EQ(edit->value(), *json::parse(R"({"a": [1], "u": "http://x/*y*/"})"));
  for (const char* bad : {"{,}", "{\"a\": [1,,]}", "{\"a\": 1 /* open }", "{\"a\": 1} // x\n,"}) {
    EXPECT_FALSE(JsonTextEdit::parse(bad, JsonSyntax::with_comments).has_value()) << bad;
  }
  EXPECT_NE(JsonTextEdit::parse("{\n// x\n,}", JsonSyntax::with_comments).error().text().find("line 3"),
            std::string::npos);
}

// Edits of a file with comments splice its text as they do strict JSON's, and
// every comment stays where it was, a comment after a value on that value's
// line.
TEST(JsonTextEdit, EditsKeepTheCommentsWhereTheyWere) {
  struct Case {
    const char* name;
    std::string before;
    std::function<Result<bool>(JsonTextEdit&)> edit;
    std::string after;
  };
  const auto set = [](Path path, std::string_view key, json::Value value) {
    return [=](JsonTextEdit& edit) -> Result<bool> {
      if (auto done = edit.set(path, key, value); !done) return fail(done.error());
      return true;
    };
  };
  const auto remove = [](Path path, std::string_view key) {
    return [=](JsonTextEdit& edit) { return edit.remove(path, key); };
  };
  const auto add = [](Path path, std::string_view key, std::string_view item) {
    return [=](JsonTextEdit& edit) -> Result<bool> {
      if (auto done = edit.add_to_array(path, key, item); !done) return fail(done.error());
      return true;
    };
  };
  const Case cases[] = {
      {"added to an array after a comment", "{\"allow\": [\n  \"a\" // mine\n]}", add({}, "allow", "b"),
       "{\"allow\": [\n  \"a\", // mine\n  \"b\"\n]}"},
      {"added to an array holding only a comment", "{\"allow\": [/* none */]}", add({}, "allow", "b"),
       "{\"allow\": [/* none */\n  \"b\"\n]}"},
      {"appended after a trailing comma", "{\n  // mine\n  \"theme\": \"x\",\n}\n", set({"mcp"}, "q", 1),
       "{\n  // mine\n  \"theme\": \"x\",\n  \"mcp\": {\n    \"q\": 1\n  },\n}\n"},
      {"appended after a line comment", "{\n  \"model\": \"m\" // best\n}", set({}, "k", 1),
       "{\n  \"model\": \"m\", // best\n  \"k\": 1\n}"},
      {"appended after a comma and a comment", "{\r\n  \"a\": 1, /* x */ // y\r\n}", set({}, "k", 1),
       "{\r\n  \"a\": 1, /* x */ // y\r\n  \"k\": 1\r\n}"},
      {"appended after a comment of lines", "{\n  \"a\": 1 /* x\n  y */\n}", set({}, "k", 1),
       "{\n  \"a\": 1, /* x\n  y */\n  \"k\": 1\n}"},
      {"appended into an object holding only a comment", "{\n  \"mcp\": { // none yet\n  }\n}", set({"mcp"}, "q", 1),
       "{\n  \"mcp\": { // none yet\n    \"q\": 1\n  }\n}"},
      {"replaced between comments", "{\n  // q\n  \"q\": 1, // one\n  \"z\": 2\n}", set({}, "q", 3),
       "{\n  // q\n  \"q\": 3, // one\n  \"z\": 2\n}"},
      {"removed before a comment", "{\n  \"q\": 1, // ours\n  // about b\n  \"b\": 2\n}", remove({}, "q"),
       "{\n  // ours\n  // about b\n  \"b\": 2\n}"},
      {"removed last after a line comment", "{\n  \"a\": 1, // about a\n  \"q\": 2\n}", remove({}, "q"),
       "{\n  \"a\": 1 // about a\n}"},
      {"removed last on one line", "{\"a\": 1, // c\n \"q\": 2}", remove({}, "q"), "{\"a\": 1 // c\n}"},
      {"removed alone with its trailing comma", "{\n  \"mcp\": {\n    // servers\n    \"q\": {\"x\": 1},\n  }\n}",
       remove({"mcp"}, "q"), "{\n  \"mcp\": {\n    // servers\n  }\n}"},
  };
  for (const auto& c : cases) {
    auto edit = JsonTextEdit::parse(c.before, JsonSyntax::with_comments);
    ASSERT_TRUE(edit) << c.name << ": " << edit.error().text();
    auto done = c.edit(*edit);
    ASSERT_TRUE(done && *done) << c.name;
    EXPECT_EQ(edit->text(), c.after) << c.name;
  }
  // What is added with a comment after the last value goes again, leaving the text it found.
  const std::string original = "{\n  // mine\n  \"theme\": \"x\" // dark\n}\n";
  auto edit = JsonTextEdit::parse(original, JsonSyntax::with_comments);
  ASSERT_TRUE(edit);
  ASSERT_TRUE(edit->set(Path{"permission"}, "quaverlin_*", "allow"));
  ASSERT_TRUE(edit->add_to_array(Path{"permission"}, "list", "a"));
  ASSERT_TRUE(*edit->remove(Path{}, "permission"));
  EXPECT_EQ(edit->text(), original);
}

}  // namespace
}  // namespace quaverlin::agent_configs
