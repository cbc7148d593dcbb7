/*
 * Checks small text conversions on fixed inputs: names made fit for e-mail addresses, files and
 * folders, bytes written as hex, header lists split into pieces, and parameter keys turned to
 * snake case. The cases pin down which characters survive and that replaced ones are not merged.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "text/file_names.hpp"
#include "text/header_lists.hpp"
#include "text/hex.hpp"
#include "text/param_keys.hpp"

namespace quaverlin::text {
namespace {

using Strings = std::vector<std::string>;

TEST(SignatureEmailLocalPart, KeepsAsciiAlphanumericsDashAndDot) {
  EXPECT_EQ(signature_email_local_part("Jane Doe"), "Jane-Doe");
  EXPECT_EQ(signature_email_local_part("a.b-c"), "a.b-c");
  // The two-byte é becomes one dash: replacement goes by character, not by byte.
  EXPECT_EQ(signature_email_local_part("José+x"), "Jos--x");
}

TEST(PushFileSafeChars, ReplacesTheTenReservedCharacters) {
  EXPECT_EQ(push_file_safe_chars("src/a:b?.txt"), "src_a_b_.txt");
  // The length is given because the text contains a zero byte, where a plain literal would end.
  // Seven reserved characters here and three above make the ten.
  EXPECT_EQ(push_file_safe_chars(std::string_view("\"*<>\\|\0x", 8)), "_______x");
  EXPECT_EQ(push_file_safe_chars("a b\tÜ"), "a b\tÜ");
}

TEST(ThemeFileName, KeepsLettersNumbersAndUnderscoreWithoutCollapsing) {
  // The space and the bracket after "Dark" give two dashes, not one.
  EXPECT_EQ(theme_file_name("One Dark (Pro)"), "One-Dark--Pro-.json");
  EXPECT_EQ(theme_file_name("Söl_arized²"), "Söl_arized².json");
}

TEST(ClaudeProjectDirName, ReplacesEachOtherCharacter) {
  EXPECT_EQ(claude_project_dir_name("C:\\Users\\dev\\my_app"), "C--Users-dev-my_app");
  EXPECT_EQ(claude_project_dir_name("/home/dev/my-app"), "-home-dev-my-app");
  EXPECT_EQ(claude_project_dir_name("/tmp/ü"), "-tmp--");
}

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  std::string out = "x";
  const std::array<std::uint8_t, 3> bytes = {0, 15, 160};
  // Appends and keeps what is there: 0, 15 and 160 become 00, 0f and a0 after the x.
  append_hex_bytes(out, bytes);
  EXPECT_EQ(out, "x000fa0");
  const std::array<std::uint8_t, 2> digest = {0xde, 0xad};
  EXPECT_EQ(hex_digest(digest), "dead");
}

TEST(SplitLists, TrimAndDropEmptyPieces) {
  EXPECT_EQ(split_scope_list("repo, read:org ,, gist"), (Strings{"repo", "read:org", "gist"}));
  EXPECT_EQ(split_comma_list("repo, read:org ,, gist"), (Strings{"repo", "read:org", "gist"}));
  // The scope list also splits at spaces, where the comma list keeps "a b" whole.
  EXPECT_EQ(split_scope_list("a b,c"), (Strings{"a", "b", "c"}));
  EXPECT_EQ(split_comma_list("a b,c"), (Strings{"a b", "c"}));
  // The no-break space is trimmed too, not just ASCII blanks.
  EXPECT_EQ(split_comma_list("\ta\u00a0, b\n"), (Strings{"a", "b"}));
  EXPECT_EQ(split_scope_list(""), Strings{});
  EXPECT_EQ(split_comma_list(" , "), Strings{});
}

TEST(CamelToSnakeCase, ConvertsEveryCapital) {
  // Each capital gets its own underscore except at the start, so "URL" becomes "u_r_l" and "Id"
  // becomes "id".
  const std::pair<const char*, const char*> cases[] = {
      {"sessionId", "session_id"}, {"prNumber", "pr_number"}, {"URL", "u_r_l"},
      {"Id", "id"},                {"already_snake", "already_snake"}, {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(camel_to_snake_case(input), expected) << input;
}

TEST(SnakeCaseParamKeys, ConvertsTopLevelKeysOnly) {
  json::Object nested{{"innerKey", 1}};
  json::Value params(json::Object{{"projectId", "p"}, {"options", nested}});
  json::Value expected(json::Object{{"project_id", "p"}, {"options", nested}});
  EXPECT_EQ(snake_case_param_keys(params), expected);
}

TEST(SnakeCaseParamKeys, LaterDuplicateWinsAtEarlierPosition) {
  // Both spellings become "project_id": the value 2 comes from the later one, the first place from
  // the earlier.
  json::Value params(json::Object{{"projectId", 1}, {"other", true}, {"project_id", 2}});
  json::Value converted = snake_case_param_keys(params);
  const json::Object& object = converted.as_object();
  ASSERT_EQ(object.size(), 2u);
  EXPECT_EQ(object.begin()->first, "project_id");
  EXPECT_EQ(object.begin()->second, json::Value(2));
}

TEST(SnakeCaseParamKeys, NonObjectsPassUnchanged) {
  // The string "aB" inside the array is a value, not a key, and keeps its capital.
  for (const json::Value& value : {json::Value(nullptr), json::Value(json::Array{json::Value("aB")}), json::Value(3)}) {
    EXPECT_EQ(snake_case_param_keys(value), value);
  }
}

}  // namespace
}  // namespace quaverlin::text
