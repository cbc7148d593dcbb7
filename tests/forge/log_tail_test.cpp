// A check's log cut to its last lines: short logs kept as they are, long
// ones headed by the count, line endings of kept lines trimmed, a log of a
// great many empty lines cut without a list of them, and a log far longer
// than is read, streamed by a forge's stand-in, read from its end.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "forge/checks.hpp"
#include "forge/forge_site.hpp"

namespace quaverlin::forge {
namespace {

using config_records::ForgeType;
using testing::ForgeReply;
using testing::ForgeSite;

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
      {"x\ny", 0, "[... truncated, showing last 0 of 2 lines ...]\n"},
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

// 40 MiB of numbered lines of 32 bytes each, then the failure, handed out
// 64 KiB at a time: the stand-in never holds the log.
constexpr std::size_t kLongLogLines = (std::size_t{40} << 20) / 32;

std::string long_log_line(std::size_t n) { return fmt::format("step {:010} of the long job\n", n); }

std::function<std::string()> long_log_pieces() {
  return [next = std::size_t{0}, failed = false]() mutable {
    std::string piece;
    while (next < kLongLogLines && piece.size() < (std::size_t{64} << 10)) piece += long_log_line(next++);
    if (piece.empty() && !failed) {
      failed = true;
      piece = "FAILED: last line\n";
    }
    return piece;
  };
}

TEST(CheckLogTail, ALogLongerThanIsReadComesBackAsItsLastLines) {
  ASSERT_EQ(long_log_line(0).size(), 32U);
  // Its last 8 MiB: the failure's 18 bytes and 8388590 bytes of lines, the
  // first of them begun before (and left out), so 262143 whole lines.
  std::string expected = "[... truncated, showing last 200 of 262144 lines ...]\n";
  for (std::size_t n = kLongLogLines - 199; n < kLongLogLines; ++n) expected += long_log_line(n);
  expected += "FAILED: last line";

  struct Case {
    ForgeType type;
    // Method and path, and the answer.
    std::vector<std::pair<std::string, ForgeReply>> routes;
  };
  ForgeSite site;
  const ForgeReply streamed{200, "", {}, "text/plain", {}, long_log_pieces()};
  const std::vector<Case> cases{
      // GitHub's job log: the API sends the request on to the log's storage.
      {ForgeType::github,
       {{"GET /api/v3/repos/acme/widget/actions/jobs/9/logs",
         ForgeReply{302, "", {{"Location", site.origin(testing::kOtherGitHubHost) + "/logs/9.txt?sig=x"}}}},
        {"GET /logs/9.txt", streamed}}},
      {ForgeType::gitlab, {{"GET /api/v4/projects/acme%2Fwidget/jobs/9/trace", streamed}}},
  };
  for (const auto& c : cases) {
    for (const auto& [route, reply] : c.routes) site.routes.set(route, reply);
    auto tail = forge_check_log_tail(testing::site_client(site, c.type), "9");
    ASSERT_TRUE(tail) << tail.error().display();
    EXPECT_EQ(*tail, expected) << config_records::format_forge_type(c.type);
  }
}

}  // namespace
}  // namespace quaverlin::forge
