// `list_checks` on a session whose project's origin is on the HTTPS forge
// stand-in: which commit's checks are asked for, the report and the log
// answers, and every failure in its place.

#include <gtest/gtest.h>

#include "forge/forge_site.hpp"
#include "mcp/output_cap.hpp"
#include "mcp/review_fixture.hpp"
#include "support/repo_builder.hpp"
#include "text/utf8.hpp"

namespace quaverlin::mcp {
namespace {

using testing::ReviewFixture;
using testing::kGitHubRepo;
using testing::kGitLabProject;
using testing::kBitbucketRepo;
using testing::text_of;
using testing::is_error_result;
using quaverlin::testing::github_example;

// This must equal the head SHA inside the pull-request example served below, because the
// check-runs route is built from it and the report title shows its first eight digits, `6dcb09b5`.
const std::string kPrHead = "6dcb09b5b57875f334f61aebed695e2e4193db5e";  // the published pull request's head

// Both answers are keyed by the number in the path, so it must match the pull request the
// fixture's session is linked to. The reviews are served beside the pull request so that a read
// asking for them gets an answer too.
void serve_pull_request(ReviewFixture& f, int number) {
  const std::string pr = kGitHubRepo + "/pulls/" + std::to_string(number);
  f.site.routes.set("GET " + pr, {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}")});
  f.site.routes.set("GET " + pr + "/reviews", {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/reviews")});
}

// Asks git for the commit instead of fixing it in the test. The output ends in a line feed, which
// has to go before the value can be part of a request path or be searched for in one.
std::string worktree_head(ReviewFixture& f) {
  auto out = quaverlin::testing::run_git(f.mcp.worktree(), {"rev-parse", "HEAD"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Two kinds of failure are told apart. Bad arguments come back in the answer's `error` member, as
// JSON-RPC errors; a call that is well formed but can't be carried out comes back as a tool result
// marked as an error, with its reason in the text.
TEST(ListChecks, ArgumentsAndConnectionFailures) {
  ReviewFixture f;
  // `nullopt` sends no parameters at all, which has a message of its own; an object that lacks
  // `directory` or holds a `name` of the wrong type gets the "Invalid parameters: " prefix
  // instead.
  auto missing = f.call("list_checks", std::nullopt);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code, -32602);
  EXPECT_EQ(missing.error->message, "Missing parameters");
  auto no_directory = f.call("list_checks", json::parse(R"({"name":"x"})").value());
  ASSERT_TRUE(no_directory.error);
  EXPECT_TRUE(no_directory.error->message.starts_with("Invalid parameters: ")) << no_directory.error->message;
  auto bad_name = f.call("list_checks", f.args({{"name", json::Value(3)}}));
  ASSERT_TRUE(bad_name.error);
  EXPECT_TRUE(bad_name.error->message.starts_with("Invalid parameters: ")) << bad_name.error->message;

  // The environment's root directory exists but belongs to no project. Only the end of the message
  // is compared, which must tell the caller not to retry and repeat the directory.
  const auto outside = f.mcp.env_.root().string();
  auto foreign = f.call("list_checks", json::parse(R"({"directory":")" + outside + R"("})").value());
  EXPECT_TRUE(is_error_result(foreign));
  EXPECT_TRUE(text_of(foreign).ends_with("You should not retry this tool call. Directory: " + outside))
      << text_of(foreign);

  // The session stays removed for the rest of this test. The next call still gets as far as the
  // session lookup, but once the origin changes the missing account is reported instead, so
  // connecting to the provider comes before looking up the session.
  f.sessions->remove_session(testing::kSessionId);
  auto unknown = f.call("list_checks", f.args());
  EXPECT_TRUE(is_error_result(unknown));
  EXPECT_EQ(text_of(unknown), std::string("Session not found: ") + testing::kSessionId);

  // An origin on a host without a saved account: nothing is sent anywhere.
  f.mcp.project.git({"remote", "set-url", "origin", "https://" + f.site.host(quaverlin::testing::kOtherGitHubHost) +
                                                        "/acme/widget.git"});
  auto no_account = f.call("list_checks", f.args());
  EXPECT_TRUE(is_error_result(no_account));
  EXPECT_EQ(text_of(no_account), "Failed to connect to the Git provider: No account saved for " +
                                     f.site.host(quaverlin::testing::kOtherGitHubHost) +
                                     ". Add one in Settings > Accounts.");
  // This covers every call above, not just the last one: none of these failures may reach the
  // forge.
  EXPECT_TRUE(f.site.requests().empty());
}

TEST(ListChecks, PullRequestHeadOnTheForgeNotTheWorktree) {
  ReviewFixture f(1347);
  serve_pull_request(f, 1347);
  // Only the pull request's head has a check-runs route. Had the tool asked for the worktree's
  // commit, it would not have received this example.
  f.site.routes.set("GET " + kGitHubRepo + "/commits/" + kPrHead + "/check-runs",
                    {200, github_example("GET /repos/{owner}/{repo}/commits/{ref}/check-runs")});
  auto report = f.call("list_checks", f.args());
  ASSERT_FALSE(is_error_result(report)) << text_of(report);
  // The example's single run concluded as neutral, so it counts as "1 other" rather than passed.
  // Its output title becomes the indented line below the check.
  EXPECT_EQ(text_of(report),
            "# CI/CD Checks for github (6dcb09b5)\n\n**1 check** \u2014 1 other\n"
            "\n\u2796 **mighty_readme** \u2014 neutral ([details](https://github.com/github/hello-world/runs/4))\n"
            "  Mighty Readme report\n");
  // Every request, the pull-request read included, must carry the account's token, and none may
  // mention the worktree's commit.
  for (const auto& request : f.site.requests()) {
    EXPECT_EQ(request.header("authorization"), "Bearer tok-github");
    EXPECT_EQ(request.target.find(worktree_head(f)), std::string::npos) << request.target;
  }

  // A failing pull-request read is reported; the worktree's HEAD is not tried.
  f.set_pr(99);
  f.site.routes.set("GET " + kGitHubRepo + "/pulls/99", {404, ""});
  // The request log keeps growing, and the successful call above rightly asked for check-runs.
  // Remembering the count limits the search below to what the failing call sent.
  const auto before = f.site.requests().size();
  auto failed = f.call("list_checks", f.args());
  EXPECT_TRUE(is_error_result(failed));
  // The 404 has an empty body, so the text after "GitHub error: " comes from the status; where the
  // body has a `message`, as in the "boom" answer further down, that is used instead.
  EXPECT_EQ(text_of(failed), "Failed to fetch PR details: GitHub error: not found (404)");
  const auto requests = f.request_lines();
  for (std::size_t i = before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].find("check-runs"), std::string::npos) << requests[i];
  }
}

// A session whose worktree lost its .git has no HEAD to ask for: the
// project's own HEAD is never taken in its place.
TEST(ListChecks, ASessionWithoutItsWorktreeAsksForNoCommit) {
  // Without a linked pull request the commit can come only from the worktree, which is what the
  // next line takes away.
  ReviewFixture f(std::nullopt);
  std::filesystem::remove(f.mcp.worktree() / ".git");
  json::Object args;
  // The call names the project's bare repository, which does have a HEAD that could be read. That
  // makes the error below meaningful: the tool had another commit within reach and must not report
  // on it.
  args.insert_or_assign("directory", f.mcp.project.bare.string());
  auto listed = f.call("list_checks", json::Value(std::move(args)));
  EXPECT_TRUE(is_error_result(listed));
  EXPECT_EQ(text_of(listed), "Could not determine HEAD commit SHA.");
  for (const auto& line : f.request_lines()) EXPECT_EQ(line.find("check-runs"), std::string::npos) << line;
}

TEST(ListChecks, WorktreeHeadWithoutAPullRequestAndTheNamedCheckLog) {
  ReviewFixture f(std::nullopt);
  const auto head = worktree_head(f);
  // The routes below contain this commit, so stop here if git gave anything but a full SHA;
  // otherwise the later failures would point at the wrong cause.
  ASSERT_EQ(head.size(), 40U);
  // The conclusion counts only once a run is completed. Run 11 is completed and failed, run 12 is
  // in progress, and run 13 is queued yet already carries "success", which must still read as
  // pending. Hence "1 failed, 2 pending". Two runs share the name "build" to show which one a
  // lookup by name takes.
  f.site.routes.set("GET " + kGitHubRepo + "/commits/" + head + "/check-runs",
                    {200, R"({"total_count":3,"check_runs":[)"
                          R"({"id":11,"name":"build","status":"completed","conclusion":"failure","html_url":null,"output":null},)"
                          R"({"id":12,"name":"build","status":"in_progress","conclusion":null,"html_url":null,"output":null},)"
                          R"({"id":13,"name":"Lint","status":"queued","conclusion":"success","html_url":null,"output":{"title":null}}]})"});
  std::string log;
  for (int i = 1; i <= 201; ++i) log += "line " + std::to_string(i) + "\r\n";
  f.site.routes.set("GET " + kGitHubRepo + "/actions/jobs/11/logs", {200, log, {}, "text/plain"});

  auto listed = f.call("list_checks", f.args());
  EXPECT_EQ(text_of(listed),
            "# CI/CD Checks for github (" + head.substr(0, 8) + ")\n\n**3 checks** \u2014 1 failed, 2 pending\n"
            "\n\u274c **build** \u2014 failure\n\n\u23f3 **build** \u2014 pending\n\n\u23f3 **Lint** \u2014 pending\n");

  // The first check of the name; the last 200 lines, the fence right after the last one.
  auto build = f.call("list_checks", f.args({{"name", json::Value("build")}}));
  ASSERT_FALSE(is_error_result(build)) << text_of(build);
  std::string tail;
  for (int i = 2; i <= 201; ++i) tail += (i > 2 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(text_of(build), "# Build log for: build\n**Status:** failure\n\n```\n"
                            "[... truncated, showing last 200 of 201 lines ...]\n" + tail + "```");

  // Names match exactly: no other letter case, no prefix.
  for (const std::string name : {"lint", "buil", "build "}) {
    auto none = f.call("list_checks", f.args({{"name", json::Value(name)}}));
    EXPECT_TRUE(is_error_result(none));
    // The names are listed in the order the forge gave them, and a repeated name is repeated here
    // too.
    EXPECT_EQ(text_of(none), "No check named '" + name + "' found. Available checks: build, build, Lint");
  }

  // A log the forge refuses.
  f.site.routes.set("GET " + kGitHubRepo + "/actions/jobs/11/logs", {404, ""});
  // Setting a route again replaces its answer. The listing still succeeds, so the check is found
  // and the message can name it; only the log read fails.
  auto refused = f.call("list_checks", f.args({{"name", json::Value("build")}}));
  EXPECT_TRUE(is_error_result(refused));
  EXPECT_EQ(text_of(refused), "Failed to fetch build log for 'build': GitHub error: not found (404)");

  // A listing the forge refuses fails both modes.
  f.site.routes.set("GET " + kGitHubRepo + "/commits/" + head + "/check-runs", {500, R"({"message":"boom"})"});
  // The log route still answers 404, but the named call reports the listing's 500. The listing is
  // read first, and its failure ends the call before any log is asked for.
  for (auto args : {f.args(), f.args({{"name", json::Value("build")}})}) {
    auto failed = f.call("list_checks", args);
    EXPECT_TRUE(is_error_result(failed));
    EXPECT_EQ(text_of(failed), "Failed to fetch checks: GitHub error: boom (500)");
  }
}

// GitLab needs two reads, the commit's pipeline and then that pipeline's jobs, and the log is a
// job's trace. The test starts with a commit that has no pipeline, then replaces the routes with
// one that has two jobs.
TEST(ListChecks, GitLabPipelineJobsAndTrace) {
  ReviewFixture f(std::nullopt);
  f.use_gitlab();
  const auto head = worktree_head(f);
  f.site.routes.set("GET " + kGitLabProject + "/pipelines", {200, "[]"});
  auto none = f.call("list_checks", f.args({{"name", json::Value("build")}}));
  // With nothing to list, the message ends right after the colon and its space.
  EXPECT_EQ(text_of(none), "No check named 'build' found. Available checks: ");
  auto empty = f.call("list_checks", f.args());
  EXPECT_EQ(text_of(empty), "# CI/CD Checks for gitlab (" + head.substr(0, 8) + ")\n\nNo checks found.");
  // Without a pipeline only the pipelines are asked for.
  for (const auto& line : f.request_lines()) {
    // The routes are keyed by path alone, so the query is checked only here. Descending ids with
    // one result per page select the newest pipeline of the commit. The loop has to stay above the
    // routes for pipeline 77, since later calls also ask for jobs.
    EXPECT_EQ(line, "GET " + kGitLabProject + "/pipelines?sha=" + head + "&per_page=1&order_by=id&sort=desc");
  }

  f.site.routes.set("GET " + kGitLabProject + "/pipelines", {200, R"([{"id":77,"status":"failed","web_url":"https://gl/p/77"}])"});
  // GitLab's words are translated before they are counted: "failed" becomes "failure" and "manual"
  // becomes "neutral", which falls under other. The null `web_url` leaves out the link.
  f.site.routes.set("GET " + kGitLabProject + "/pipelines/77/jobs",
                    {200, R"([{"id":702,"name":"build","status":"failed","web_url":"https://gl/j/702"},)"
                          R"({"id":703,"name":"docs","status":"manual","web_url":null}])"});
  f.site.routes.set("GET " + kGitLabProject + "/jobs/702/trace", {200, "line 1\r\nline 2\r\n", {}, "text/plain"});
  auto listed = f.call("list_checks", f.args());
  EXPECT_EQ(text_of(listed), "# CI/CD Checks for gitlab (" + head.substr(0, 8) +
                                 ")\n\n**2 checks** \u2014 1 failed, 1 other\n"
                                 "\n\u274c **build** \u2014 failure ([details](https://gl/j/702))\n"
                                 "\n\u2796 **docs** \u2014 neutral\n");
  // A short log comes back as it is: its own last line feed puts the fence on a line of its own.
  auto build = f.call("list_checks", f.args({{"name", json::Value("build")}}));
  EXPECT_EQ(text_of(build), "# Build log for: build\n**Status:** failure\n\n```\nline 1\r\nline 2\r\n```");
  // GitLab takes its token in a header of its own, not as the bearer token used for GitHub.
  for (const auto& request : f.site.requests()) EXPECT_EQ(request.header("private-token"), "tok-gitlab");
}

// 200 lines can still be megabytes (progress meters joined by "\r"): the
// reply keeps the log's end within the tool output cap, and says so.
TEST(ListChecks, ALogOfLongLinesIsCutToTheReplyCapKeepingItsEnd) {
  ReviewFixture f(std::nullopt);
  f.use_gitlab();
  f.site.routes.set("GET " + kGitLabProject + "/pipelines", {200, R"([{"id":77,"status":"failed","web_url":"https://gl/p/77"}])"});
  f.site.routes.set("GET " + kGitLabProject + "/pipelines/77/jobs",
                    {200, R"([{"id":702,"name":"build","status":"failed","web_url":"https://gl/j/702"}])"});
  std::string trace;
  // One outer pass writes 1000 steps of 8 bytes plus their digits, 10890 bytes, before its only
  // line feed. Two hundred of them make about 2.18 million bytes in 201 lines, so cutting to 200
  // lines removes just one long line and the byte limit has to do the rest.
  for (int i = 0; i < 200; ++i) {
    for (int step = 0; step < 1000; ++step) trace += "\xC3\xA9tape " + std::to_string(step) + "\r";
    trace += "line " + std::to_string(i) + " done\n";
  }
  trace += "error: the build failed\n";
  ASSERT_GT(trace.size(), 8 * kToolOutputCap);
  f.site.routes.set("GET " + kGitLabProject + "/jobs/702/trace", {200, trace, {}, "text/plain"});
  auto build = f.call("list_checks", f.args({{"name", json::Value("build")}}));
  ASSERT_FALSE(is_error_result(build)) << text_of(build).substr(0, 300);
  const auto text = text_of(build);
  EXPECT_LE(text.size(), kToolOutputCap);
  // The lower bound keeps the cut from being too eager: the reply may fall short of the cap by
  // less than 100 bytes.
  EXPECT_GT(text.size(), kToolOutputCap - 100);
  // The notice stands before the fence, so it can't be mistaken for log output, and it gives the
  // job's page, where the rest can be read.
  const std::string head = "# Build log for: build\n**Status:** failure\n\n"
                           "[output truncated at 262144 bytes \u2014 only the end of the log is shown. View it at: "
                           "https://gl/j/702]\n```\n";
  EXPECT_TRUE(text.starts_with(head)) << text.substr(0, 300);
  // The end of a build log usually holds the error, so that is the part kept. The final line feed
  // is gone and the fence follows the last character.
  EXPECT_TRUE(text.ends_with("line 199 done\nerror: the build failed```")) << text.substr(text.size() - 100);
  // The accented letter takes two bytes and occurs in every step, so a cut at an arbitrary byte
  // could begin with its second half. The kept part has to start at a whole character.
  EXPECT_TRUE(text::is_valid_utf8(text));
}

TEST(ListChecks, BitbucketStatusesHaveNoLogButTheirPage) {
  ReviewFixture f(std::nullopt);
  f.use_bitbucket();
  const auto head = worktree_head(f);
  // "STOPPED" is shown as "error" and counted as failed; "SUCCESSFUL" is shown as "success" and
  // counted as passed.
  f.site.routes.set("GET " + kBitbucketRepo + "/commit/" + head + "/statuses",
                    {200, R"({"values":[{"name":"CI","state":"STOPPED","url":"https://ci/9","description":"halted"},)"
                          R"({"name":"Scan","state":"SUCCESSFUL","url":null,"description":null}]})"});
  auto listed = f.call("list_checks", f.args());
  EXPECT_EQ(text_of(listed), "# CI/CD Checks for bitbucket (" + head.substr(0, 8) +
                                 ")\n\n**2 checks** \u2014 1 passed, 1 failed\n"
                                 "\n\u274c **CI** \u2014 error ([details](https://ci/9))\n  halted\n"
                                 "\n\u2705 **Scan** \u2014 success\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CI", "Build logs are not directly available for 'CI' on this Git provider. View it at: https://ci/9"},
      {"Scan", "Build logs are not directly available for 'Scan' on this Git provider."},
  };
  for (const auto& [name, expected] : cases) {
    auto answer = f.call("list_checks", f.args({{"name", json::Value(name)}}));
    // A check that exists but has no readable log is a normal answer, not an error. The page is
    // mentioned only if the check has a URL, so "Scan" gets the sentence without it.
    EXPECT_FALSE(is_error_result(answer));
    EXPECT_EQ(text_of(answer), expected);
  }
}

// A Bitbucket pull request without a commit names its head by its branch,
// which goes into the path once encoded, as one segment.
TEST(ListChecks, ABitbucketHeadNamedByItsBranchIsEncodedOnce) {
  ReviewFixture f;
  f.use_bitbucket();
  const std::string pr = kBitbucketRepo + "/pullrequests/7";
  // The source has a branch but no `commit`, which leaves the branch name as the only way to name
  // the head.
  f.site.routes.set("GET " + pr, {200, R"({"id":7,"title":"T","state":"OPEN","source":{"branch":{"name":"feature/login"}},)"
                                       R"("destination":{"branch":{"name":"main"}},"links":{"html":{"href":"https://bb/7"}},)"
                                       R"("author":{"display_name":"Alice","nickname":"alice"}})"});
  // The slash in `feature/login` must arrive as `%2F`. Left as it is it would split the name into
  // two path segments, and encoded twice it would become `%252F`; neither form matches this route.
  f.site.routes.set("GET " + kBitbucketRepo + "/commit/feature%2Flogin/statuses",
                    {200, R"({"values":[{"name":"CI","state":"SUCCESSFUL","url":null,"description":null}]})"});
  auto listed = f.call("list_checks", f.args());
  EXPECT_FALSE(is_error_result(listed)) << text_of(listed);
  EXPECT_NE(text_of(listed).find("**1 check** \u2014 1 passed"), std::string::npos) << text_of(listed);
}

}  // namespace
}  // namespace quaverlin::mcp
