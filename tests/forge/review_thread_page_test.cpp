// One page of GitHub's answer on review threads: which threads are
// resolved, keyed by their first comment, and whether another page follows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>

#include "forge/review_threads.hpp"
#include "json/parse.hpp"

namespace quaverlin::forge {
namespace {

TEST(ReviewThreadPage, ReadsEachThreadWithAFirstCommentIdAndTheNextCursor) {
  struct Case {
    std::string answer;
    std::size_t threads;
    std::unordered_map<std::string, bool> resolved;
    std::optional<std::string> next;
  };
  const std::string head = R"({"data":{"repository":{"pullRequest":{"reviewThreads":)";
  const Case cases[] = {
      {head + R"({"nodes":[{"isResolved":true,"comments":{"nodes":[{"id":"c1"},{"id":"c2"}]}},
                  {"isResolved":"yes","comments":{"nodes":[{"id":"c3"}]}},
                  {"isResolved":true,"comments":{"nodes":[]}},
                  {"comments":{"nodes":[{"id":7}]}}],
          "pageInfo":{"hasNextPage":true,"endCursor":"Y3Vyc29y"}}}}}})",
       4, {{"c1", true}, {"c3", false}}, "Y3Vyc29y"},
      {head + R"({"nodes":[],"pageInfo":{"hasNextPage":false,"endCursor":"x"}}}}}})", 0, {}, std::nullopt},
      {head + R"({"nodes":[],"pageInfo":{"hasNextPage":true,"endCursor":null}}}}}})", 0, {}, std::nullopt},
      {head + R"({"nodes":{},"pageInfo":{"hasNextPage":true,"endCursor":"x"}}}}}})", 0, {}, std::nullopt},
      {R"({"data":null,"errors":[{"message":"no"}]})", 0, {}, std::nullopt},
      {R"([1,2])", 0, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = json::parse(c.answer);
    ASSERT_TRUE(answer) << c.answer;
    std::unordered_map<std::string, bool> resolved;
    const auto page = read_review_thread_page(*answer, resolved);
    EXPECT_EQ(page.threads, c.threads) << c.answer;
    EXPECT_EQ(resolved, c.resolved) << c.answer;
    EXPECT_EQ(page.next_cursor, c.next) << c.answer;
  }
}

}  // namespace
}  // namespace quaverlin::forge
