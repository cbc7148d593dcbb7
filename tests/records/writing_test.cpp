// Writing records as JSON and YAML, and reading every written form back.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "example_records.hpp"
#include "json/write.hpp"
#include "records/json_text.hpp"

namespace quaverlin::records::testing {
namespace {

// Texts that a plain YAML scalar would read back as something else.
const std::vector<std::string> kAwkwardTexts = {
    "",       "true",   "False",   "123",      "-7",    "1.5",      "1e3",       "0x1F",    "0123",
    "1_000",  "1.2.3",  "~",       "null",     "NULL",  "yes",      "off",       " lead",   "trail ",
    "a: b",   "a:",     "#x",      "a #b",     "- x",   "-",        "? q",       "[x]",     "{y}",
    "*a",     "&b",     "!c",      "%d",       "@e",    "`f",       "|g",        ">h",      "'quote'd",
    "\"dq\"", "line\nbreak",       "tab\there", "cr\rx", std::string("nul\0x", 5), "héllo", "\xe2\x80\xa8ls",
    "\xc2\x85nel",      "\x7f",    ".inf",     ".nan",  "a,b",      "plain text", "back\\slash",
};

// Builds a record that leaves little room for a lossy writer: unsigned fields at their maximum,
// signed ones at their minimum, empty and boolean-looking texts, and nested empty containers. The
// round-trip tests compare against it, so a field left at its default here could be dropped
// unnoticed.
Everything sample() {
  Everything e;
  e.text = "hello: world";
  e.flag = true;
  e.u8 = 255;
  e.u16 = 65535;
  e.u32 = 4294967295u;
  e.u64 = 18446744073709551615ull;
  e.size = 42;
  // Written as a subtraction because 2147483648 does not fit an int, so negating it would not give
  // an int constant; the 64-bit minimum below has the same form for the same reason.
  e.i32 = -2147483647 - 1;
  e.i64 = -9223372036854775807ll - 1;
  // 0.1 has no exact binary form, so it reads back equal only if enough digits are written.
  e.f64 = 0.1;
  e.list = {"a", "", "true"};
  e.map = {{"x", 1}, {"", 2}};
  // z goes in before a, so insertion order and alphabetical order differ.
  e.ordered.insert_or_assign("z", "last");
  e.ordered.insert_or_assign("a", "first");
  e.font = FontConfig{"Menlo", 9, "n", {"t"}, true};
  e.policy = DotZorvPolicy::fresh;
  e.any = json::Object{{"k", json::Array{1, -2, 2.5, "s", nullptr, json::Object{}, json::Array{}}}};
  e.maybe = -1;
  return e;
}

TEST(RecordWriting, KeysInDeclarationOrderWithTheirSkipRules) {
  // The three missing keys are skipped because they are empty or false. The 12 comes from the
  // struct's own initializer; a text without font_size reads as 14, so a default-constructed
  // FontConfig and one read from empty input differ.
  EXPECT_EQ(to_json(FontConfig{}), R"({"font":"","font_size":12})");
  EXPECT_EQ(to_json(FontConfig{"M", 1, "n", {"a"}, true}),
            R"({"font":"M","font_size":1,"note":"n","tags":["a"],"bold":true})");
  // An absent optional without a skip rule is written as null, unlike FontConfig's note, which
  // vanishes.
  EXPECT_EQ(to_json(Mixed{"x", 1, std::nullopt}), R"({"a":"x","b":1,"c":null})");
  EXPECT_EQ(to_json_pretty(Mixed{"x", 1, "y"}), "{\n  \"a\": \"x\",\n  \"b\": 1,\n  \"c\": \"y\"\n}");
  EXPECT_EQ(to_value(DotZorvPolicy::theirs), json::Value("theirs"));
}

struct Token {
  std::string name;
  std::string secret;
  std::uint32_t uses = 0;
  friend bool operator==(const Token&, const Token&) = default;
};

// Field table of Token. A field that may be left out when writing is also marked defaulted, since
// otherwise the written text would fail to read back with a missing field.
constexpr auto describe(tag<Token>) {
  using R = Token;
  return record<R>("Token", field("name", &R::name), field("secret", &R::secret).defaulted().never_written(),
                   field("uses", &R::uses).defaulted().skip_if([](std::uint32_t n) { return n == 0; }));
}

TEST(RecordWriting, NeverWrittenAndPredicateSkips) {
  // uses is given as 0 on purpose: the predicate looks at the value when writing, not at whether
  // the key was present in the input.
  auto t = from_json<Token>(R"({"name": "gh", "secret": "s3", "uses": 0})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->secret, "s3");
  EXPECT_EQ(to_json(*t), R"({"name":"gh"})");
  t->uses = 2;
  EXPECT_EQ(to_json(*t), R"({"name":"gh","uses":2})");
}

TEST(RecordWriting, YamlIsBlockStyleWithTwoSpaces) {
  Everything e;
  // As text this has to be quoted, or a reader without the field's type would take it for a
  // boolean.
  e.text = "true";
  e.list = {"a", "b"};
  e.font.tags = {"x"};
  // Covers a mapping and a sequence as items of a sequence; both begin on the line of their dash,
  // as in "- - p".
  e.any = json::Array{json::Object{{"k", "v"}, {"n", json::Array{1, 2}}}, json::Array{"p", "q"}};
  e.f64 = std::numeric_limits<double>::infinity();
  // Sequence items sit at the column of their key, and empty maps are written as {}. The key n is
  // quoted because YAML 1.1 readers can take a bare n for a boolean.
  EXPECT_EQ(to_yaml(e),
            "text: 'true'\n"
            "flag: false\n"
            "u8: 0\nu16: 0\nu32: 0\nu64: 0\nsize: 0\ni32: 0\ni64: 0\n"
            "f64: .inf\n"
            "list:\n- a\n- b\n"
            "map: {}\n"
            "ordered: {}\n"
            "font:\n  font: ''\n  font_size: 12\n  tags:\n  - x\n"
            "policy: ours\n"
            "any:\n- k: v\n  'n':\n  - 1\n  - 2\n- - p\n  - q\n"
            "maybe: null\n");
  EXPECT_EQ(to_yaml(std::vector<std::string>{}), "[]\n");
  EXPECT_EQ(to_yaml(std::string("x")), "x\n");
}

TEST(RecordWriting, EveryFormReadsBackEqual) {
  const Everything e = sample();
  auto from_text = from_json<Everything>(to_json(e));
  ASSERT_TRUE(from_text) << from_text.error().to_string();
  EXPECT_EQ(*from_text, e);
  auto from_pretty = from_json<Everything>(to_json_pretty(e));
  ASSERT_TRUE(from_pretty) << from_pretty.error().to_string();
  EXPECT_EQ(*from_pretty, e);
  // This route involves no text, so a failure here points at the value conversion and not at a
  // writer or parser.
  auto from_val = from_value<Everything>(to_value(e));
  ASSERT_TRUE(from_val) << from_val.error().to_string();
  EXPECT_EQ(*from_val, e);
  auto from_yml = from_yaml<Everything>(to_yaml(e));
  ASSERT_TRUE(from_yml) << from_yml.error().to_string() << "\n" << to_yaml(e);
  EXPECT_EQ(*from_yml, e);
}

TEST(RecordWriting, YamlReadWrittenAsJsonReadsBackEqual) {
  // Uses spellings the writers would not choose: 0x50 for 80, TRUE, an integer for a double, the
  // isBold alias and an empty value for an absent optional. Equality is therefore checked on the
  // records, not on the texts.
  const std::string yaml =
      "text: 12345\nflag: TRUE\nu16: 0x50\nf64: 3\nlist: [~, '', x]\nmap: {a: 1}\n"
      "font:\n  tags:\n  - t\n  isBold: true\npolicy: theirs\nany: {a: [1, -1, 1.5, yes, null]}\nmaybe:\n";
  auto first = from_yaml<Everything>(yaml);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->text, "12345");
  EXPECT_EQ(first->list, (std::vector<std::string>{"~", "", "x"}));
  auto again = from_json<Everything>(to_json(*first));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *first);
  // Written from the second record, so the chain runs YAML, JSON, YAML, and a loss at either step
  // shows against the first.
  auto yaml_again = from_yaml<Everything>(to_yaml(*again));
  ASSERT_TRUE(yaml_again) << yaml_again.error().to_string();
  EXPECT_EQ(*yaml_again, *first);
}

TEST(RecordWriting, AwkwardTextsSurviveYamlAsValuesAndKeys) {
  Everything e;
  for (const auto& text : kAwkwardTexts) {
    e.list.push_back(text);
    e.ordered.insert_or_assign(text, text);
  }
  // The strictest place for these texts: a list of strings would take an unquoted 123 as text
  // anyway, but here it would come back as an integer.
  e.any = to_value(e.ordered);
  const std::string yaml = to_yaml(e);
  auto back = from_yaml<Everything>(yaml);
  ASSERT_TRUE(back) << back.error().to_string() << "\n" << yaml;
  EXPECT_EQ(back->list, e.list);
  EXPECT_EQ(back->ordered, e.ordered);
  EXPECT_EQ(back->any, e.any);
}

TEST(RecordWriting, KeysBeyondTheImplicitKeyLengthAreWrittenExplicitlyAndReadBack) {
  // 1024 and 1025 lie on either side of the YAML limit for implicit keys. The others add length
  // combined with characters that need quoting, a two-byte character in the middle, and digits
  // that must stay text.
  const std::vector<std::string> keys = {
      std::string(1024, 'k'),  std::string(1025, 'k'), std::string(3000, 'x') + ": # not a comment",
      std::string(600, 'a') + "\xC3\xA9" + std::string(600, 'b'), std::string(1100, '7'),
      "short",
  };
  Everything e;
  json::Object nested;
  for (const auto& key : keys) {
    e.ordered.insert_or_assign(key, key);
    e.map[key] = 1;
    // Puts the long key at three depths, as {key: {key: [key, {key: 1}]}}, so explicit keys are
    // also tried inside other explicit entries and inside a sequence.
    nested.insert_or_assign(key, json::Value(json::Object{{key, json::Array{key, json::Object{{key, 1}}}}}));
  }
  e.any = json::Array{nested, json::Object{{keys[1], json::Array{1, 2}}}};
  const std::string yaml = to_yaml(e);
  EXPECT_NE(yaml.find("? " + keys[1] + "\n"), std::string::npos);
  EXPECT_EQ(yaml.find("? short"), std::string::npos);
  auto back = from_yaml<Everything>(yaml);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, e);
}

TEST(RecordWriting, NonFiniteFloatsAreNullInJsonAndNamedInYaml) {
  Everything e;
  e.f64 = std::nan("");
  // JSON has no literal for NaN, so the number is lost there and only the YAML form is read back.
  EXPECT_NE(to_json(e).find(R"("f64":null)"), std::string::npos);
  EXPECT_NE(to_yaml(e).find("f64: .nan\n"), std::string::npos);
  auto back = from_yaml<Everything>(to_yaml(e));
  ASSERT_TRUE(back);
  // NaN is unequal to itself, so comparing the values or the whole records would fail even after a
  // correct read.
  EXPECT_TRUE(std::isnan(back->f64));
  e.f64 = -std::numeric_limits<double>::infinity();
  back = from_yaml<Everything>(to_yaml(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->f64, e.f64);
}

TEST(RecordWriting, TextWrittenStraightIsTheTextOfItsValue) {
  Everything e = sample();
  // json_text and the route through to_value are two ways to the same text, and this comparison
  // keeps their field order, skip rules, escapes and number formats in step.
  EXPECT_EQ(json_text(e), json::to_string(to_value(e)));
  // Picks numbers whose spelling could differ between two formatters: a negative zero, exponents
  // of both signs, and the non-finite values.
  for (double d : {0.0, -0.0, 1e21, 1.5e-7, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
    e.f64 = d;
    EXPECT_EQ(json_text(e), json::to_string(to_value(e))) << d;
  }
  for (const auto& text : kAwkwardTexts) {
    const Mixed m{text, 1, text};
    EXPECT_EQ(json_text(m), json::to_string(to_value(m))) << text;
  }
  EXPECT_EQ(json_text(FontConfig{}), R"({"font":"","font_size":12})");
  // Text written ahead stands as it is, and reads as its value on the value route.
  const std::vector<JsonText> ahead{{R"({"a":[1,2]})"}};
  EXPECT_EQ(json_text(ahead), R"([{"a":[1,2]}])");
  // Equality with a real array shows that the text was parsed; a plain string holding the same
  // characters would not match.
  EXPECT_EQ(to_value(ahead), json::Value(json::Array{json::Object{{"a", json::Array{1, 2}}}}));
}

}  // namespace
}  // namespace quaverlin::records::testing
