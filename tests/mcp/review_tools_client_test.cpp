// The review and CI tools as an agent reaches them: the official MCP client
// over HTTP with the session's token, and refused without it.

#include <gtest/gtest.h>

#include "forge/forge_site.hpp"
#include "mcp/review_fixture.hpp"

namespace quaverlin::mcp {
namespace {

using quaverlin::testing::github_example;
using testing::kGitHubRepo;
using testing::ReviewFixture;

// Runs five tools in one client session against a scripted forge, then repeats the same steps with
// a token the server does not know. The first run checks the answers, the events sent and that no
// result is an error; the second must fail to connect and leave the forge's request count
// unchanged. One example comment backs the list, the new comment, the reply and the edit, so its
// ids link the routes to the tool arguments.
TEST(ReviewToolsOverTheClient, AnswerTheSessionsTokenAndRefuseWithoutIt) {
  ReviewFixture f(1347);
  const std::string pr = kGitHubRepo + "/pulls/1347";
  f.site.routes.set("GET " + pr, {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}")});
  f.site.routes.set("GET " + pr + "/reviews", {200, "[]"});
  auto listed = json::parse(github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/comments")).value();
  auto comment = listed.as_array().front();
  // Null makes the comment the start of a thread, so its node id serves as both thread id and
  // comment id in the steps below.
  comment.as_object().insert_or_assign("in_reply_to_id", json::Value(nullptr));
  const auto node = comment.find("node_id")->as_string();
  // The tools are given the node id, but the reply and edit routes are addressed by this number,
  // so both are read from the same comment.
  const auto rest_id = std::to_string(comment.find("id")->as_unsigned());
  f.site.routes.set("GET " + pr + "/comments", {200, "[" + json::to_string(comment) + "]"});
  f.site.routes.set("POST " + pr + "/comments", {201, json::to_string(comment)});
  // The session's checkout is one of the pull request's commits: a comment goes there.
  auto checkout = quaverlin::testing::run_git(f.mcp.worktree(), {"rev-parse", "HEAD"});
  while (!checkout.empty() && checkout.back() == '\n') checkout.pop_back();
  f.site.routes.set("GET " + pr + "/commits", {200, R"([{"sha":")" + checkout + R"("}])"});
  f.site.routes.set("POST " + pr + "/comments/" + rest_id + "/replies", {201, json::to_string(comment)});
  f.site.routes.set("PATCH " + kGitHubRepo + "/pulls/comments/" + rest_id, {200, json::to_string(comment)});
  // No thread is listed here, yet the report must still count one: threads come from the REST
  // comments, and this answer adds their resolution.
  f.site.routes.set("POST /api/graphql",
                    {200, R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":false},"nodes":[]}}}}})"});
  f.site.routes.set("GET " + kGitHubRepo + "/commits/6dcb09b5b57875f334f61aebed695e2e4193db5e/check-runs",
                    {200, github_example("GET /repos/{owner}/{repo}/commits/{ref}/check-runs")});
  // Already a quoted and escaped JSON string, so the steps insert it without quotes of their own.
  const std::string dir = json::to_string(json::Value(f.mcp.worktree().string()));
  const std::string steps = R"([{"op":"call","name":"list_checks","arguments":{"directory":)" + dir + R"(}},)"
                            R"({"op":"call","name":"get_review_threads","arguments":{"directory":)" + dir + R"(}},)"
                            R"({"op":"call","name":"create_pr_comment","arguments":{"directory":)" + dir +
                            R"(,"path":"a.txt","line":2,"body":"Why?"}},)"
                            R"({"op":"call","name":"reply_to_pr_thread","arguments":{"directory":)" + dir +
                            R"(,"thread_id":")" + node + R"(","body":"Because."}},)"
                            R"({"op":"call","name":"edit_pr_comment","arguments":{"directory":)" + dir +
                            R"(,"thread_id":")" + node + R"(","comment_id":")" + node + R"(","body":"Why not?"}}])";
  auto out = f.mcp.run_client(steps, f.mcp.token);
  ASSERT_TRUE(out.find("connected")->as_bool()) << json::to_string(out);
  const auto& results = out.find("results")->as_array();
  // Stops the test before results are read by index; they follow the order of the steps.
  ASSERT_EQ(results.size(), 5U);
  auto text = [&](std::size_t i) { return results[i].find("content")->as_array().at(0).find("text")->as_string(); };
  EXPECT_TRUE(text(0).starts_with("# CI/CD Checks for github (6dcb09b5)\n\n**1 check**")) << text(0);
  // Success means the member is absent, not present as false.
  EXPECT_EQ(results[0].find("isError"), nullptr);
  EXPECT_TRUE(text(1).starts_with("# PR #1347: Amazing new feature\n\n**1 thread**")) << text(1);
  EXPECT_EQ(text(2), "Issue created on a.txt:2");
  EXPECT_EQ(text(3), "Thread " + node + " reply posted");
  EXPECT_EQ(text(4), "Comment " + node + " updated in thread " + node);
  for (const auto& result : results) EXPECT_EQ(result.find("isError"), nullptr) << json::to_string(result);
  // One event for each of the three writes: create, reply and edit. The two reading tools add
  // none.
  EXPECT_EQ(f.events_named("pr:review_threads_changed").size(), 3U);
  // Taken after the accepted run, as the baseline for the refused one.
  const auto asked = f.site.requests().size();

  auto refused = f.mcp.run_client(steps, "-");
  EXPECT_FALSE(refused.find("connected")->as_bool()) << json::to_string(refused);
  EXPECT_NE(refused.find("error")->as_string().find("Missing or unknown session token"), std::string::npos);
  // The same steps would have asked the forge again, so an equal count shows that none of them got
  // through.
  EXPECT_EQ(f.site.requests().size(), asked);
}

}  // namespace
}  // namespace quaverlin::mcp
