// The stored scrollback and the live output joined by position: the live
// output follows the stored one whole, whatever it repeats.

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

TEST_P(JoinScrollback, PutsTheLiveOutputAfterTheStoredWhole) {
  const auto& c = GetParam();
  const auto joined = join_scrollback(std::vector<std::uint8_t>(c.stored.begin(), c.stored.end()), c.live);
  EXPECT_EQ(std::string(joined.begin(), joined.end()), c.joined);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinScrollback,
    ::testing::Values(JoinCase{"BothEmpty", "", "", ""}, JoinCase{"OnlyStored", "abc", "", "abc"},
                      JoinCase{"OnlyLive", "", "abc", "abc"}, JoinCase{"Different", "abc", "xyz", "abcxyz"},
                      JoinCase{"TheSameLineAgain", "prompt$ hello\r\n", "prompt$ hello\r\n",
                               "prompt$ hello\r\nprompt$ hello\r\n"},
                      JoinCase{"RepeatedEndAndStart", "hello wor", "world!", "hello worworld!"},
                      JoinCase{"RepeatedBytes", "aaaa", "aaab", "aaaaaaab"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quaverlin::terminal_commands
