// The Markdown report of a pull request's review threads.

#include <gtest/gtest.h>

#include "mcp/review_threads_report.hpp"

namespace quaverlin::mcp {
namespace {

using forge::ReviewComment;
using forge::ReviewThread;
using forge::ReviewThreadStatus;

// Compares the complete Markdown text of format_review_threads_report with hand-written strings,
// so a changed blank line or line feed fails a case. Threads are built in memory: this helper sets
// the heading's parts, and small lambdas in the test add a hunk, the outdated mark or comments.
// The status is passed in directly, since nothing here derives it from comment markers.
ReviewThread thread(std::string id, std::optional<ReviewThreadStatus> status, std::optional<std::string> path = {},
                    std::optional<std::int64_t> line = {}) {
  ReviewThread t;
  t.id = std::move(id);
  t.derived_status = status;
  t.path = std::move(path);
  t.line = line;
  return t;
}

TEST(ReviewThreadsReport, Reports) {
  // Takes and returns the thread by value, so the helpers nest, as in
  // commented(with_hunk(thread(...), ...)).
  auto with_hunk = [](ReviewThread t, std::string hunk) {
    t.diff_hunk = std::move(hunk);
    return t;
  };
  auto outdated = [](ReviewThread t) {
    t.outdated = true;
    return t;
  };
  // The second time is the word "later", which the report must print as it stands, so a formatter
  // that parsed times would fail here.
  auto commented = [](ReviewThread t) {
    t.comments.push_back(ReviewComment{"c1", "bob", std::nullopt, "Why *this*?", std::nullopt, "2026-01-02T03:04:05Z", {}});
    t.comments.push_back(ReviewComment{"c2", "alice", std::nullopt, "Fixed.\n\n(t:ready)", std::nullopt, "later", {}});
    return t;
  };
  struct Case {
    const char* what;
    std::vector<ReviewThread> threads;
    std::string expected;
  };
  const std::string head = "# PR #12: Tidy `parser`\n\n";
  // In the long hunk the final line feed opens no further line, leaving six: the last four are -b,
  // +B, c and d, and the @@ line and a drop out.
  const std::vector<Case> cases = {
      {"no threads: no final line feed", {}, head + "No review threads."},
      {"one thread without a path: nothing after the label", {thread("T1", ReviewThreadStatus::open)},
       head + "**1 thread** \u2014 1 open, 0 ready for review, 0 completed\n"
              "\n---\n\n## Thread 1 (id: `T1`) \u2014 [OPEN]\n"},
      {"labels by status, an unset one counted as open; path with and without a line; outdated",
       {thread("A", ReviewThreadStatus::ready_for_review, "src/a.cpp", 10),
        outdated(thread("B", ReviewThreadStatus::completed, "src/b.cpp")), thread("C", std::nullopt)},
       head + "**3 threads** \u2014 1 open, 1 ready for review, 1 completed\n"
              "\n---\n\n## Thread 1 (id: `A`) \u2014 [READY FOR REVIEW] src/a.cpp:10\n"
              "\n---\n\n## Thread 2 (id: `B`) \u2014 [COMPLETED] src/b.cpp (outdated)\n"
              "\n---\n\n## Thread 3 (id: `C`) \u2014 [OPEN]\n"},
      {"the last four lines of a hunk, carriage returns dropped, a final line feed adding no line",
       {with_hunk(thread("H", ReviewThreadStatus::open, "x", 6), "@@ -1,5 +1,5 @@\r\n a\r\n-b\r\n+B\r\n c\r\n d\r\n")},
       head + "**1 thread** \u2014 1 open, 0 ready for review, 0 completed\n"
              "\n---\n\n## Thread 1 (id: `H`) \u2014 [OPEN] x:6\n\n```diff\n-b\n+B\n c\n d\n```\n"},
      {"a short hunk whole, then the comments unescaped",
       {commented(with_hunk(thread("S", ReviewThreadStatus::ready_for_review, "y", 1), "@@ -0,0 +1 @@\n+x"))},
       head + "**1 thread** \u2014 0 open, 1 ready for review, 0 completed\n"
              "\n---\n\n## Thread 1 (id: `S`) \u2014 [READY FOR REVIEW] y:1\n\n```diff\n@@ -0,0 +1 @@\n+x\n```\n"
              "\n**bob** (2026-01-02T03:04:05Z)\nWhy *this*?\n"
              "\n**alice** (later)\nFixed.\n\n(t:ready)\n"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and c.what tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(format_review_threads_report(12, "Tidy `parser`", c.threads), c.expected) << c.what;
}

}  // namespace
}  // namespace quaverlin::mcp
