// Reading records from YAML: scalar kinds, null forms, empty values, paths
// and positions of errors.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "example_records.hpp"

namespace quaverlin::records::testing {
namespace {

// A text that must be refused, with the complete error it must give.
struct YamlFailure {
  std::string text;
  std::string message;  // with path and position
};

// Reads the texts as T and compares whole error strings, so path, wording and position are fixed
// together. ASSERT_FALSE returns from this helper at the first text that is accepted, which skips
// the cases after it; a wrong message lets the loop go on.
template <class T>
void expect_failures(const std::vector<YamlFailure>& cases) {
  for (const auto& c : cases) {
    auto r = from_yaml<T>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
}

TEST(YamlReading, ReadsARecordWithItsDefaults) {
  auto r = from_yaml<FontConfig>("font: Menlo\ntags:\n- a\n- b\nisBold: True\n");
  ASSERT_TRUE(r) << r.error().to_string();
  // 14 is the default for a missing font_size, and isBold has filled the field named bold.
  EXPECT_EQ(*r, (FontConfig{"Menlo", 14, std::nullopt, {"a", "b"}, true}));
}

TEST(YamlReading, EmptyTextReadsAsAnEmptyMapping) {
  // Three ways to hold no content: no text, comments alone, and a document marker with nothing
  // after it.
  for (std::string text : {"", "# only a comment\n\n", "---\n"}) {
    auto r = from_yaml<AllDefaulted>(text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, AllDefaulted{});
  }
  // Being read as an empty mapping does not excuse required fields; the error points at the start
  // of the text.
  expect_failures<Request>({{"", "missing field `project_id` at line 1 column 1"}});
}

TEST(YamlReading, TextFieldsTakeAnyScalarAsWritten) {
  // The target type decides: where a string is wanted, the scalar's characters are kept, so 0x1F
  // is not converted and ~ is not null. The block scalar keeps its final line break.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"font: 12345", "12345"}, {"font: true", "true"}, {"font: ~", "~"},
      {"font:", ""},            {"font: ''", ""},       {"font: \"null\"", "null"},
      {"font: 0x1F", "0x1F"},   {"font: |\n  two\n  lines\n", "two\nlines\n"},
  };
  for (const auto& [text, font] : cases) {
    auto r = from_yaml<FontConfig>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(r->font, font) << text;
  }
}

TEST(YamlReading, NullFormsMakeAnOptionalAbsent) {
  for (std::string text : {"note: ~", "note: null", "note: Null", "note: NULL", "note:"}) {
    auto r = from_yaml<FontConfig>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->note, std::nullopt) << text;
  }
  // Quotes turn the word into text, so the optional is present and holds "null".
  auto quoted = from_yaml<FontConfig>("note: 'null'");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->note, "null");
}

TEST(YamlReading, EmptyValuesReadAsEmptyCollectionsAndNullFormsFail) {
  // A key with nothing after its colon gives an empty collection, or a record filled with its
  // defaults, whereas ~ and null are refused for the same fields.
  auto r = from_yaml<Everything>("list:\nmap:\nordered:\nfont:\n");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->list.empty());
  // The 14 shows that the nested record was read as an empty mapping and not left as constructed,
  // which would have given 12.
  EXPECT_EQ(r->font.font_size, 14u);
  // An empty value is positioned just after its colon, so "flag:" reports column 6. The enum works
  // on the scalar's text, which is why empty and ~ come out as unknown variants and not as a wrong
  // type.
  expect_failures<Everything>({
      {"list: ~", "list: invalid type: unit value, expected a sequence at line 1 column 7"},
      {"map: null", "map: invalid type: unit value, expected a map at line 1 column 6"},
      {"font: ~", "font: invalid type: unit value, expected struct FontConfig at line 1 column 7"},
      {"flag:", "flag: invalid type: unit value, expected a boolean at line 1 column 6"},
      {"u32: ~", "u32: invalid type: unit value, expected u32 at line 1 column 6"},
      {"policy:", "policy: unknown variant ``, expected one of `ours`, `theirs`, `fresh` at line 1 column 8"},
      {"policy: ~", "policy: unknown variant `~`, expected one of `ours`, `theirs`, `fresh` at line 1 column 9"},
  });
}

TEST(YamlReading, ScalarKindsFollowTheCoreSchema) {
  // Covers the number prefixes and signs: 0x10 is 16, 0o17 is 1*8+7 = 15, and -0x10 is -16. The
  // size is the largest 64-bit value, which a detour through a signed integer or a double would
  // damage.
  auto r = from_yaml<Everything>(
      "flag: TRUE\nu8: 0x10\nu16: 0o17\nu32: +7\ni32: -0x10\ni64: -5\nf64: 2\nsize: 18446744073709551615\n");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->u8, 16);
  EXPECT_EQ(r->u16, 15);
  EXPECT_EQ(r->u32, 7u);
  EXPECT_EQ(r->i32, -16);
  EXPECT_EQ(r->i64, -5);
  EXPECT_EQ(r->f64, 2.0);
  EXPECT_EQ(r->size, UINT64_MAX);
  for (auto [text, check] : std::vector<std::pair<std::string, double>>{{".inf", HUGE_VAL}, {"-.Inf", -HUGE_VAL}, {"1e3", 1000.0}, {"-1.5", -1.5}, {".5", 0.5}}) {
    auto f = from_yaml<Everything>("f64: " + text);
    ASSERT_TRUE(f) << text;
    EXPECT_EQ(f->f64, check) << text;
  }
  auto nan = from_yaml<Everything>("f64: .nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->f64));
  // An integer that does not fit is an invalid value, as with 4294967296, one more than u32 holds;
  // a scalar of another kind is an invalid type. A leading zero makes 0123 a string and not an
  // octal number, and yes is no boolean.
  expect_failures<Everything>({
      {"u32: '13'", "u32: invalid type: string \"13\", expected u32 at line 1 column 6"},
      {"u32: 0123", "u32: invalid type: string \"0123\", expected u32 at line 1 column 6"},
      {"u32: -1", "u32: invalid value: integer `-1`, expected u32 at line 1 column 6"},
      {"u32: 4294967296", "u32: invalid value: integer `4294967296`, expected u32 at line 1 column 6"},
      {"u32: 1.0", "u32: invalid type: floating point `1.0`, expected u32 at line 1 column 6"},
      {"flag: yes", "flag: invalid type: string \"yes\", expected a boolean at line 1 column 7"},
      {"flag: 'true'", "flag: invalid type: string \"true\", expected a boolean at line 1 column 7"},
      {"f64: x", "f64: invalid type: string \"x\", expected f64 at line 1 column 6"},
      {"text: [a]", "text: invalid type: sequence, expected a string at line 1 column 7"},
      {"text: {a: 1}", "text: invalid type: map, expected a string at line 1 column 7"},
      {"policy: Theirs", "policy: unknown variant `Theirs`, expected one of `ours`, `theirs`, `fresh` at line 1 column 9"},
      {"policy: [ours]", "policy: invalid type: sequence, expected enum DotZorvPolicy at line 1 column 9"},
  });
}

TEST(YamlReading, ErrorsNameThePathOfTheValue) {
  // Positions point at the value and not at its key: in "  font_size: x" the key fills columns 3
  // to 11, the colon 12, and the x stands at 14. Sequence indexes count from 0, so [b] is list[1].
  expect_failures<Everything>({
      {"font:\n  font_size: x\n", "font.font_size: invalid type: string \"x\", expected u32 at line 2 column 14"},
      {"list:\n- a\n- [b]\n", "list[1]: invalid type: sequence, expected a string at line 3 column 3"},
      {"map:\n  a: 1\n  b: -2\n", "map.b: invalid value: integer `-2`, expected u32 at line 3 column 6"},
  });
  // With a sequence at the root there is no field name to start from, and the path begins with a
  // dot before the index.
  expect_failures<std::vector<FontConfig>>({
      {"- {}\n- bold: 1\n", ".[1].bold: invalid type: integer `1`, expected a boolean at line 2 column 9"},
  });
}

TEST(YamlReading, RecordRulesHoldInMappings) {
  // A missing field is placed at the start of its mapping, a duplicate at the second key. The last
  // cases show that a record is not read from a sequence, a null or a bare scalar at the root.
  expect_failures<Request>({
      {"project_id: p\nshort_sid: s\n", "missing field `agent_config_id` at line 1 column 1"},
      {"project_id: p\nproject_id: q\n", "project_id: duplicate field `project_id` at line 2 column 1"},
      {"? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 1 column 3"},
      {"~", "invalid type: unit value, expected struct OpenSubstrateSessionRequest at line 1 column 1"},
      {"null", "invalid type: unit value, expected struct OpenSubstrateSessionRequest at line 1 column 1"},
      {"- p\n- s\n- c\n", "invalid type: sequence, expected struct OpenSubstrateSessionRequest at line 1 column 1"},
      {"'p'", "invalid type: string \"p\", expected struct OpenSubstrateSessionRequest at line 1 column 1"},
  });
  // The alias and the field's own name fill the same field, so using both is a duplicate. The path
  // shows the key as written, the message the field's name.
  expect_failures<Everything>({
      {"font:\n  bold: true\n  isBold: false\n", "font.isBold: duplicate field `bold` at line 3 column 3"},
  });
  // Unknown keys are skipped with whatever they hold, and the duplicate rule does not apply to
  // them: zzz appears twice.
  auto skipped = from_yaml<Request>(
      "zzz: [1, {q: ~}]\nproject_id: p\nzzz: {deep: [[[x]]]}\nshort_sid: s\nagent_config_id: c\n");
  ASSERT_TRUE(skipped) << skipped.error().to_string();
  EXPECT_EQ(*skipped, (Request{"p", "s", "c"}));
}

TEST(YamlReading, MapsTakeTheLaterValueOfARepeatedKey) {
  auto r = from_yaml<Everything>("ordered:\n  z: 1\n  a: 2\n  z: 3\n");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->ordered.size(), 2u);
  // The key keeps the place of its first appearance while its value comes from the last, so z
  // stays ahead of a and holds 3.
  EXPECT_EQ(r->ordered.begin()->first, "z");
  EXPECT_EQ(r->ordered.begin()->second, "3");
}

TEST(YamlReading, AliasesStandForTheirAnchoredNode) {
  auto r = from_yaml<Everything>("text: &t hello\nlist: [*t, *t]\nfont: &f {font: Menlo}\nany: *f\n");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->list, (std::vector<std::string>{"hello", "hello"}));
  // The alias repeats the node as written, not the record read from it: the defaults that
  // FontConfig fills in for font do not appear under any.
  EXPECT_EQ(r->any, json::Value(json::Object{{"font", "Menlo"}}));
  expect_failures<Everything>({{"text: *nope", "unknown anchor `nope` at line 1 column 7"}});
  // An alias inside its own anchor would be a cycle.
  EXPECT_FALSE(from_yaml<Everything>("any: &a [*a]\n"));
}

// A short text that would grow tenfold per line: a holds 10 scalars, b holds 100, and j would hold
// 10 to the power of 10. Reading must stop with an error before building them.
TEST(YamlReading, AliasExpansionIsBounded) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    text += std::string(1, c) + ": &" + c + " [";
    // The first alias has no comma before it, so for b the line becomes "b: &b [*a, *a, ...]".
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
    prev = c;
  }
  text += "any: *j\n";
  auto r = from_yaml<Everything>(text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("repetition limit exceeded"), std::string::npos) << r.error().message;
}

TEST(YamlReading, AliasesOfALargeScalarAreChargedByTheBytesTheyRepeat) {
  // About 1 MB of text standing for 20 GB of strings.
  std::string text = "list: [&a '" + std::string(1 << 20, 'x') + "'";
  for (int i = 0; i < 20000; ++i) text += ", *a";
  text += "]\n";
  // The same growth through keys. The anchored key uses the explicit "? " form because it is far
  // longer than an implicit key may be, and the space in "*k :" keeps the colon out of the alias
  // name.
  std::string keys = "map:\n  ? &k " + std::string(1 << 20, 'x') + "\n  : 1\n";
  for (int i = 0; i < 20000; ++i) keys += "  *k : 1\n";
  // Dropping the four letters of "list" and putting "any" in their place runs the same sequence
  // through the untyped field.
  for (const std::string& t : {text, "any" + text.substr(4), keys}) {
    // A short label for failure messages, which would otherwise print a megabyte of text.
    const std::string_view field = std::string_view(t).substr(0, 4);
    auto r = from_yaml<Everything>(t);
    ASSERT_FALSE(r) << field;
    EXPECT_NE(r.error().message.find("repetition limit exceeded"), std::string::npos) << r.error().message;
  }
  // A few repetitions of a scalar are fine.
  auto few = from_yaml<Everything>("text: &t " + std::string(100000, 'y') + "\nlist: [*t, *t, *t]\n");
  ASSERT_TRUE(few) << few.error().to_string();
  EXPECT_EQ(few->list.size(), 3u);
}

// Texts the parser would take quadratic time over are refused before it reads them deep.
TEST(YamlReading, DocumentsNestedTooDeepOrTooLargeAreRefusedBeforeParsing) {
  const std::string too_deep = "YAML document nested deeper than 1000 levels";
  // One input with the beginning of its expected error.
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // empty: read as a document
  };
  std::string indented;
  for (int i = 0; i < 1100; ++i) indented += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
  std::string block_scalar = "text: |\n";
  // The indent runs from 2 to 1501 and starts over, never falling below the 2 that keeps a line
  // inside the scalar. Neither these spaces nor the brackets are structure.
  for (int i = 0; i < 3000; ++i) block_scalar += std::string(static_cast<std::size_t>(2 + i % 1500), ' ') + "[{\n";
  std::string plain_brackets;
  // Each line has five opening brackets and two closing ones, so a check that counted them inside
  // plain text would gain three levels a line and pass 1000 long before the end.
  for (int i = 0; i < 3000; ++i) plain_brackets += "k" + std::to_string(i) + ": echo ${{ x }} {[ b {\n";
  std::string quoted = "list:\n";
  // Covers the ways a quote can mislead a scan: an escaped one in double quotes, a doubled one in
  // single quotes, and an apostrophe within a plain word, which opens nothing.
  for (int i = 0; i < 3000; ++i) quoted += "- \"[{ \\\" [\"\n- 'it''s [{'\n- it's [\n";
  const std::vector<Case> cases = {
      {"Flow", std::string(200000, '[') + std::string(200000, ']'), too_deep + " at line 1 column 1000"},
      {"FlowMappings", "any: " + std::string(100000, '{') + std::string(100000, '}'), too_deep},
      {"CompactSequences", "any:\n" + [] {
         std::string s;
         // Every dash opens a sequence inside the one before, so depth grows without any brackets
         // or line breaks.
         for (int i = 0; i < 200000; ++i) s += "- ";
         return s + "x\n";
       }(), too_deep},
      {"Indentation", indented, too_deep + " at line 1001 column 1001"},
      // A quote right after ":" inside brackets is plain text to the parser,
      // not the start of a string: the brackets after it still count.
      {"QuoteAfterAColonInBrackets", "x: [a:\"b, " + std::string(200000, '[') + std::string(200000, ']') + "]\n",
       too_deep},
      {"JustWithinTheLimit", "zzz: " + std::string(990, '[') + std::string(990, ']') + "\ntext: t\n", ""},
      {"BracketsInABlockScalar", block_scalar, ""},
      {"BracketsInPlainScalars", plain_brackets, ""},
      {"BracketsInQuotedScalars", quoted, ""},
      {"TooLarge", "text: " + std::string(5 << 20, 'x') + "\n",
       "YAML document of 5242887 bytes is larger than the limit of 4194304 bytes"},
  };
  // The size in the last case is 5 * 1048576 plus 6 for "text: " and 1 for the line break, which
  // makes 5242887.
  for (const auto& c : cases) {
    auto r = from_yaml<Everything>(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.name;
      // A prefix match, so cases that give no position accept the error wherever it is reported.
      EXPECT_TRUE(r.error().to_string().starts_with(c.message)) << c.name << ": " << r.error().to_string();
    }
  }
}

TEST(YamlReading, AnyValueResolvesPlainScalars) {
  auto r = from_yaml<Everything>("any:\n  n: ~\n  b: false\n  i: -3\n  f: 1.5\n  s: '5'\n  l: [a, 2]\n");
  ASSERT_TRUE(r) << r.error().to_string();
  // With no target type the scalar's form decides: the quoted 5 stays a string, while the plain 2
  // becomes an integer.
  EXPECT_EQ(r->any, json::Value(json::Object{{"n", nullptr},
                                             {"b", false},
                                             {"i", -3},
                                             {"f", 1.5},
                                             {"s", "5"},
                                             {"l", json::Array{"a", 2}}}));
}

TEST(YamlReading, NestingIsLimitedButSkippedValuesDoNotCount) {
  // 200 levels pass the limit of 1000 on the text, so what is tested here is the separate, lower
  // limit on values that are actually read.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  auto skipped = from_yaml<Request>("zzz: " + deep + "\nproject_id: p\nshort_sid: s\nagent_config_id: c\n");
  EXPECT_TRUE(skipped) << skipped.error().to_string();
  auto limited = from_yaml<Everything>("any: " + deep + "\n");
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().message.find("recursion limit exceeded"), std::string::npos);
  // Keeps the limit from being set too low: 120 levels must still be read.
  auto fits = from_yaml<Everything>("any: " + std::string(120, '[') + std::string(120, ']') + "\n");
  EXPECT_TRUE(fits) << fits.error().to_string();
}

TEST(YamlReading, TextThatIsNotOneDocumentFails) {
  auto two = from_yaml<FontConfig>("font: a\n---\nfont: b\n");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "deserializing from YAML containing more than one document is not supported");
  auto broken = from_yaml<FontConfig>("font: [a, b\n");
  ASSERT_FALSE(broken);
  // A syntax error also has to say where it happened.
  EXPECT_TRUE(broken.error().position.has_value());
  // YAML does not allow a tab as indentation.
  auto tabs = from_yaml<FontConfig>("font:\n\t- a\n");
  EXPECT_FALSE(tabs);
}

}  // namespace
}  // namespace quaverlin::records::testing
