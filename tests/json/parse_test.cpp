/*
 * Checks the JSON parser from both sides: texts it must refuse, with the exact message and
 * position, and texts it must accept, with the value they give. Most cases are rows of a table: a
 * struct holds the input and the expected outcome, INSTANTIATE_TEST_SUITE_P supplies the rows, and
 * the TEST_P body runs once per row through GetParam. Accepted values are often checked by writing
 * them back as compact text, so those tests depend on the writer as well. The PrintTo overloads
 * make a failing row readable and have to stay in the namespace of their structs for GoogleTest to
 * find them.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/param_names.hpp"

namespace quaverlin::json {
namespace {

struct MalformedCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// PrintToString quotes and escapes the text, so an empty input or one with control characters can
// still be recognised in the output.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << "text " << ::testing::PrintToString(c.text); }

class MalformedText : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedText, FailsWithMessageAndPosition) {
  const auto& c = GetParam();
  auto result = parse(c.text);
  // Has to be fatal, since the lines below read the error, which exists only when parsing failed.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, c.message);
  EXPECT_EQ(result.error().position.line, c.line);
  EXPECT_EQ(result.error().position.column, c.column);
}

// At the end of input the column is that of the last byte: `[1,` gives 3. A wrong character gives
// its own column: `[1,]` gives 4. A number out of range is reported at its last digit, so
// `[1e400]` gives 6. Bad UTF-8 is reported at the closing quote, and bytes are counted, not
// characters: the three bad bytes in the second such row fill columns 9 to 11 and the error is at
// 12. A truncated literal such as `nul` is an end of input, while `nulx` is a wrong character.
INSTANTIATE_TEST_SUITE_P(
    Parse, MalformedText,
    ::testing::Values(
        MalformedCase{"", "EOF while parsing a value", 1, 0},
        MalformedCase{"   ", "EOF while parsing a value", 1, 3},
        MalformedCase{"[", "EOF while parsing a list", 1, 1},
        MalformedCase{"[1", "EOF while parsing a list", 1, 2},
        MalformedCase{"[1,", "EOF while parsing a value", 1, 3},
        MalformedCase{"[1,]", "trailing comma", 1, 4},
        MalformedCase{"[1 2]", "expected `,` or `]`", 1, 4},
        MalformedCase{"{", "EOF while parsing an object", 1, 1},
        MalformedCase{"{\"a\"", "EOF while parsing an object", 1, 4},
        MalformedCase{"{\"a\" 1}", "expected `:`", 1, 6},
        MalformedCase{"{\"a\":", "EOF while parsing a value", 1, 5},
        MalformedCase{"{\"a\":1", "EOF while parsing an object", 1, 6},
        MalformedCase{"{\"a\":1,", "EOF while parsing a value", 1, 7},
        MalformedCase{"{\"a\":1,}", "trailing comma", 1, 8},
        MalformedCase{"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        MalformedCase{"{1:2}", "key must be a string", 1, 2},
        MalformedCase{"{,}", "key must be a string", 1, 2},
        MalformedCase{"nul", "EOF while parsing a value", 1, 3},
        MalformedCase{"nulx", "expected ident", 1, 4},
        MalformedCase{"[tru]", "expected ident", 1, 5},
        MalformedCase{"fals", "EOF while parsing a value", 1, 4},
        MalformedCase{"x", "expected value", 1, 1},
        MalformedCase{"[1, }", "expected value", 1, 5},
        MalformedCase{"\"abc", "EOF while parsing a string", 1, 4},
        MalformedCase{"\"a\\x\"", "invalid escape", 1, 4},
        MalformedCase{"\"a\\", "EOF while parsing a string", 1, 3},
        MalformedCase{"\"\\u12\"", "EOF while parsing a string", 1, 6},
        MalformedCase{"\"\\u12x4\"", "invalid escape", 1, 7},
        MalformedCase{"\"\\udc00\"", "lone leading surrogate in hex escape", 1, 7},
        MalformedCase{"\"\\ud800\"", "unexpected end of hex escape", 1, 8},
        MalformedCase{"\"\\ud800\\n\"", "unexpected end of hex escape", 1, 9},
        MalformedCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        MalformedCase{"\"\\ud800", "EOF while parsing a string", 1, 7},
        MalformedCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
        MalformedCase{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        MalformedCase{"\"\xff\"", "invalid unicode code point", 1, 3},
        MalformedCase{"[\"ok\", \"\xed\xa0\x80\"]", "invalid unicode code point", 1, 12},
        MalformedCase{"01", "invalid number", 1, 2},
        MalformedCase{"-", "EOF while parsing a value", 1, 1},
        MalformedCase{"-a", "invalid number", 1, 2},
        MalformedCase{"1.", "EOF while parsing a value", 1, 2},
        MalformedCase{"1.x", "invalid number", 1, 3},
        MalformedCase{"1e", "EOF while parsing a value", 1, 2},
        MalformedCase{"1e+", "EOF while parsing a value", 1, 3},
        MalformedCase{"1ex", "invalid number", 1, 3},
        MalformedCase{"[1e400]", "number out of range", 1, 6},
        MalformedCase{"1.8e308", "number out of range", 1, 7},
        MalformedCase{"1e99999999999", "number out of range", 1, 12},
        MalformedCase{"[1] x", "trailing characters", 1, 5},
        MalformedCase{"{\"a\":1}\n\n x", "trailing characters", 3, 2},
        MalformedCase{"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
        MalformedCase{"[1,\n]", "trailing comma", 2, 1},
        MalformedCase{"[1,2\n", "EOF while parsing a list", 2, 0},
        MalformedCase{std::string(128, '['), "recursion limit exceeded", 1, 128}));

// With the last row of the table above this fixes the limit: 127 open brackets are read, the 128th
// is refused.
TEST(Parse, NestingJustBelowTheLimitIsRead) {
  std::string text = std::string(127, '[') + std::string(127, ']');
  auto value = parse(text);
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  EXPECT_EQ(to_string(*value), text);
}

TEST(Parse, ErrorTextEndsWithThePosition) {
  auto result = parse("{\"a\" 1}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "expected `:` at line 1 column 6");
}

// The expected text is given apart from the input because the writer normalises numbers: `1E+2`
// comes back as `100.0`.
struct NumberCase {
  std::string text;
  Kind kind;
  std::string written;  // compact text of the value read
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

class NumberClasses : public ::testing::TestWithParam<NumberCase> {};

// A fraction or an exponent makes a number floating even when its value is whole, as in `1.0` and
// `1e3`.
TEST_P(NumberClasses, ClassDecidedByTheText) {
  const auto& c = GetParam();
  auto value = parse(c.text);
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  EXPECT_EQ(value->kind(), c.kind);
  EXPECT_EQ(to_string(*value), c.written);
}

// Integers stay exact up to 2^64-1 and down to -2^63; one step beyond either, the value becomes
// floating and is rounded. `-0` is floating because an integer cannot keep the sign of zero. A
// number too small for a double becomes zero with its sign kept, whereas one too large is an error
// in the table of malformed texts. A zero mantissa stays zero under a huge exponent.
INSTANTIATE_TEST_SUITE_P(
    Parse, NumberClasses,
    ::testing::Values(
        NumberCase{"0", Kind::unsigned_integer, "0"},
        NumberCase{"18446744073709551615", Kind::unsigned_integer, "18446744073709551615"},
        NumberCase{"18446744073709551616", Kind::floating, "1.8446744073709552e19"},
        NumberCase{"-1", Kind::negative_integer, "-1"},
        NumberCase{"-9223372036854775808", Kind::negative_integer, "-9223372036854775808"},
        NumberCase{"-9223372036854775809", Kind::floating, "-9.223372036854776e18"},
        NumberCase{"-0", Kind::floating, "-0.0"},
        NumberCase{"1.0", Kind::floating, "1.0"},
        NumberCase{"1e3", Kind::floating, "1000.0"},
        NumberCase{"1E+2", Kind::floating, "100.0"},
        NumberCase{"25e-1", Kind::floating, "2.5"},
        NumberCase{"123456789012345678901234567890", Kind::floating, "1.2345678901234568e29"},
        NumberCase{"123456789012345678901.5e2", Kind::floating, "1.2345678901234568e22"},
        NumberCase{"5e-324", Kind::floating, "5e-324"},
        NumberCase{"1.7976931348623157e308", Kind::floating, "1.7976931348623157e308"},
        NumberCase{"1e-400", Kind::floating, "0.0"},
        NumberCase{"-1e-400", Kind::floating, "-0.0"},
        NumberCase{"0e99999999999", Kind::floating, "0.0"},
        NumberCase{"1e-99999999999", Kind::floating, "0.0"}));

// The second `a` replaces the value but not the place, so `a` is still written before `b`.
TEST(Parse, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto value = parse(R"({"a": 1, "b": 2, "a": {"x": [3]}})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_string(*value), R"({"a":{"x":[3]},"b":2})");
}

// The same 500 keys are written twice, the second time with values raised by 1000, so `k0` goes
// from 0 to 1000 and `k499` from 499 to 1499. The object must end up with 500 entries, not 1000.
TEST(Parse, RepeatedKeysInLargeObjectsStayUnique) {
  std::string text = "{";
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 500; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i + round * 1000) + ",";
  }
  // Turns the comma after the last pair into the closing brace; left in place it would be refused
  // as a trailing comma.
  text.back() = '}';
  auto value = parse(text);
  ASSERT_TRUE(value.has_value());
  const Object& object = value->as_object();
  ASSERT_EQ(object.size(), 500u);
  EXPECT_EQ(object.begin()->first, "k0");
  EXPECT_EQ(object.find("k0")->as_unsigned(), 1000u);
  EXPECT_EQ(object.find("k499")->as_unsigned(), 1499u);
}

// The text includes its JSON quotes, while the value is the decoded bytes without them.
struct StringCase {
  std::string text;
  std::string value;
};

void PrintTo(const StringCase& c, std::ostream* os) { *os << c.text; }

class StringEscapes : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringEscapes, DecodeToUtf8) {
  auto value = parse(GetParam().text);
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  EXPECT_EQ(value->as_string(), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Parse, StringEscapes,
    ::testing::Values(StringCase{R"("plain")", "plain"},
                      StringCase{R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
                      StringCase{R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
                      StringCase{R"("\u0000")", std::string(1, '\0')},
                      StringCase{R"("\ud83d\ude00!")", "\xf0\x9f\x98\x80!"},
                      StringCase{"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
                      StringCase{"\"\x7f\"", "\x7f"}),
    [](const ::testing::TestParamInfo<StringCase>& info) {
      // GoogleTest needs unique names made of letters, digits and underscores, so the raw text
      // cannot serve as the name by itself.
      const StringCase& c = info.param;
      return quaverlin::testing::case_name(info.index, c.text);
    });

}  // namespace
}  // namespace quaverlin::json
