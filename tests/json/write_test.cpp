/*
 * Checks the text made from values: doubles, quoted strings, and whole values in compact and
 * pretty form. Expected texts are compared byte for byte, and some results also go back through
 * parse() to show that they are readable and keep their value.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/param_names.hpp"

namespace quaverlin::json {
namespace {

struct DoubleCase {
  double value;
  std::string text;
};

// GoogleTest finds this by argument type and uses it to show a parameter in failure messages.
void PrintTo(const DoubleCase& c, std::ostream* os) { *os << c.text; }

class FormatDouble : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(FormatDouble, ShortestDigitsLaidOutLikeTheWireForm) {
  EXPECT_EQ(format_double(GetParam().value), GetParam().text);
}

// Plain notation runs from 1e-5 up to, but not including, 1e16; outside that the exponent form is
// used, so 1e15 is written out and 9.5e-6 is not. Doubles near 1234567890123456.7 lie 0.25 apart
// and the stored one ends in .75, so a last digit of 8 names the same double as 7. The sign of
// -0.0 is kept.
INSTANTIATE_TEST_SUITE_P(
    Write, FormatDouble,
    ::testing::Values(DoubleCase{45.0, "45.0"}, DoubleCase{0.1, "0.1"}, DoubleCase{1e21, "1e21"},
                      DoubleCase{1e16, "1e16"}, DoubleCase{1e15, "1000000000000000.0"},
                      DoubleCase{1.5e-7, "1.5e-7"}, DoubleCase{0.0001, "0.0001"}, DoubleCase{1e-5, "0.00001"}, DoubleCase{1e-6, "1e-6"}, DoubleCase{9.5e-6, "9.5e-6"},
                      DoubleCase{123456789012345680000.0, "1.2345678901234568e20"}, DoubleCase{-0.0, "-0.0"},
                      DoubleCase{0.0, "0.0"}, DoubleCase{5e-324, "5e-324"},
                      DoubleCase{1.7976931348623157e308, "1.7976931348623157e308"}, DoubleCase{-2.5, "-2.5"},
                      DoubleCase{123.456, "123.456"}, DoubleCase{1234567890123456.7, "1234567890123456.8"},
                      DoubleCase{0.00012345, "0.00012345"}, DoubleCase{1.25e-5, "0.0000125"},
                      DoubleCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                      DoubleCase{std::numeric_limits<double>::infinity(), "inf"},
                      DoubleCase{-std::numeric_limits<double>::infinity(), "-inf"}),
    [](const ::testing::TestParamInfo<DoubleCase>& info) {
      // GoogleTest wants unique names of letters, digits and underscores, which texts such as
      // "-2.5" are not.
      const DoubleCase& c = info.param;
      return quaverlin::testing::case_name(info.index, c.text);
    });

TEST(Write, QuotedEscapesOnlyQuotesBackslashesAndControls) {
  std::string out;
  write_quoted(out, "a\"b\\c\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9");
  // The separator and the second call also show that write_quoted() appends to the string and does
  // not replace its content.
  out += '|';
  write_quoted(out, std::string_view("\0x", 2));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\"|\"\\u0000x\"");
}

// The written text is always UTF-8: each byte that starts no well-formed
// sequence becomes U+FFFD, so a text taken from a file name or a terminal
// cannot make the reply unreadable.
TEST(Write, QuotedTextIsAlwaysUtf8) {
  // Replacement goes byte by byte, not once per broken sequence: the cut-off e2 82 gives two
  // U+FFFD, and the encoded surrogate ed a0 80 gives three. "a\xff" "b" is split because the hex
  // escape would otherwise take in the b.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xe2\x82x", "\"\xef\xbf\xbd\xef\xbf\xbdx\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& [text, quoted] : cases) {
    std::string out;
    write_quoted(out, text);
    EXPECT_EQ(out, quoted);
    EXPECT_TRUE(parse(out)) << out;
  }
}

// Plain runs are passed over eight bytes at a time: a byte that needs a look
// of its own is still found at every offset in and around such a word.
TEST(Write, QuotedFindsEachSpecialByteInLongPlainRuns) {
  // Besides bytes that need escaping or replacing, the list holds some that must pass unchanged,
  // such as the space, the first byte above the controls. The NUL is built with a count, as a
  // literal would convert to an empty string.
  const std::vector<std::pair<std::string, std::string>> specials = {
      {"\"", "\\\""},       {"\\", "\\\\"},      {"\n", "\\n"},          {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},  {"\x1f", "\\u001f"},   {" ", " "},              {"\x7f", "\x7f"},
      {"~", "~"},            {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xef\xbf\xbd"}, {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [special, written] : specials) {
    // Offsets 0 to 17 cover each position in two eight-byte words and the start of a third.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 6, 7, 8, 15}) {
        const std::string head(before, 'a'), tail(after, 'z');
        std::string out;
        // The second copy ends the text, so a special byte is also met after scanning resumes and
        // in a last, partly filled word.
        write_quoted(out, head + special + tail + special);
        EXPECT_EQ(out, "\"" + head + written + tail + written + "\"") << before << " " << after;
      }
    }
  }
}

// JSON has no form for these numbers, so the names format_double() gives them must not reach the
// written text.
TEST(Write, NonFiniteNumbersAreWrittenAsNull) {
  Array array{Value(std::numeric_limits<double>::quiet_NaN()), Value(std::numeric_limits<double>::infinity())};
  EXPECT_EQ(to_string(Value(array)), "[null,null]");
  EXPECT_EQ(to_pretty_string(Value(array)), "[\n  null,\n  null\n]");
}

TEST(Write, PrettyUsesTwoSpacesAndBareEmptyContainers) {
  auto value = parse(R"({"a":[1,{"b":null}],"c":{},"d":[],"e":"x"})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_pretty_string(*value),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": \"x\"\n"
            "}");
}

TEST(Write, CompactAndPrettyTextReadBackToTheSameValue) {
  // Holds the edges of what must survive: both 64-bit integer limits, an escaped control
  // character, empty containers and an empty key.
  const std::string text =
      R"({"s":"tab\there \"q\" \\ \u0001 é","n":[0,18446744073709551615,-9223372036854775808,)"
      R"(0.1,-2.5e-300,1e300,true,false,null],"o":{"nested":{"deep":[[],{}]}},"":""})";
  auto value = parse(text);
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  auto compact = to_string(*value);
  auto pretty = to_pretty_string(*value);
  auto from_compact = parse(compact);
  auto from_pretty = parse(pretty);
  ASSERT_TRUE(from_compact.has_value());
  ASSERT_TRUE(from_pretty.has_value());
  EXPECT_EQ(*from_compact, *value);
  EXPECT_EQ(*from_pretty, *value);
  // Object equality ignores key order, so comparing the texts is what shows that the order
  // survived too.
  EXPECT_EQ(to_string(*from_pretty), compact);
}

TEST(Write, KeysKeepTheirOrder) {
  Object object{{"z", 1}, {"a", 2}, {"m", 3}};
  // Assigning to an existing key changes the value in place, so z stays first; the new key b goes
  // last.
  object.insert_or_assign("z", Value(9));
  object["b"] = Value("x");
  EXPECT_EQ(to_string(Value(object)), R"({"z":9,"a":2,"m":3,"b":"x"})");
}

}  // namespace
}  // namespace quaverlin::json
