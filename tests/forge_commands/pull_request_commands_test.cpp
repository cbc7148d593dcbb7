// The pull-request commands over the web remote, for a project whose origin
// is on the HTTPS forge stand-in answering with GitHub's published examples.

#include <gtest/gtest.h>

#include "forge_commands/forge_project.hpp"
#include "forge_commands/pull_request_commands.hpp"
#include "json/parse.hpp"

namespace quaverlin::forge_commands {
namespace {

using testing::ForgeProject;
using testing::ForgeReply;
using testing::github_example;
using testing::kGitHubHost;
using testing::kOtherGitHubHost;

const std::string kRepo = "/api/v3/repos/acme/widget";

// Sets routes and sends nothing. Setting a route again under the same key replaces its answer;
// this function does so for the comments, and the tests do so to turn one answer into a refusal.
void serve_pull_request(testing::ForgeSite& site) {
  site.routes.set("GET " + kRepo + "/pulls", {200, github_example("GET /repos/{owner}/{repo}/pulls")});
  site.routes.set("GET " + kRepo + "/pulls/1347", {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}")});
  site.routes.set("GET " + kRepo + "/pulls/1347/reviews",
                  {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/reviews")});
  site.routes.set("GET " + kRepo + "/pulls/1347/files",
                  {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/files")});
  site.routes.set("GET " + kRepo + "/pulls/1347/comments",
                  {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/comments")});
  // The hash must be the head commit of the published pull request, because the bundle asks for
  // the checks of the commit that the detail names.
  site.routes.set("GET " + kRepo + "/commits/6dcb09b5b57875f334f61aebed695e2e4193db5e/check-runs",
                  {200, github_example("GET /repos/{owner}/{repo}/commits/{ref}/check-runs")});
  // The log is not served here but redirected to a second host, so the client has to make another
  // request there. The 4 in the path is the id of the published check run.
  site.routes.set("GET " + kRepo + "/actions/jobs/4/logs",
                  {302, "", {{"Location", site.origin(kOtherGitHubHost) + "/logs/4.txt?sig=x"}}});
  std::string log;
  // 250 lines are 50 more than the tail keeps, so a tail of 200 must begin at step 51 (250 - 200 +
  // 1).
  for (int i = 1; i <= 250; ++i) log += "step " + std::to_string(i) + "\n";
  site.routes.set("GET /logs/4.txt", {200, log, {}, "text/plain"});
  site.routes.set("GET /api/v3/user", {200, R"({"login":"octocat","id":1})"});
  // The published comment is a reply; its root comes first here.
  auto comments = json::parse(github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/comments")).value();
  // The root starts as a copy of the published comment, so it keeps the same file and line; the
  // fields that set it apart are replaced one by one.
  json::Value root = comments.as_array().front();
  // This has to be the id the published comment gives in in_reply_to_id, or the two would not form
  // one thread.
  root.as_object().insert_or_assign("id", json::Value(8));
  // The GraphQL answer below refers to the root by this node id.
  root.as_object().insert_or_assign("node_id", json::Value("ROOT-8"));
  // The copy still holds the published value, which is now its own id. Null makes it a root
  // instead of a reply to itself.
  root.as_object().insert_or_assign("in_reply_to_id", json::Value(nullptr));
  root.as_object().insert_or_assign("created_at", json::Value("2011-04-14T15:00:00Z"));
  // Root and reply need different authors: the derived status depends on the pull request's
  // author, octocat, having answered the reviewer.
  root.as_object().insert_or_assign("user", json::parse(R"({"login":"reviewer","avatar_url":null})").value());
  root.as_object().insert_or_assign("body", json::Value("Please rename this."));
  comments.as_array().insert(comments.as_array().begin(), std::move(root));
  // The insertion has moved the published comment to index 1. The mark at the end of its body is
  // what the status is read from.
  comments.as_array()[1].as_object().insert_or_assign("body", json::Value("Renamed.\n\n(t:ready)"));
  // Takes the place of the plain published answer set for this path above.
  site.routes.set("GET " + kRepo + "/pulls/1347/comments", {200, json::to_string(comments)});
  // hasNextPage is false, so one request reads all the threads. The node T1 names ROOT-8 as its
  // comment, which ties GraphQL's thread to the comments read over REST.
  site.routes.set("POST /api/graphql",
                  {200, R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":false,)"
                        R"("endCursor":null},"nodes":[{"id":"T1","isResolved":false,"comments":{"nodes":[{"id":"ROOT-8"}]}}]}}}}})"});
}

// Gives text for any reply, so a failed command shows its error in the comparison instead of a
// null pointer being read.
std::string result_of(const json::Value& reply) {
  if (const auto* error = reply.find("error")) return "error: " + json::to_string(*error);
  if (const auto* result = reply.find("result")) return json::to_string(*result);
  return "(no answer) " + json::to_string(reply);
}

TEST(PullRequestCommands, EveryReadOverTheWebRemote) {
  ForgeProject project;
  serve_pull_request(project.site);
  const std::string p = R"({"project_id":")" + project.project_id() + R"(")";
  auto replies = project
                     .run({{"list_project_pull_requests", p + "}"},
                           {"get_pull_request_detail", p + R"(,"pr_number":1347})"},
                           {"list_pull_request_files", p + R"(,"pr_number":1347})"},
                           {"get_pull_request_checks", p + R"(,"sha":"6dcb09b5b57875f334f61aebed695e2e4193db5e"})"},
                           {"get_check_log_tail", p + R"(,"check_id":"4"})"},
                           {"list_review_threads", p + R"(,"pr_number":1347,"pr_author":"octocat"})"},
                           {"load_pr_review_data", p + R"(,"pr_number":1347})"},
                           {"get_forge_username", p + "}"}})
                     .as_array();
  // Eight commands give nine replies, as index 0 comes before the first command's; a command's
  // place in the list, counted from 1, is its reply's index.
  ASSERT_EQ(replies.size(), 9U);
  EXPECT_EQ(result_of(replies[1]),
            R"([{"number":1347,"url":"https://github.com/octocat/Hello-World/pull/1347","title":"Amazing new feature",)"
            R"("state":"open","draft":false,"head_branch":"new-topic","base_branch":"master"}])");
  const auto detail = json::parse(result_of(replies[2]));
  ASSERT_TRUE(detail) << result_of(replies[2]);
  EXPECT_EQ(detail->find("head_sha")->as_string(), "6dcb09b5b57875f334f61aebed695e2e4193db5e");
  EXPECT_EQ(detail->find("reviewers")->as_array().size(), 2U);
  EXPECT_TRUE(result_of(replies[3]).starts_with(R"([{"path":"file1.txt","status":"added","additions":103,)"))
      << result_of(replies[3]);
  EXPECT_EQ(result_of(replies[4]),
            R"([{"id":"4","name":"mighty_readme","status":"neutral","url":"https://github.com/github/hello-world/runs/4",)"
            R"("description":"Mighty Readme report"}])");
  // The log's tail; its address elsewhere was fetched without the token.
  const auto tail = json::parse(result_of(replies[5]));
  ASSERT_TRUE(tail && tail->is_string()) << result_of(replies[5]);
  EXPECT_TRUE(tail->as_string().starts_with("[... truncated, showing last 200 of 250 lines ...]\nstep 51\n"));
  const auto log_fetches = project.site.requests_to(kOtherGitHubHost);
  // One request shows that the redirect was followed once, and makes log_fetches[0] valid to read.
  ASSERT_EQ(log_fetches.size(), 1U);
  EXPECT_FALSE(log_fetches[0].has_header("authorization"));

  const auto threads = json::parse(result_of(replies[6]));
  ASSERT_TRUE(threads && threads->is_array()) << result_of(replies[6]);
  ASSERT_EQ(threads->as_array().size(), 1U);
  const auto& thread = threads->as_array()[0];
  // The thread goes by its root comment's node id and not by GraphQL's T1.
  EXPECT_EQ(thread.find("id")->as_string(), "ROOT-8");
  EXPECT_EQ(thread.find("comments")->as_array().size(), 2U);
  // The author's marked reply is the last word: ready for another look.
  EXPECT_EQ(thread.find("derived_status")->as_string(), "ready_for_review");

  const auto bundle = json::parse(result_of(replies[7]));
  ASSERT_TRUE(bundle && bundle->is_object()) << result_of(replies[7]);
  // The bundle must agree with the single command in every field, so a change made to one of the
  // two paths alone fails here. The same holds for the threads below.
  EXPECT_EQ(json::to_string(*bundle->find("detail")), json::to_string(*detail));
  EXPECT_EQ(bundle->find("files")->as_array().size(), 1U);
  EXPECT_EQ(json::to_string(*bundle->find("threads")), json::to_string(*threads));
  EXPECT_EQ(bundle->find("checks")->as_array().size(), 1U);
  // Null means the checks could be read. The next test covers the refusal, where this field holds
  // the reason.
  EXPECT_TRUE(bundle->find("checks_error")->is_null());
  EXPECT_EQ(bundle->find("forge_username")->as_string(), "octocat");
  EXPECT_EQ(result_of(replies[8]), R"("octocat")");
  for (const auto& request : project.site.requests_to(kGitHubHost)) {
    EXPECT_EQ(request.header("authorization"), "Bearer tok-1") << request.target;
  }
}

TEST(PullRequestCommands, TheReviewBundleRunsInTwoStagesAndSurvivesFailedChecks) {
  ForgeProject project;
  serve_pull_request(project.site);
  // A token without read access to checks: the rest of the bundle stands,
  // and the refusal is told apart from a commit without checks.
  project.site.routes.set("GET " + kRepo + "/commits/6dcb09b5b57875f334f61aebed695e2e4193db5e/check-runs",
                          {403, R"({"message":"Resource not accessible by personal access token"})"});
  // Stage one: detail, reviews, files, user, all in flight together; stage
  // two: comments, GraphQL, checks, the same.
  auto first = std::make_shared<testing::Gathering>(
      std::vector<std::string>{kRepo + "/pulls/1347", kRepo + "/pulls/1347/reviews", kRepo + "/pulls/1347/files",
                               "/api/v3/user"},
      4);
  // These requests cannot join the first stage as a whole: the checks are asked for by the head
  // commit, which is known once the detail has been answered.
  auto second = std::make_shared<testing::Gathering>(
      std::vector<std::string>{kRepo + "/pulls/1347/comments", "/api/graphql",
                               kRepo + "/commits/6dcb09b5b57875f334f61aebed695e2e4193db5e/check-runs"},
      3);
  // The pointers are captured by value, so the interceptor shares the two gatherings and the test
  // can still ask them how many requests met.
  project.site.intercept([first, second](const testing::ForgeRequest& request) {
    if (auto reply = (*first)(request)) return reply;
    return (*second)(request);
  });
  auto bundle = load_pr_review_data(project.app().state(), project.project_id(), 1347);
  ASSERT_TRUE(bundle) << bundle.error().display();
  EXPECT_TRUE(bundle->checks.empty());
  // The text is made of the forge's name, the message from its JSON and the HTTP status in
  // brackets.
  EXPECT_EQ(bundle->checks_error,
            std::optional<std::string>("GitHub error: Resource not accessible by personal access token (403)"));
  EXPECT_EQ(bundle->threads.size(), 1U);
  EXPECT_EQ(first->met(), 4);
  EXPECT_EQ(second->met(), 3);
  // An empty function takes the interceptor away, so the next load is answered from the routes
  // alone and need not bring a full stage together.
  project.site.intercept({});

  project.site.routes.set("GET " + kRepo + "/pulls/1347/files", {403, R"({"message":"Resource not accessible"})"});
  auto refused = load_pr_review_data(project.app().state(), project.project_id(), 1347);
  // The files are not optional as the checks are: their refusal fails the whole load, and no
  // partial bundle is returned.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "GitHub error: Resource not accessible (403)");
}

TEST(PullRequestCommands, AnotherHostNeverReceivesTheToken) {
  ForgeProject project;
  serve_pull_request(project.site);
  // A second remote on another host changes nothing: only origin counts.
  project.app().repo().add_remote("upstream", "https://" + project.site.host(kOtherGitHubHost) + "/acme/widget.git");
  auto listed = list_project_pull_requests(project.app().state(), project.project_id(), std::nullopt);
  ASSERT_TRUE(listed) << listed.error().display();
  // The origin moves to the other host: the project's recorded account is
  // of the first host, so nothing is sent there with it.
  project.app().repo().git({"remote", "set-url", "origin",
                            "https://" + project.site.host(kOtherGitHubHost) + "/acme/widget.git"});
  auto moved = get_pull_request_detail(project.app().state(), project.project_id(), 1347);
  ASSERT_FALSE(moved);
  // The message names the host with its port, as the origin gives it; the saved account is for
  // another one.
  EXPECT_EQ(moved.error().text(),
            "No account saved for " + project.site.host(kOtherGitHubHost) + ". Add one in Settings > Accounts.");
  // Covers both steps at once: neither the extra remote nor the moved origin caused a request to
  // the other host.
  EXPECT_TRUE(project.site.requests_to(kOtherGitHubHost).empty());
  for (const auto& request : project.site.requests()) {
    if (request.header("authorization") == "Bearer tok-1") {
      EXPECT_EQ(request.header("host"), project.site.host(kGitHubHost));
    }
  }
}

}  // namespace
}  // namespace quaverlin::forge_commands
