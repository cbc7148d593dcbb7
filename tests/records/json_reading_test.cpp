// The reading rules of records and field values, each case read from a
// parsed value (kept and taken over) and straight from text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "example_records.hpp"
#include "json/parse.hpp"
#include "records/messages.hpp"

namespace quaverlin::records::testing {
namespace {

// One input with its outcome for run_cases. An empty `expected` means that the read must fail, and
// only then are the two messages compared; successful cases leave them empty. The messages differ
// because a parsed value has no position and sometimes knows more, such as the full length of an
// array.
template <class T>
struct Case {
  std::string name;
  std::string text;
  // When T is itself an optional, std::nullopt here still means failure, while an empty T means a
  // successful read of nothing.
  std::optional<T> expected;  // the value read, when the read succeeds
  std::string value_error;    // the message from a parsed value
  std::string text_error;     // the message from text, with its position
};

// Reads each text in three ways and holds all three to the same outcome: from a parsed value that
// is kept, from a copy that is given away, and from the text directly. A failing ASSERT returns
// from this helper only, so the remaining cases of that call are passed over while the calling
// test goes on.
template <class T>
void run_cases(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    // Names the case in each failure reported below, which would otherwise show only a line of
    // this shared loop.
    SCOPED_TRACE(c.name + ": " + c.text);
    // The text must be valid JSON, or the case stops here; malformed texts therefore have a test
    // of their own with its own loop.
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error().to_string();

    auto kept = from_value<T>(*parsed);
    // The move below may empty its argument, so it gets a copy and the parsed value stays intact.
    json::Value copy = *parsed;
    auto taken = from_value<T>(std::move(copy));
    auto text = from_json<T>(c.text);
    if (c.expected) {
      ASSERT_TRUE(kept) << kept.error().to_string();
      ASSERT_TRUE(taken) << taken.error().to_string();
      ASSERT_TRUE(text) << text.error().to_string();
      EXPECT_EQ(*kept, *c.expected);
      EXPECT_EQ(*taken, *c.expected);
      EXPECT_EQ(*text, *c.expected);
      continue;
    }
    ASSERT_FALSE(kept);
    ASSERT_FALSE(taken);
    ASSERT_FALSE(text);
    EXPECT_EQ(kept.error().message, c.value_error);
    // Checked apart from the message to prove that no position was made up. For the value taken
    // over, comparing to_string() covers both at once, since a position would lengthen the text.
    EXPECT_FALSE(kept.error().position.has_value());
    EXPECT_EQ(taken.error().to_string(), c.value_error);
    EXPECT_EQ(text.error().to_string(), c.text_error);
  }
}


const Request kPsc{"p", "s", "c"};

// A missing field is noticed only once the object closes, so its column is that of the closing
// brace, 24 for `{"agent_config_id": "c"}`. A faulty entry is reported as soon as it is met and so
// wins. For an array that is too long, the parsed value can name the length 4, whereas the text
// reader stops at the start of the fourth element, column 17, and reports trailing characters.
TEST(RecordReading, RequestRecordFollowsTheObjectAndArrayRules) {
  run_cases<Request>({
      {"keys in any order", R"({"short_sid": "s", "agent_config_id": "c", "project_id": "p"})", kPsc, "", ""},
      {"unknown key skipped whatever it holds",
       R"({"project_id": "p", "short_sid": "s", "agent_config_id": "c", "zzz": [1, {"q": null}]})", kPsc, "",
       ""},
      {"key in another case is unknown", R"({"Project_id": "p", "short_sid": "s", "agent_config_id": "c"})",
       std::nullopt, "missing field `project_id`", "missing field `project_id` at line 1 column 61"},
      {"first missing field in declaration order", R"({"agent_config_id": "c"})", std::nullopt,
       "missing field `project_id`", "missing field `project_id` at line 1 column 24"},
      {"empty object", "{}", std::nullopt, "missing field `project_id`",
       "missing field `project_id` at line 1 column 2"},
      {"null for a required string", R"({"project_id": null, "short_sid": "s", "agent_config_id": "c"})",
       std::nullopt, "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 19"},
      {"first faulty entry wins over a later one and over missing fields",
       R"({"short_sid": 1, "project_id": 2})", std::nullopt, "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string at line 1 column 15"},
      {"array form", R"(["p", "s", "c"])", kPsc, "", ""},
      {"array too short", R"(["p"])", std::nullopt,
       "invalid length 1, expected struct OpenSubstrateSessionRequest with 3 elements",
       "invalid length 1, expected struct OpenSubstrateSessionRequest with 3 elements at line 1 column 5"},
      {"empty array", "[]", std::nullopt,
       "invalid length 0, expected struct OpenSubstrateSessionRequest with 3 elements",
       "invalid length 0, expected struct OpenSubstrateSessionRequest with 3 elements at line 1 column 2"},
      {"array too long", R"(["p", "s", "c", "x"])", std::nullopt,
       "invalid length 4, expected fewer elements in array", "trailing characters at line 1 column 17"},
      {"a string for the record", R"("p")", std::nullopt,
       "invalid type: string \"p\", expected struct OpenSubstrateSessionRequest",
       "invalid type: string \"p\", expected struct OpenSubstrateSessionRequest at line 1 column 3"},
      {"null for the record", "null", std::nullopt,
       "invalid type: null, expected struct OpenSubstrateSessionRequest",
       "invalid type: null, expected struct OpenSubstrateSessionRequest at line 1 column 4"},
      {"a number for the record", "5", std::nullopt,
       "invalid type: integer `5`, expected struct OpenSubstrateSessionRequest",
       "invalid type: integer `5`, expected struct OpenSubstrateSessionRequest at line 1 column 1"},
  });
}

// An object may omit both `b` and `c`, but an array may end early only where the remaining fields
// are defaulted. In `["x"]` element 1 is missing and b takes its default; element 2 is missing and
// c has none, so the length is reported as 2 although the array holds one element.
TEST(RecordReading, PresenceRulesOfDefaultedAndOptionalFields) {
  run_cases<Mixed>({
      {"absent defaulted and optional fields", R"({"a": "x"})", Mixed{"x", 7, std::nullopt}, "", ""},
      {"optional given null", R"({"a": "x", "c": null})", Mixed{"x", 7, std::nullopt}, "", ""},
      {"optional given a value", R"({"a": "x", "c": "y", "b": 1})", Mixed{"x", 1, "y"}, "", ""},
      {"optional given the wrong kind", R"({"a": "x", "c": 5})", std::nullopt,
       "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {"defaulted field refuses null", R"({"a": "x", "b": null})", std::nullopt,
       "invalid type: null, expected u32", "invalid type: null, expected u32 at line 1 column 20"},
      {"array form with every element", R"(["x", 3, "y"])", Mixed{"x", 3, "y"}, "", ""},
      {"array form with null for the optional", R"(["x", 3, null])", Mixed{"x", 3, std::nullopt}, "", ""},
      {"array form passes over the defaulted field and stops at the optional one", R"(["x"])", std::nullopt,
       "invalid length 2, expected struct Mixed with 3 elements",
       "invalid length 2, expected struct Mixed with 3 elements at line 1 column 5"},
  });
  // A record of one field says "1 element", without the plural used elsewhere.
  run_cases<Single>({
      {"one field", R"([])", std::nullopt, "invalid length 0, expected struct Single with 1 element",
       "invalid length 0, expected struct Single with 1 element at line 1 column 2"},
  });
}

// Duplicates are counted per field and not per spelling, so `bold` and `isBold` clash in either
// order and the message names the field. The error comes at the second key, before its value is
// looked at: column 23 is the closing quote of `"isBold"`. In `["Menlo", 9]` the missing `note`
// ends the read at length 2.
TEST(RecordReading, DefaultsComeFromTheRecordOrItsDefaultFunction) {
  FontConfig defaults;
  defaults.font_size = 14;  // the field's default function, not the member initializer
  run_cases<FontConfig>({
      {"empty object", "{}", defaults, "", ""},
      {"array stops at the optional field without default", R"(["Menlo", 9])", std::nullopt,
       "invalid length 2, expected struct FontConfig with 5 elements",
       "invalid length 2, expected struct FontConfig with 5 elements at line 1 column 12"},
      {"array with every field", R"(["Menlo", 9, null, ["a"], true])", FontConfig{"Menlo", 9, std::nullopt, {"a"}, true},
       "", ""},
      {"alias key", R"({"isBold": true})", FontConfig{"", 14, std::nullopt, {}, true}, "", ""},
      {"key and alias both given", R"({"bold": true, "isBold": false})", std::nullopt, "duplicate field `bold`",
       "duplicate field `bold` at line 1 column 23"},
      {"alias given first, then the key, even after null", R"({"isBold": false, "bold": null})", std::nullopt,
       "duplicate field `bold`", "duplicate field `bold` at line 1 column 24"},
      {"defaulted list refuses null", R"({"tags": null})", std::nullopt, "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence at line 1 column 13"},
  });
}

// With a default for each field no length is too short. Null still counts as given: `[9, [],
// null]` empties the flag, while `[9]` leaves it at true.
TEST(RecordReading, ArrayOfARecordWithEveryFieldDefaulted) {
  run_cases<AllDefaulted>({
      {"empty array", "[]", AllDefaulted{}, "", ""},
      {"first field", "[9]", AllDefaulted{9, {}, true}, "", ""},
      {"defaulted optional given null", "[9, [], null]", AllDefaulted{9, {}, std::nullopt}, "", ""},
      {"empty object keeps the optional's own default", "{}", AllDefaulted{}, "", ""},
  });
}

// Text is read entry by entry and so can see a key twice; column 32 is the closing quote of the
// second `"project_id"`.
TEST(RecordReading, RepeatedKeyInTextIsADuplicateField) {
  auto r = from_json<Request>(R"({"project_id": "p", "project_id": "q", "short_sid": "s", "agent_config_id": "c"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "duplicate field `project_id` at line 1 column 32");
  // A repeated key that closes the object: the reader has taken the '}'.
  for (auto [text, message] : {std::pair{R"({"font":"a","bold":true,"bold"})", "line 1 column 31"},
                               std::pair{"{\"bold\":true,\"bold\" \n }", "line 2 column 2"},
                               std::pair{"{\"bold\":true,\"bold\" ]", "line 1 column 20"}}) {
    // In all three texts the repeated key also lacks its colon, and the duplicate is still the
    // error reported. Only the position varies: a closing brace is counted, at column 31 or on the
    // second line, while the `]` at column 21 is not, which leaves column 20.
    auto closing = from_json<FontConfig>(text);
    ASSERT_FALSE(closing) << text;
    EXPECT_EQ(closing.error().to_string(), std::string("duplicate field `bold` at ") + message) << text;
  }
  // A parsed value keeps one entry per key: the later value at the earlier place.
  auto v = json::parse(R"({"project_id": "p", "project_id": "q", "short_sid": "s", "agent_config_id": "c"})");
  ASSERT_TRUE(v);
  // The repetition is gone by the time the record is read, so this succeeds where the text form
  // fails.
  EXPECT_EQ(from_value<Request>(*v)->project_id, "q");
}

// Syntax errors win over missing fields: the trailing comma is reported although two fields are
// absent. The value of an unknown key is still checked while it is skipped, hence the error inside
// `zzz`. Text after a complete record is refused too, at the column of the stray character.
TEST(RecordReading, MalformedTextFailsWithTheReadersText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"project_id": "p",})", "trailing comma at line 1 column 20"},
      {R"({"project_id" "p"})", "expected `:` at line 1 column 15"},
      {R"(["p", "s", "c"] x)", "trailing characters at line 1 column 17"},
      {R"({"project_id": "p", "short_sid": "s", "agent_config_id": "c")", "EOF while parsing an object at line 1 column 60"},
      {R"({"zzz": [1, }, "project_id": "p"})", "expected value at line 1 column 13"},
  };
  for (const auto& [text, message] : cases) {
    auto r = from_json<Request>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), message) << text;
  }
}

// "invalid value" marks an integer outside the range, "invalid type" anything that is not written
// as an integer. `80.0` and `1e3` count as floating point even though they are whole, and the
// latter is shown as `1000.0`.
TEST(FieldValueReading, IntegersAcceptOnlyIntegersInRange) {
  run_cases<std::uint16_t>({
      {"largest", "65535", 65535, "", ""},
      {"too large", "65536", std::nullopt, "invalid value: integer `65536`, expected u16",
       "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"negative", "-1", std::nullopt, "invalid value: integer `-1`, expected u16",
       "invalid value: integer `-1`, expected u16 at line 1 column 2"},
      {"whole float", "80.0", std::nullopt, "invalid type: floating point `80.0`, expected u16",
       "invalid type: floating point `80.0`, expected u16 at line 1 column 4"},
      {"exponent", "1e3", std::nullopt, "invalid type: floating point `1000.0`, expected u16",
       "invalid type: floating point `1000.0`, expected u16 at line 1 column 3"},
      {"digits in a string", R"("80")", std::nullopt, "invalid type: string \"80\", expected u16",
       "invalid type: string \"80\", expected u16 at line 1 column 4"},
  });
  // The last case is one above the largest value. It is quoted with its own digits and not as a
  // wrapped negative number.
  run_cases<std::int64_t>({
      {"largest", "9223372036854775807", INT64_MAX, "", ""},
      {"smallest", "-9223372036854775808", INT64_MIN, "", ""},
      {"too large", "9223372036854775808", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
  });
  // One below the smallest 32-bit value, though well within 64 bits, so the check has to use the
  // width of the field.
  run_cases<std::int32_t>({
      {"too small", "-2147483649", std::nullopt, "invalid value: integer `-2147483649`, expected i32",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
  });
  run_cases<std::uint8_t>({
      {"byte", "255", 255, "", ""},
      {"not a byte", "256", std::nullopt, "invalid value: integer `256`, expected u8",
       "invalid value: integer `256`, expected u8 at line 1 column 3"},
  });
}

// The column shows when a value is refused. A scalar is read to its end first, so `"1.5"` fails at
// column 5; an array or object at the top is refused before its opening bracket is taken, at
// column 0.
TEST(FieldValueReading, NoConversionBetweenKinds) {
  run_cases<std::string>({
      {"empty string", R"("")", std::string(), "", ""},
      {"number", "5", std::nullopt, "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"list", R"(["a"])", std::nullopt, "invalid type: sequence, expected a string",
       "invalid type: sequence, expected a string at line 1 column 0"},
  });
  run_cases<bool>({
      {"true", "true", true, "", ""},
      {"the word true", R"("true")", std::nullopt, "invalid type: string \"true\", expected a boolean",
       "invalid type: string \"true\", expected a boolean at line 1 column 6"},
      {"one", "1", std::nullopt, "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean at line 1 column 1"},
  });
  // The one widening allowed: an integer is accepted for a double, with either sign, but digits
  // inside a string are not.
  run_cases<double>({
      {"integer", "5", 5.0, "", ""},
      {"negative integer", "-5", -5.0, "", ""},
      {"float", "1.5", 1.5, "", ""},
      {"string", R"("1.5")", std::nullopt, "invalid type: string \"1.5\", expected f64",
       "invalid type: string \"1.5\", expected f64 at line 1 column 5"},
  });
  // One bad element fails the whole list, with the position of that element. A single value is not
  // wrapped into a list here; only a custom rule such as the one for `args` does that.
  run_cases<std::vector<std::string>>({
      {"list", R"(["a", "b"])", std::vector<std::string>{"a", "b"}, "", ""},
      {"a bad element", R"(["a", 2])", std::nullopt, "invalid type: integer `2`, expected a string",
       "invalid type: integer `2`, expected a string at line 1 column 7"},
      {"a single value is not a list", R"("a")", std::nullopt, "invalid type: string \"a\", expected a sequence",
       "invalid type: string \"a\", expected a sequence at line 1 column 3"},
      {"an object", "{}", std::nullopt, "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence at line 1 column 0"},
  });
  using StringMap = std::map<std::string, std::string>;
  // The empty string is a valid key and is kept like the others.
  run_cases<StringMap>({
      {"map", R"({"A": "1", "": "2"})", StringMap{{"A", "1"}, {"", "2"}}, "", ""},
      {"a bad value", R"({"A": "1", "B": 2})", std::nullopt, "invalid type: integer `2`, expected a string",
       "invalid type: integer `2`, expected a string at line 1 column 17"},
      {"an array", "[]", std::nullopt, "invalid type: sequence, expected a map",
       "invalid type: sequence, expected a map at line 1 column 0"},
  });
  // For a wrong kind the message names the inner type, "a string", and does not mention that null
  // would do.
  run_cases<std::optional<std::string>>({
      {"null", "null", std::optional<std::string>(), "", ""},
      {"wrong kind", "5", std::nullopt, "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 1"},
  });
}

// A unit variant may be written as its name or as an object whose single entry holds null. The
// number of entries is checked on both sides: `{}` fails just after its brace, at column 1, and a
// second entry fails at the end of its key, column 22. Other content is refused as "expected
// unit".
TEST(FieldValueReading, EnumerationsByNameOrSingleEntryObject) {
  run_cases<DotZorvPolicy>({
      {"name", R"("ours")", DotZorvPolicy::ours, "", ""},
      {"object with null content", R"({"fresh": null})", DotZorvPolicy::fresh, "", ""},
      {"wrong case", R"("Ours")", std::nullopt, "unknown variant `Ours`, expected one of `ours`, `theirs`, `fresh`",
       "unknown variant `Ours`, expected one of `ours`, `theirs`, `fresh` at line 1 column 6"},
      {"content for a unit variant", R"({"ours": 1})", std::nullopt, "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit at line 1 column 10"},
      {"empty object", "{}", std::nullopt, "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key at line 1 column 1"},
      {"two entries", R"({"ours": null, "fresh": null})", std::nullopt,
       "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key at line 1 column 22"},
      {"number", "3", std::nullopt, "invalid type: integer `3`, expected string or map",
       "invalid type: integer `3`, expected string or map at line 1 column 1"},
  });
  EXPECT_EQ(enum_name(DotZorvPolicy::theirs), "theirs");
  EXPECT_EQ(enum_from_name<DotZorvPolicy>("fresh"), DotZorvPolicy::fresh);
  // Names match by exact case, and an unknown one gives an empty optional instead of an error.
  EXPECT_EQ(enum_from_name<DotZorvPolicy>("Fresh"), std::nullopt);
}

// The wording depends on the number of names: none, one, or two joined by "or". Longer lists use
// "one of", as the three-name enumeration above shows.
TEST(FieldValueReading, VariantListsOfEveryLength) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
}

// Numbers keep their kind and nested values their place, so the result equals what json::parse
// gives for the same text.
TEST(FieldValueReading, AnyValueIsKeptUnchanged) {
  const std::string text = R"({"z": 1, "a": [null, -2, 1.5, "s", {"k": true}]})";
  auto expected = json::parse(text);
  ASSERT_TRUE(expected);
  run_cases<json::Value>({{"nested", text, *expected, "", ""}, {"null", "null", json::Value(), "", ""}});
  // The optional takes null for itself: the result is an empty optional and not one holding a null
  // value.
  run_cases<std::optional<json::Value>>({{"null is absent", "null", std::optional<json::Value>(), "", ""}});
}

// The field's own word appears in place of a fixed-width name; column 11 is the last digit of
// `-1`.
TEST(FieldValueReading, WordOfASizeField) {
  auto r = from_json<Everything>(R"({"size": -1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid value: integer `-1`, expected usize at line 1 column 11");
}

// std::move selects the form that may take strings out of its argument, so `v` is not looked at
// again afterwards. The test checks that the long text arrives whole.
TEST(FieldValueReading, TakingOverMovesTextsOutOfTheValue) {
  json::Value v = json::Object{{"project_id", std::string(100, 'p')}, {"short_sid", "s"}, {"agent_config_id", "c"}};
  auto r = from_value<Request>(std::move(v));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->project_id, std::string(100, 'p'));
  // The kept form leaves its value as it was.
  json::Value kept = json::Object{{"project_id", "p"}, {"short_sid", "s"}, {"agent_config_id", "c"}};
  // Taken before the read, so that the comparison would show a change made by it.
  json::Value before = kept;
  ASSERT_TRUE(from_value<Request>(kept));
  EXPECT_EQ(kept, before);
}

}  // namespace
}  // namespace quaverlin::records::testing

namespace quaverlin::records::testing {
namespace {

using Range = std::pair<std::uint32_t, std::uint32_t>;

// A pair has no defaults, so both elements must be present. As with records, a parsed value
// reports the full length of an array that is too long, while text stops at the start of the
// surplus element, column 8 in `[1, 2, 3]`.
TEST(FieldValueReading, PairsAreTwoElementArrays) {
  run_cases<Range>({
      {"pair", "[1, 2]", Range{1, 2}, "", ""},
      {"too short", "[1]", std::nullopt, "invalid length 1, expected a tuple of size 2",
       "invalid length 1, expected a tuple of size 2 at line 1 column 3"},
      {"too long", "[1, 2, 3]", std::nullopt, "invalid length 3, expected fewer elements in array",
       "trailing characters at line 1 column 8"},
      {"not an array", R"({"a": 1})", std::nullopt, "invalid type: map, expected a tuple of size 2",
       "invalid type: map, expected a tuple of size 2 at line 1 column 0"},
      {"bad element", "[1, -2]", std::nullopt, "invalid value: integer `-2`, expected u32",
       "invalid value: integer `-2`, expected u32 at line 1 column 6"},
  });
  EXPECT_EQ(to_json(Range{3, 4}), "[3,4]");
  EXPECT_EQ(*from_yaml<Range>("[5, 6]"), (Range{5, 6}));
  // YAML combines the two: it gives the length, as a parsed value does, along with a position,
  // that of the surplus `3`.
  auto long_yaml = from_yaml<Range>("- 1\n- 2\n- 3\n");
  ASSERT_FALSE(long_yaml);
  EXPECT_EQ(long_yaml.error().to_string(), "invalid length 3, expected fewer elements in array at line 3 column 3");
  // When an element is missing there is none to point at, and the position is the start of the
  // sequence.
  auto short_yaml = from_yaml<Range>("- 1\n");
  ASSERT_FALSE(short_yaml);
  EXPECT_EQ(short_yaml.error().to_string(), "invalid length 1, expected a tuple of size 2 at line 1 column 1");
}

// A clearable field of an update record: absent leaves the stored value,
// null clears it.
struct Update {
  // The outer optional records whether the key was present, the inner one whether it held null or
  // a text. With a single optional both would read as empty.
  std::optional<std::optional<std::string>> label;
  friend bool operator==(const Update&, const Update&) = default;
};

constexpr auto describe(tag<Update>) { return record<Update>("Update", field("label", &Update::label)); }

// `Label()` is empty on the outside, for an absent key; wrapping an empty inner optional makes the
// outer one set, for null. The two compare unequal, so the cases would catch a reader that merges
// them.
TEST(FieldValueReading, NullIsKeptApartFromAbsenceInADoubleOptional) {
  using Label = std::optional<std::optional<std::string>>;
  run_cases<Update>({
      {"absent", "{}", Update{Label()}, "", ""},
      {"null", R"({"label": null})", Update{Label(std::optional<std::string>())}, "", ""},
      {"value", R"({"label": "x"})", Update{Label(std::optional<std::string>("x"))}, "", ""},
  });
  // `~` is YAML's short form of null and must set the outer optional just as the JSON word does.
  EXPECT_EQ(*from_yaml<Update>("label: ~"), Update{Label(std::optional<std::string>())});
  EXPECT_EQ(to_json(Update{Label(std::optional<std::string>("x"))}), R"({"label":"x"})");
}

}  // namespace
}  // namespace quaverlin::records::testing
