// The stored scrollback and the live output joined with their overlap once.

#include <string>

#include <gtest/gtest.h>

#include "terminal_commands/scrollback.hpp"

namespace quaverlin::terminal_commands {
namespace {

struct JoinCase {
  std::string name;
  std::string stored;
  std::string live;
  std::string joined;
};

class JoinScrollback : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinScrollback, WritesTheOverlapOnce) {
  const auto& c = GetParam();
  const auto joined = join_scrollback(std::vector<std::uint8_t>(c.stored.begin(), c.stored.end()), c.live);
  EXPECT_EQ(std::string(joined.begin(), joined.end()), c.joined);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinScrollback,
    ::testing::Values(JoinCase{"BothEmpty", "", "", ""}, JoinCase{"OnlyStored", "abc", "", "abc"},
                      JoinCase{"OnlyLive", "", "abc", "abc"}, JoinCase{"NoOverlap", "abc", "xyz", "abcxyz"},
                      JoinCase{"PartialOverlap", "hello wor", "world!", "hello world!"},
                      JoinCase{"LiveInsideStoredTail", "abcdef", "def", "abcdef"},
                      JoinCase{"LongestOverlapWins", "abab", "ababc", "ababc"},
                      JoinCase{"RepeatedBytes", "aaaa", "aaab", "aaaab"},
                      JoinCase{"BorderFallback", "xaabaa", "aabaab", "xaabaab"},
                      JoinCase{"StoredShorterThanLive", "lo", "lo there", "lo there"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quaverlin::terminal_commands
