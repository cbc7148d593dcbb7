/*
 * Pins the phrase that describe_unexpected() gives for each kind of value, as used in "invalid
 * type" failures. Numbers keep their kind visible, and strings appear quoted with escapes, so that
 * invisible characters show up in a message.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/unexpected.hpp"

namespace quaverlin::json {
namespace {

TEST(DescribeUnexpected, NamesEveryKind) {
  EXPECT_EQ(describe_unexpected(Value()), "null");
  EXPECT_EQ(describe_unexpected(Value(true)), "boolean `true`");
  EXPECT_EQ(describe_unexpected(Value(false)), "boolean `false`");
  EXPECT_EQ(describe_unexpected(Value(5)), "integer `5`");
  EXPECT_EQ(describe_unexpected(Value(-5)), "integer `-5`");
  EXPECT_EQ(describe_unexpected(Value(18446744073709551615ULL)), "integer `18446744073709551615`");
  EXPECT_EQ(describe_unexpected(Value(1.5)), "floating point `1.5`");
  // The `.0` stays, or a double with a whole value would read like an integer.
  EXPECT_EQ(describe_unexpected(Value(2.0)), "floating point `2.0`");
  EXPECT_EQ(describe_unexpected(Value(1e21)), "floating point `1e21`");
  EXPECT_EQ(describe_unexpected(Value(std::numeric_limits<double>::quiet_NaN())), "floating point `NaN`");
  EXPECT_EQ(describe_unexpected(Value(-std::numeric_limits<double>::infinity())), "floating point `-inf`");
  EXPECT_EQ(describe_unexpected(Value(Array{})), "sequence");
  EXPECT_EQ(describe_unexpected(Value(Object{})), "map");
}

TEST(DescribeUnexpected, StringsInDebugForm) {
  struct Case {
    std::string text;
    std::string description;
  };
  for (const auto& c : {
           Case{"80", R"(string "80")"},
           Case{"", R"(string "")"},
           Case{"q\"b\\s", R"(string "q\"b\\s")"},
           Case{std::string("\t\r\n\0", 4), R"(string "\t\r\n\0")"},
           Case{"\x01\x1f\x7f", R"(string "\u{1}\u{1f}\u{7f}")"},
           Case{"it's caf\xc3\xa9 \xf0\x9f\x98\x80", "string \"it's caf\xc3\xa9 \xf0\x9f\x98\x80\""},
           Case{"\xc2\xa0|\xe2\x80\x8b|\xee\x80\x80|\xcc\x81", R"(string "\u{a0}|\u{200b}|\u{e000}|\u{301}")"},
           Case{"\xc2\x85", R"(string "\u{85}")"},
       }) {
    EXPECT_EQ(describe_unexpected(Value(c.text)), c.description);
  }
}

}  // namespace
}  // namespace quaverlin::json
