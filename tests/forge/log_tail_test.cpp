// A check's log cut to its last lines: short logs kept as they are, long
// ones headed by the count, line endings of kept lines trimmed, and a log of
// a great many empty lines cut without a list of them.

#include <gtest/gtest.h>

#include <string>

#include "forge/checks.hpp"

namespace quaverlin::forge {
namespace {

TEST(CheckLogTail, KeepsTheLastLinesUnderAHeading) {
  struct Case {
    std::string text;
    std::size_t max_lines;
    std::string expected;
  };
  const Case cases[] = {
      {"", 2, ""},
      {"a\nb\n", 2, "a\nb\n"},
      {"a\r\nb", 2, "a\r\nb"},
      {"a\nb\nc\n", 2, "[... truncated, showing last 2 of 3 lines ...]\nb\nc"},
      {"a\nb\nc", 2, "[... truncated, showing last 2 of 3 lines ...]\nb\nc"},
      {"a\r\nb\r\nc\r\n", 2, "[... truncated, showing last 2 of 3 lines ...]\nb\nc"},
      {"a\nb\nc\r", 1, "[... truncated, showing last 1 of 3 lines ...]\nc\r"},
      {"a\n\n\n", 1, "[... truncated, showing last 1 of 3 lines ...]\n"},
      {"a\n\n\n", 2, "[... truncated, showing last 2 of 3 lines ...]\n\n"},
      {"x\ny\n", 0, "[... truncated, showing last 0 of 2 lines ...]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_to_last_lines(c.text, c.max_lines), c.expected) << c.text;
  }
}

TEST(CheckLogTail, ALogOfManyEmptyLinesKeepsItsTail) {
  const std::string log(std::size_t{8} << 20, '\n');
  const std::string tail = truncate_to_last_lines(log, 200);
  EXPECT_EQ(tail, "[... truncated, showing last 200 of 8388608 lines ...]\n" + std::string(199, '\n'));
}

}  // namespace
}  // namespace quaverlin::forge
