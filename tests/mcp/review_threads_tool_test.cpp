// `get_review_threads` on a session whose pull request lives on the HTTPS
// forge stand-in, GitHub-shaped: the review comments over REST, their
// resolution over GraphQL, and the statuses the markers give each thread.

#include <gtest/gtest.h>

#include "forge/forge_site.hpp"
#include "mcp/review_fixture.hpp"

namespace quaverlin::mcp {
namespace {

using quaverlin::testing::github_example;
using testing::is_error_result;
using testing::kGitHubRepo;
using testing::ReviewFixture;
using testing::text_of;

// A review comment in GitHub's published shape, its members replaced.
json::Value review_comment(std::int64_t id, const std::string& node, const std::string& login,
                           const std::string& body, const std::string& created, std::optional<std::int64_t> line,
                           std::optional<std::int64_t> original_line, std::optional<std::int64_t> reply_to) {
  // Members not replaced below keep the example's values; the path file1.txt in the expected
  // report comes from there.
  auto list = json::parse(github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/comments")).value();
  json::Value comment = list.as_array().front();
  auto& o = comment.as_object();
  o.insert_or_assign("id", json::Value(id));
  o.insert_or_assign("node_id", json::Value(node));
  // The login sits inside the nested user object, so it is changed in place and the rest of that
  // object stays.
  o.find("user")->as_object().insert_or_assign("login", json::Value(login));
  o.insert_or_assign("body", json::Value(body));
  o.insert_or_assign("created_at", json::Value(created));
  // A missing number is written as an explicit null, not left out. Null here with original_line 2
  // is how C3 below becomes a thread shown as "(outdated)" with no line number.
  o.insert_or_assign("line", line ? json::Value(*line) : json::Value(nullptr));
  o.insert_or_assign("original_line", original_line ? json::Value(*original_line) : json::Value(nullptr));
  o.insert_or_assign("in_reply_to_id", reply_to ? json::Value(*reply_to) : json::Value(nullptr));
  // Six lines, of which the report keeps the last four: the @@ line and a are cut, and b, +c, +d
  // and e remain.
  o.insert_or_assign("diff_hunk", json::Value("@@ -1,3 +1,4 @@\n a\n b\n+c\n+d\n e"));
  return comment;
}

// The GraphQL answer that tells which threads are resolved. A thread is tied to its REST comments
// by the node id of its first comment: {"C1", false} gives thread PRRT_C1 holding comment C1. The
// report shows C1, not PRRT_C1, as the thread's id. An empty list gives an empty nodes array.
std::string resolution(const std::vector<std::pair<std::string, bool>>& threads) {
  std::string nodes;
  for (const auto& [first_comment, resolved] : threads) {
    if (!nodes.empty()) nodes += ",";
    nodes += R"({"id":"PRRT_)" + first_comment + R"(","isResolved":)" + (resolved ? "true" : "false") +
             R"(,"comments":{"nodes":[{"id":")" + first_comment + R"("}]}})";
  }
  // hasNextPage is false, so this one page holds all the threads.
  return R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":false,"endCursor":null},"nodes":[)" +
         nodes + "]}}}}}";
}

// Serves the pull request and its reviews; the comments and the GraphQL answer are left to each
// test. The number in the path must match the one given to the fixture, 1347. Setting a route
// again replaces its answer, which the failure test uses to recover from its 502.
void serve_pull_request(ReviewFixture& f) {
  const std::string pr = kGitHubRepo + "/pulls/1347";
  f.site.routes.set("GET " + pr, {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}")});
  f.site.routes.set("GET " + pr + "/reviews", {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/reviews")});
}

// Bad arguments come back as JSON-RPC errors, while a foreign directory or an unknown session
// gives a tool result marked as an error.
TEST(GetReviewThreads, AnswersBeforeTheForge) {
  ReviewFixture f(std::nullopt);
  auto missing = f.call("get_review_threads", std::nullopt);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code, -32602);
  EXPECT_EQ(missing.error->message, "Missing directory parameter");
  // The directory is present but is a number, so it is refused as unreadable, not as missing. The
  // check covers the fixed prefix and leaves the parser's wording free.
  auto unreadable = f.call("get_review_threads", json::parse(R"({"directory":5})").value());
  ASSERT_TRUE(unreadable.error);
  EXPECT_TRUE(unreadable.error->message.starts_with("Invalid parameters: ")) << unreadable.error->message;

  const auto outside = f.mcp.env_.root().string();
  auto foreign = f.call("get_review_threads", json::parse(R"({"directory":")" + outside + R"("})").value());
  EXPECT_TRUE(is_error_result(foreign));
  EXPECT_TRUE(text_of(foreign).ends_with("Directory: " + outside)) << text_of(foreign);

  // Without a pull request: a plain answer, and the forge is never asked.
  auto no_pr = f.call("get_review_threads", f.args());
  EXPECT_FALSE(is_error_result(no_pr));
  EXPECT_EQ(text_of(no_pr), "This session is not connected to a pull request.");

  // Comes after the call above, which needs the registry entry. The fixture still calls with the
  // same session id, so the lookup itself now fails.
  f.sessions->remove_session(testing::kSessionId);
  auto unknown = f.call("get_review_threads", f.args());
  EXPECT_TRUE(is_error_result(unknown));
  EXPECT_EQ(text_of(unknown), std::string("Session not found: ") + testing::kSessionId);
  // Covers all the calls above, not just the last one.
  EXPECT_TRUE(f.site.requests().empty());
}

TEST(GetReviewThreads, ReportsEveryThreadWithItsStatus) {
  ReviewFixture f(1347);
  serve_pull_request(f);
  // octocat wrote the pull request; hubot reviews it.
  json::Array comments;
  // C1 gets the author's reply ending in the ready marker, with two spaces after it that must not
  // hide it. C3 has no current line and is resolved through GraphQL. C4 has the same marker, but
  // the reviewer answers after it, so the thread is open again.
  comments.push_back(review_comment(1, "C1", "hubot", "Rename this.", "2026-01-01T10:00:00Z", 4, 4, std::nullopt));
  comments.push_back(review_comment(2, "C2", "octocat", "Renamed.\n\n(t:ready)  ", "2026-01-01T11:00:00Z", 4, 4, 1));
  comments.push_back(review_comment(3, "C3", "hubot", "Needs a test.", "2026-01-01T10:30:00Z", std::nullopt, 2, std::nullopt));
  comments.push_back(review_comment(4, "C4", "hubot", "Typo.", "2026-01-01T10:40:00Z", 9, 9, std::nullopt));
  comments.push_back(review_comment(5, "C5", "octocat", "Done (t:ready)", "2026-01-01T11:10:00Z", 9, 9, 4));
  comments.push_back(review_comment(6, "C6", "hubot", "Not quite.", "2026-01-01T11:20:00Z", 9, 9, 4));
  f.site.routes.set("GET " + kGitHubRepo + "/pulls/1347/comments", {200, json::to_string(json::Value(std::move(comments)))});
  // Keyed by the comments that start threads; the replies C2, C5 and C6 need no entry.
  f.site.routes.set("POST /api/graphql", {200, resolution({{"C1", false}, {"C3", true}, {"C4", false}})});

  auto report = f.call("get_review_threads", f.args());
  ASSERT_FALSE(is_error_result(report)) << text_of(report);
  const std::string hunk = "\n```diff\n b\n+c\n+d\n e\n```\n";
  // One thread per status gives the counts 1, 1 and 1. Bodies are printed unchanged, so the marker
  // and even its two trailing spaces stay in the text of C2.
  EXPECT_EQ(text_of(report),
            "# PR #1347: Amazing new feature\n\n"
            "**3 threads** \u2014 1 open, 1 ready for review, 1 completed\n"
            "\n---\n\n## Thread 1 (id: `C1`) \u2014 [READY FOR REVIEW] file1.txt:4\n" + hunk +
            "\n**hubot** (2026-01-01T10:00:00Z)\nRename this.\n"
            "\n**octocat** (2026-01-01T11:00:00Z)\nRenamed.\n\n(t:ready)  \n"
            "\n---\n\n## Thread 2 (id: `C3`) \u2014 [COMPLETED] file1.txt (outdated)\n" + hunk +
            "\n**hubot** (2026-01-01T10:30:00Z)\nNeeds a test.\n"
            "\n---\n\n## Thread 3 (id: `C4`) \u2014 [OPEN] file1.txt:9\n" + hunk +
            "\n**hubot** (2026-01-01T10:40:00Z)\nTypo.\n"
            "\n**octocat** (2026-01-01T11:10:00Z)\nDone (t:ready)\n"
            "\n**hubot** (2026-01-01T11:20:00Z)\nNot quite.\n");
  // The token is "tok-" plus the account type, as the fixture saved it; the GraphQL request must
  // carry it as well as the REST ones.
  for (const auto& request : f.site.requests()) EXPECT_EQ(request.header("authorization"), "Bearer tok-github");
}

TEST(GetReviewThreads, ForgeFailuresAreReportedWithoutAPartialReport) {
  ReviewFixture f(1347);
  // The body is HTML, not JSON, so the expected message rests on the status code alone.
  f.site.routes.set("GET " + kGitHubRepo + "/pulls/1347", {502, "<html>bad gateway</html>"});
  auto detail = f.call("get_review_threads", f.args());
  EXPECT_TRUE(is_error_result(detail));
  EXPECT_EQ(text_of(detail), "Failed to fetch PR details: GitHub error: service temporarily unavailable (502)");
  // A failed pull request lookup ends the call before the comments are asked for. This check
  // stands ahead of the next step, whose call does request them.
  for (const auto& line : f.request_lines()) EXPECT_EQ(line.find("/comments"), std::string::npos) << line;

  serve_pull_request(f);
  // The pull request now loads and the comments fail. Here the forge's JSON message is passed on,
  // and the prefix names the step that failed.
  f.site.routes.set("GET " + kGitHubRepo + "/pulls/1347/comments", {403, R"({"message":"Resource not accessible"})"});
  auto threads = f.call("get_review_threads", f.args());
  EXPECT_TRUE(is_error_result(threads));
  EXPECT_EQ(text_of(threads), "Failed to fetch review threads: GitHub error: Resource not accessible (403)");

  // An empty list is a success, not a failure: the heading is followed by a plain sentence.
  f.site.routes.set("GET " + kGitHubRepo + "/pulls/1347/comments", {200, "[]"});
  f.site.routes.set("POST /api/graphql", {200, resolution({})});
  auto none = f.call("get_review_threads", f.args());
  EXPECT_FALSE(is_error_result(none));
  EXPECT_EQ(text_of(none), "# PR #1347: Amazing new feature\n\nNo review threads.");
}

}  // namespace
}  // namespace quaverlin::mcp
