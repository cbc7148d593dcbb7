// The GitHub reads against an HTTPS stand-in that answers with GitHub's own
// published examples: what is sent (headers, paths, pages), what is read
// back, and where the token may go.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "forge/checks.hpp"
#include "forge/forge_site.hpp"
#include "forge/pull_requests.hpp"
#include "forge/review_threads.hpp"
#include "json/parse.hpp"

namespace quaverlin::forge {
namespace {

using config_records::ForgeType;
using testing::ForgeReply;
using testing::ForgeSite;
using testing::github_example;
using testing::kGitHubHost;
using testing::kOtherGitHubHost;

ForgeClient github_client(ForgeSite& site, std::shared_ptr<const ForgeHttp> http = nullptr) {
  return create_forge_client(ForgeInfo{ForgeType::github, site.host(kGitHubHost), "acme", "widget"}, "tok-1",
                             std::nullopt, false, std::move(http));
}

// Enterprise hosts serve the REST API under /api/v3 and GraphQL at /api/graphql, so a GraphQL
// route is never built from this prefix.
const std::string kRepo = "/api/v3/repos/acme/widget";

TEST(GitHubReads, DetailFromPublishedExamplesWithBothRequestsInFlightTogether) {
  ForgeSite site;
  site.routes.set("GET " + kRepo + "/pulls/1347", {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}")});
  site.routes.set("GET " + kRepo + "/pulls/1347/reviews",
                  {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/reviews")});
  // If the two reads ran one after the other, the first would wait its 10 seconds alone and go on
  // unmet, and the second would then find both arrived: met() would be 1, not 2. The paths are
  // compared without their query.
  auto together = std::make_shared<testing::Gathering>(
      std::vector<std::string>{kRepo + "/pulls/1347", kRepo + "/pulls/1347/reviews"}, 2);
  // The handler is stored in a std::function, which needs a copyable callable, and a Gathering
  // holds a mutex and cannot be copied. Sharing it by pointer also lets the test read met()
  // afterwards.
  site.intercept([together](const testing::ForgeRequest& request) { return (*together)(request); });
  auto detail = forge_get_pull_request_detail(github_client(site), 1347);
  ASSERT_TRUE(detail) << detail.error().display();
  EXPECT_EQ(together->met(), 2);
  EXPECT_EQ(detail->number, 1347);
  EXPECT_EQ(detail->title, "Amazing new feature");
  EXPECT_EQ(detail->state, "open");
  EXPECT_EQ(detail->head_branch, "new-topic");
  EXPECT_EQ(detail->base_branch, "master");
  EXPECT_EQ(detail->head_sha, "6dcb09b5b57875f334f61aebed695e2e4193db5e");
  EXPECT_EQ(detail->author, "octocat");
  EXPECT_EQ(detail->additions, 100);
  EXPECT_EQ(detail->deletions, 3);
  EXPECT_EQ(detail->changed_files, 5);
  EXPECT_EQ(detail->mergeable, std::optional<bool>(true));
  EXPECT_EQ(detail->labels, std::vector<std::string>{"bug"});
  // The requested reviewer waits; the reviewer who approved is listed so.
  std::map<std::string, std::string> states;
  // Keying by user name leaves the order of the reviewers out of the comparison.
  for (const auto& reviewer : detail->reviewers) states[reviewer.username] = reviewer.state;
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"octocat", "approved"}, {"other_user", "pending"}}));
  for (const auto& request : site.requests()) {
    EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(request.header("accept"), "application/vnd.github+json");
    EXPECT_EQ(request.header("user-agent"), "Quaverlin");
  }
}

TEST(GitHubReads, AFailedReviewsReadLeavesRequestedReviewersPendingAndAFailedMainReadFails) {
  ForgeSite site;
  site.routes.set("GET " + kRepo + "/pulls/1347", {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}")});
  // The approval of "octocat" is known only from the reviews answer, so it drops out when that
  // read is refused. "other_user" is named as a requested reviewer by the pull request itself and
  // stays.
  site.routes.set("GET " + kRepo + "/pulls/1347/reviews", {403, ""});
  auto detail = forge_get_pull_request_detail(github_client(site), 1347);
  ASSERT_TRUE(detail) << detail.error().display();
  ASSERT_EQ(detail->reviewers.size(), 1U);
  EXPECT_EQ(detail->reviewers[0].username, "other_user");
  EXPECT_EQ(detail->reviewers[0].state, "pending");

  site.routes.set("GET " + kRepo + "/pulls/7", {404, ""});
  auto missing = forge_get_pull_request_detail(github_client(site), 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "GitHub error: not found (404)");
  // The status is a success here, so it is the body that fails the read. Only the start of the
  // message is compared, as the rest depends on the parser.
  site.routes.set("GET " + kRepo + "/pulls/8", {200, "<html>"});
  auto garbled = forge_get_pull_request_detail(github_client(site), 8);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().text().starts_with("Failed to parse GitHub response: ")) << garbled.error().text();
}

TEST(GitHubReads, ListsAndChecksFromPublishedExamples) {
  ForgeSite site;
  site.routes.set("GET " + kRepo + "/pulls", {200, github_example("GET /repos/{owner}/{repo}/pulls")});
  site.routes.set("GET " + kRepo + "/pulls/1347/files",
                  {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/files")});
  site.routes.set("GET " + kRepo + "/commits/abc/check-runs",
                  {200, github_example("GET /repos/{owner}/{repo}/commits/{ref}/check-runs")});
  site.routes.set("GET " + kRepo + "/commits/abc/status",
                  {200, github_example("GET /repos/{owner}/{repo}/commits/{ref}/status")});
  site.routes.set("GET /api/v3/user", {200, json::to_string(*testing::github_examples().find("GET /user"))});
  const auto client = github_client(site);

  auto list = forge_list_pull_requests(client, PullRequestListState::open);
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->items.size(), 1U);
  EXPECT_TRUE(list->complete);
  EXPECT_EQ(list->items[0], (PullRequestInfo{1347, "https://github.com/octocat/Hello-World/pull/1347",
                                             "Amazing new feature", "open", false, "new-topic", "master"}));
  // `back()` is the request just made, so this check has to stand before the next read. The route
  // was set without a query and still answered this target: `set` matches the path alone.
  EXPECT_EQ(site.requests().back().target, kRepo + "/pulls?state=open&per_page=100&sort=updated&direction=desc");

  auto files = forge_list_pull_request_files(client, 1347);
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 1U);
  EXPECT_EQ((*files)[0].path, "file1.txt");
  EXPECT_EQ((*files)[0].status, "added");
  EXPECT_EQ((*files)[0].additions, 103);
  // GitHub leaves `patch` out for some files, binary ones for example, so the field is optional;
  // the example's file has one.
  EXPECT_TRUE((*files)[0].patch.has_value());

  // The check runs, then each context of the commit's combined status (CI
  // that reports through the status API).
  auto checks = forge_list_pull_request_checks(client, "abc");
  ASSERT_TRUE(checks) << checks.error().display();
  // One check run and two status contexts make three entries, in that order.
  ASSERT_EQ(checks->size(), 3U);
  EXPECT_EQ((*checks)[0], (CheckStatus{"4", "mighty_readme", "neutral", "https://github.com/github/hello-world/runs/4",
                                       "Mighty Readme report"}));
  // A status context is not a check run and has no run id, hence the empty first field. The check
  // run above carries its number as text, "4", which is the form the log read further down takes.
  EXPECT_EQ((*checks)[1], (CheckStatus{std::nullopt, "continuous-integration/jenkins", "success",
                                       "https://ci.example.com/1000/output", "Build has completed successfully"}));
  EXPECT_EQ((*checks)[2].name, "security/brakeman");

  // A check of another app has no Actions log: its own page is named.
  site.routes.set("GET " + kRepo + "/actions/jobs/4/logs", {404, R"({"message":"Not Found"})"});
  // The log request for id 4 is answered with 404, and the check run of the same id is then read
  // for the name and the page that the message gives. Without this route the message would have
  // neither.
  site.routes.set("GET " + kRepo + "/check-runs/4",
                  {200, github_example("GET /repos/{owner}/{repo}/check-runs/{check_run_id}")});
  auto log = forge_check_log_tail(client, "4");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().display(), "The log of 'mighty_readme' is not kept by GitHub Actions: it is on the page of the "
                                   "app that ran it, https://github.com/github/hello-world/runs/4");

  auto user = forge_get_current_username(client);
  ASSERT_TRUE(user) << user.error().display();
  EXPECT_EQ(*user, "octocat");
}

// A page of `count` files numbered from `first`.
std::string files_page(int first, int count) {
  // The names run on from `first`, so files_page(200, 50) holds f200 to f249. Pages built with
  // adjoining ranges then show by the last name whether they were joined in order and without
  // gaps.
  json::Array files;
  for (int i = first; i < first + count; ++i) {
    json::Object file;
    file.insert_or_assign("filename", json::Value("f" + std::to_string(i)));
    file.insert_or_assign("status", json::Value("modified"));
    file.insert_or_assign("additions", json::Value(1));
    file.insert_or_assign("deletions", json::Value(0));
    files.emplace_back(std::move(file));
  }
  return json::to_string(json::Value(std::move(files)));
}

TEST(GitHubReads, PagesAreFollowedOnlyOnTheFirstOriginAndUpToTheBound) {
  ForgeSite site;
  const std::string first = kRepo + "/pulls/5/files";
  // The header also names a `last` page, 99, for which no route is set. A reader therefore has to
  // choose the address by its `rel` and not by its place in the header.
  auto link = [&](const std::string& origin, int page) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Link", "<" + origin + first + "?per_page=100&page=" + std::to_string(page) + ">; rel=\"next\", <" + origin +
                     first + "?page=99>; rel=\"last\""}};
  };
  const std::string own = site.origin(kGitHubHost);
  // The pages differ only in their query, so they need set_exact, which matches the whole target.
  // The third page has no Link header, and that ends the list: 100 + 100 + 50 entries.
  site.routes.set_exact("GET " + first + "?per_page=100", {200, files_page(0, 100), link(own, 2)});
  site.routes.set_exact("GET " + first + "?per_page=100&page=2", {200, files_page(100, 100), link(own, 3)});
  site.routes.set_exact("GET " + first + "?per_page=100&page=3", {200, files_page(200, 50)});
  auto files = forge_list_pull_request_files(github_client(site), 5);
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 250U);
  EXPECT_EQ(files->back().path, "f249");

  // A next page on another host is not asked for: that host never sees the token.
  site.routes.set_exact("GET " + first + "?per_page=100&page=2",
                        {200, files_page(100, 100), link(site.origin(kOtherGitHubHost), 3)});
  auto elsewhere = forge_list_pull_request_files(github_client(site), 5);
  ASSERT_TRUE(elsewhere) << elsewhere.error().display();
  EXPECT_EQ(elsewhere->size(), 200U);
  // Both host names lead to the same server, so a followed link would have reached it and been
  // logged under the other Host header. The log is what shows that no such request was made.
  EXPECT_TRUE(site.requests_to(kOtherGitHubHost).empty());

  // A list that never ends stops at the bound and says so.
  for (int page = 1; page <= 25; ++page) {
    // The reader's first request has no `page` parameter, so page 1 needs its own target. The 25
    // pages offer 2500 entries and the last one still names a next page, so the count below is set
    // by kMaxListEntries as long as that is not above 2500.
    const std::string target = page == 1 ? first + "?per_page=100" : first + "?per_page=100&page=" + std::to_string(page);
    site.routes.set_exact("GET " + target, {200, files_page(page * 100, 100), link(own, page + 1)});
  }
  auto bounded = forge_list_pull_request_files(github_client(site), 5);
  ASSERT_TRUE(bounded) << bounded.error().display();
  EXPECT_EQ(bounded->size(), kMaxListEntries);

  // Nor does one whose pages are empty, each naming a fresh next one.
  for (int page = 1; page <= static_cast<int>(kMaxListPages) + 5; ++page) {
    // Empty pages add nothing towards the bound on entries, so only the bound on pages can end
    // this read. Five pages more than the bound are routed, so the reader does not stop for want
    // of an answer.
    const std::string target = page == 1 ? first + "?per_page=100" : first + "?per_page=100&page=" + std::to_string(page);
    site.routes.set_exact("GET " + target, {200, "[]", link(own, page + 1)});
  }
  // The log keeps the requests of the earlier reads in this test, so only the difference counts.
  const auto asked_before = site.requests().size();
  auto empty = forge_list_pull_request_files(github_client(site), 5);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(site.requests().size() - asked_before, kMaxListPages);
}

TEST(GitHubReads, ConnectionsAreReusedAndATotalTimeOutEndsASlowAnswer) {
  ForgeSite site;
  site.routes.set("GET /api/v3/user", {200, R"({"login":"me"})"});
  // Connections are kept by the ForgeHttp, so the three reads have to share one for their
  // connection numbers to be equal.
  const auto http = std::make_shared<const ForgeHttp>();
  const auto client = github_client(site, http);
  ASSERT_TRUE(forge_get_current_username(client));
  ASSERT_TRUE(forge_get_current_username(client));
  ASSERT_TRUE(forge_get_current_username(client));
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(requests[1].connection, requests[2].connection);

  // The limits are given when a ForgeHttp is built, so the slow read gets a new one. The answer is
  // delayed by 3 seconds against a limit of 300 milliseconds.
  HttpLimits limits;
  limits.total_timeout = std::chrono::milliseconds(300);
  site.routes.set("GET /api/v3/user", {200, R"({"login":"me"})", {}, "application/json", std::chrono::seconds(3)});
  const auto started = std::chrono::steady_clock::now();
  auto slow = forge_get_current_username(github_client(site, std::make_shared<const ForgeHttp>(limits)));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().text().starts_with("GitHub API request failed: ")) << slow.error().text();
  // Returning in under 3 seconds shows that the caller was let go before the server answered, not
  // merely that the late answer was turned down.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST(GitHubReads, RequestsSentTogetherEachReadTheirOwnAnswer) {
  ForgeSite site;
  // Every answer names the request it answers.
  site.intercept([](const testing::ForgeRequest& request) -> std::optional<ForgeReply> {
    // The last path segment comes back as the login: /api/v3/users/u3x7 is answered with
    // {"login":"u3x7"}. An answer handed to the wrong caller therefore shows in its body.
    return ForgeReply{200, R"({"login":")" + request.target.substr(request.target.rfind('/') + 1) + R"("})"};
  });
  const auto http = std::make_shared<const ForgeHttp>();
  std::atomic<int> wrong = 0;
  std::atomic<int> failed = 0;
  {
    // The jthreads join when this block ends, so the counters and the request log are read only
    // after the 8 × 40 = 320 requests are done. Without the block the checks would race with the
    // senders.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // `t` is captured by value because the loop changes it while the thread runs. What is
      // captured by reference is declared outside the block and outlives the threads.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          const std::string name = fmt::format("u{}x{}", t, i);
          auto answer = http->send({"GET", site.origin(kGitHubHost) + "/api/v3/users/" + name, {}, std::nullopt});
          if (!answer) {
            ++failed;
          } else if (answer->body != R"({"login":")" + name + R"("})") {
            ++wrong;
          }
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // Connections are still kept: far fewer than one per request.
  std::set<int> connections;
  // The bound is loose on purpose of scheduling: 8 senders may open more than 8 connections
  // between them, but 320 requests on at most 40 can only come from reuse.
  for (const auto& request : site.requests()) connections.insert(request.connection);
  EXPECT_LE(connections.size(), 40U);
}

// A GraphQL page of resolution answers for threads [first, first + count).
std::string graphql_page(int first, int count, bool more) {
  std::string nodes;
  for (int i = first; i < first + count; ++i) {
    if (!nodes.empty()) nodes += ",";
    // Threads with an even number are resolved. The comment id "C<i>" equals the `node_id` that
    // comments_page gives its i-th comment, and it is the only value the two answers share, so a
    // thread's resolution can be matched to its REST comments through it.
    nodes += R"({"id":"T)" + std::to_string(i) + R"(","isResolved":)" + (i % 2 == 0 ? "true" : "false") +
             R"(,"comments":{"nodes":[{"id":"C)" + std::to_string(i) + R"("}]}})";
  }
  // The cursor holds the number of the next thread: a page from 100 with 100 threads ends with
  // "cur200". The GraphQL intercept in the long pull request test reads that number back to know
  // where to go on.
  return R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":{"hasNextPage":)" +
         std::string(more ? "true" : "false") + R"(,"endCursor":"cur)" + std::to_string(first + count) +
         R"("},"nodes":[)" + nodes + "]}}}}}";
}

std::string comments_page(int first, int count) {
  json::Array comments;
  for (int i = first; i < first + count; ++i) {
    // The published comment is itself a reply, so each copy gets a null `in_reply_to_id` to stand
    // as the root of its own thread. Distinct ids and node ids keep the copies apart; path, author
    // and the rest stay as published.
    auto value = json::parse(github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/comments")).value();
    json::Value comment = value.as_array().front();
    comment.as_object().insert_or_assign("id", json::Value(1000 + i));
    comment.as_object().insert_or_assign("node_id", json::Value("C" + std::to_string(i)));
    comment.as_object().insert_or_assign("in_reply_to_id", json::Value(nullptr));
    comments.push_back(std::move(comment));
  }
  return json::to_string(json::Value(std::move(comments)));
}

TEST(GitHubReads, AllReviewThreadsOfALongPullRequestWithTheirResolution) {
  ForgeSite site;
  const std::string path = kRepo + "/pulls/9/comments";
  const std::string own = site.origin(kGitHubHost);
  auto next = [&](int page) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Link", "<" + own + path + "?per_page=100&page=" + std::to_string(page) + ">; rel=\"next\""}};
  };
  // The comments come in three REST pages of 100, 100 and 50, and the resolution in three GraphQL
  // pages of the same sizes. The two are paged independently, one by links and the other by
  // cursors.
  site.routes.set_exact("GET " + path + "?per_page=100", {200, comments_page(0, 100), next(2)});
  site.routes.set_exact("GET " + path + "?per_page=100&page=2", {200, comments_page(100, 100), next(3)});
  site.routes.set_exact("GET " + path + "?per_page=100&page=3", {200, comments_page(200, 50)});
  // Each resolution page answers after the cursor the previous one ended with.
  site.intercept([](const testing::ForgeRequest& request) -> std::optional<ForgeReply> {
    // Returning nothing passes the REST requests on to the routes set above.
    if (request.method != "POST" || request.target != "/api/graphql") return std::nullopt;
    auto body = json::parse(request.body).value();
    // The `cursor` variable has to be present even in the first request, where it is not a string
    // and the page starts at 0. After that "cur100" gives 100, and "cur200" gives the last 50
    // threads with no further page.
    const auto* cursor = body.find("variables")->find("cursor");
    const int first = cursor->is_string() ? std::stoi(cursor->as_string().substr(3)) : 0;
    return ForgeReply{200, graphql_page(first, first < 200 ? 100 : 50, first < 200)};
  });
  auto threads = forge_list_review_threads(github_client(site), 9);
  ASSERT_TRUE(threads) << threads.error().display();
  ASSERT_EQ(threads->size(), 250U);
  for (std::size_t i = 0; i < threads->size(); ++i) {
    const auto& thread = (*threads)[i];
    EXPECT_EQ(thread.id, "C" + std::to_string(i));
    // The resolution alternates from thread to thread, so a shift by one in matching the two
    // answers would fail here at once, as would a missing page of either kind.
    EXPECT_EQ(thread.resolved, i % 2 == 0) << i;
    EXPECT_EQ(thread.path, std::optional<std::string>("file1.txt"));
    EXPECT_FALSE(thread.derived_status.has_value());
    ASSERT_EQ(thread.comments.size(), 1U);
    EXPECT_EQ(thread.comments[0].author, "octocat");
  }
  // Every document sent is valid against GitHub's published schema, and
  // carries the token without the REST accept type.
  std::vector<std::string> documents;
  for (const auto& request : site.requests()) {
    if (request.method != "POST") continue;
    EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
    EXPECT_FALSE(request.has_header("accept"));
    documents.push_back(json::parse(request.body).value().find("query")->as_string());
  }
  // The count comes first because the loop below would pass with no documents at all. Three is one
  // request without a cursor, then one each for "cur100" and "cur200".
  ASSERT_EQ(documents.size(), 3U);
  for (const auto& errors : testing::graphql_schema_errors(documents)) EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST(GitHubReads, TheResolutionReadEndsOnEmptyPagesAndOnACursorSeenBefore) {
  struct Case {
    const char* what;
    // The cursor answered after the one sent, on the n-th request.
    std::function<std::string(const std::string&, int)> next;
    // For the cursors that come round: the first request sends none and gets A, the second sends A
    // and gets B, the third sends B and gets A again, which was already used. The read stops
    // there, after 3 requests.
    std::size_t requests;
  };
  // In the first case the cursors c1, c2 and so on do not repeat, so the page bound has to end the
  // read. In the second the repeat ends it long before that.
  const std::vector<Case> cases{
      {"a new cursor on every empty page", [](const std::string&, int n) { return "c" + std::to_string(n); },
       kMaxListPages},
      {"cursors that come round again", [](const std::string& sent, int) { return sent == "A" ? "B" : "A"; }, 3},
  };
  for (const auto& c : cases) {
    // A new site for each case starts the request log at zero, so its size can be compared
    // directly.
    ForgeSite site;
    std::atomic<int> served = 0;
    site.intercept([&](const testing::ForgeRequest& request) -> std::optional<ForgeReply> {
      // A reader that does not stop is refused here rather than served forever.
      const int n = ++served;
      if (n > static_cast<int>(kMaxListPages) + 10) return ForgeReply{500, ""};
      const json::Value sent = json::parse(request.body).value();
      const auto* cursor = sent.find("variables")->find("cursor");
      const std::string next = c.next(cursor->is_string() ? cursor->as_string() : "", n);
      return ForgeReply{200, R"({"data":{"repository":{"pullRequest":{"reviewThreads":{"pageInfo":)"
                             R"({"hasNextPage":true,"endCursor":")" + next + R"("},"nodes":[]}}}}})"};
    });
    // The GraphQL read is called directly because forge_list_review_threads still succeeds when
    // the resolution fails; through it, a read that broke off with an error could pass for one
    // that ended properly.
    auto resolution = github_fetch_review_threads_graphql(std::get<GitHubClient>(github_client(site)), 4);
    ASSERT_TRUE(resolution) << c.what << ": " << resolution.error().display();
    EXPECT_TRUE(resolution->empty()) << c.what;
    EXPECT_EQ(site.requests().size(), c.requests) << c.what;
  }
}

TEST(GitHubReads, RepliesJoinTheirRootAndAFailedResolutionLeavesThreadsOpen) {
  ForgeSite site;
  // The published example is a reply (to comment 8); its root comes later
  // in the answer but was written earlier.
  auto example = json::parse(github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/comments")).value();
  json::Value reply = example.as_array().front();
  // The root starts as a copy of the reply, so the two agree on everything not changed below, the
  // file path included. Its id, 8, is what the reply's `in_reply_to_id` refers to.
  json::Value root = reply;
  root.as_object().insert_or_assign("id", json::Value(8));
  root.as_object().insert_or_assign("node_id", json::Value("ROOT"));
  root.as_object().insert_or_assign("in_reply_to_id", json::Value(nullptr));
  root.as_object().insert_or_assign("created_at", json::Value("2011-04-14T15:00:00Z"));
  // A comment whose `line` is null no longer has a place in the current diff. The thread is then
  // outdated, and `original_line`, 12 here, still tells where it was written.
  root.as_object().insert_or_assign("line", json::Value(nullptr));
  root.as_object().insert_or_assign("original_line", json::Value(12));
  json::Array both;
  both.push_back(std::move(reply));
  both.push_back(std::move(root));
  site.routes.set("GET " + kRepo + "/pulls/3/comments", {200, json::to_string(json::Value(std::move(both)))});
  // The failed resolution is not passed on as an error: the thread is still listed, and as
  // unresolved.
  site.routes.set("POST /api/graphql", {502, "<html>bad gateway</html>"});
  auto threads = forge_list_review_threads(github_client(site), 3);
  ASSERT_TRUE(threads) << threads.error().display();
  ASSERT_EQ(threads->size(), 1U);
  const auto& thread = (*threads)[0];
  EXPECT_EQ(thread.id, "ROOT");
  EXPECT_FALSE(thread.resolved);
  EXPECT_TRUE(thread.outdated);
  EXPECT_EQ(thread.original_line, std::optional<std::int64_t>(12));
  // The reply came first in the answer, yet the root leads the thread and gives it its id. The
  // reply keeps the published example's own `node_id`.
  ASSERT_EQ(thread.comments.size(), 2U);
  EXPECT_EQ(thread.comments[0].id, "ROOT");
  EXPECT_EQ(thread.comments[1].id, "MDI0OlB1bGxSZXF1ZXN0UmV2aWV3Q29tbWVudDEw");
}

// GitHub answers the old path of a renamed or moved repository with a 301 to
// the repository's lasting path on the same origin: every read follows it
// with the token, and a redirect to another origin is not followed.
TEST(GitHubReads, ARenamedRepositorysRedirectIsFollowedOnItsOwnOrigin) {
  ForgeSite site;
  // The intercept swaps only the repository's prefix, so /api/v3/repos/acme/widget/pulls/1347 is
  // sent on to /api/v3/repositories/42/pulls/1347.
  const std::string lasting = "/api/v3/repositories/42";
  auto moved = std::make_shared<testing::MovedRepository>(kRepo, site.origin(kGitHubHost) + lasting);
  site.intercept([moved](const testing::ForgeRequest& request) { return (*moved)(request); });
  // The answers exist only under the lasting path, and a request under the old one gets nothing
  // but the redirect. A read that did not follow it could not succeed.
  site.routes.set("GET " + lasting + "/pulls/1347", {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}")});
  site.routes.set("GET " + lasting + "/pulls/1347/reviews",
                  {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/reviews")});
  site.routes.set("GET " + lasting + "/pulls", {200, github_example("GET /repos/{owner}/{repo}/pulls")});
  site.routes.set("GET " + lasting + "/pulls/1347/files",
                  {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/files")});
  site.routes.set("GET " + lasting + "/pulls/1347/comments", {200, comments_page(0, 2)});
  site.routes.set("GET " + lasting + "/commits/abc/check-runs",
                  {200, github_example("GET /repos/{owner}/{repo}/commits/{ref}/check-runs")});
  site.routes.set("GET " + lasting + "/commits/abc/status",
                  {200, github_example("GET /repos/{owner}/{repo}/commits/{ref}/status")});
  // The GraphQL path does not lie under the old repository path, so the intercept lets it through
  // to this route. Its failure leaves the threads unresolved but does not change how many there
  // are.
  site.routes.set("POST /api/graphql", {502, ""});
  const auto client = github_client(site);

  // The reads return different types; this brings those that are plain lists to one size or error,
  // so that a single table can run them.
  auto count = [](const auto& read) -> Result<std::size_t> {
    if (!read) return std::unexpected(read.error());
    return read->size();
  };
  struct Case {
    const char* read;
    std::function<Result<std::size_t>()> run;
    std::size_t entries;
  };
  const std::vector<Case> cases = {
      {"detail with its reviewers",
       [&]() -> Result<std::size_t> {
         auto detail = forge_get_pull_request_detail(client, 1347);
         if (!detail) return std::unexpected(detail.error());
         return detail->reviewers.size();
       },
       2},
      {"short read",
       [&]() -> Result<std::size_t> {
         auto pr = forge_get_pull_request(client, 1347);
         if (!pr) return std::unexpected(pr.error());
         // This read gives one pull request and no list, so 1 merely stands for success.
         return 1;
       },
       1},
      {"list",
       [&]() -> Result<std::size_t> {
         auto list = forge_list_pull_requests(client, PullRequestListState::open);
         if (!list) return std::unexpected(list.error());
         return list->items.size();
       },
       1},
      {"files", [&] { return count(forge_list_pull_request_files(client, 1347)); }, 1},
      {"review threads", [&] { return count(forge_list_review_threads(client, 1347)); }, 2},
      {"checks with the commit's statuses", [&] { return count(forge_list_pull_request_checks(client, "abc")); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    auto read = c.run();
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, c.entries);
  }
  // The log holds both the redirected requests and the ones that followed, so this shows that the
  // token was sent again after the redirect and was not lost on the way.
  for (const auto& request : site.requests()) EXPECT_EQ(request.header("authorization"), "Bearer tok-1");

  // The same intercept now points to the other host. That name leads to the same server, where the
  // lasting path has an answer, so following the redirect would have succeeded; the refusal has to
  // come from the client.
  moved->move_to(site.origin(kOtherGitHubHost) + lasting);
  auto elsewhere = forge_get_pull_request(client, 1347);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().display(), "GitHub error: the server redirected the request to " +
                                             site.origin(kOtherGitHubHost) +
                                             ", which is not followed with the account's token (301)");
  EXPECT_TRUE(site.requests_to(kOtherGitHubHost).empty());
}

// A renamed repository's job log: the redirect to its lasting path on the
// API's origin is followed with the token, the one from there to the
// short-lived storage address elsewhere without it.
TEST(GitHubReads, ARenamedRepositorysCheckLogTakesTheTokenOnItsOwnOriginOnly) {
  ForgeSite site;
  const std::string lasting = "/api/v3/repositories/42";
  const std::string storage = site.origin(kOtherGitHubHost) + "/logs/7.txt?sig=x";
  auto moved = std::make_shared<testing::MovedRepository>(kRepo, site.origin(kGitHubHost) + lasting);
  // The lasting log path is answered here and other targets go to `moved`, which redirects the old
  // path and returns nothing for the storage path, leaving that one to its route.
  site.intercept([&, moved](const testing::ForgeRequest& request) -> std::optional<ForgeReply> {
    if (request.target != lasting + "/actions/jobs/7/logs") return (*moved)(request);
    // Without the token the lasting path answers 401, so a client that dropped the token at the
    // first redirect would get no log. The test thus fails for too little token as well as for too
    // much.
    if (request.header("authorization") != "Bearer tok-1") {
      return ForgeReply{401, R"({"message":"Requires authentication"})"};
    }
    return ForgeReply{302, "", {{"Location", storage}}};
  });
  site.routes.set("GET /logs/7.txt", {200, "step 1\nstep 2\n", {}, "text/plain"});
  auto log = forge_check_log_tail(github_client(site), "7");
  ASSERT_TRUE(log) << log.error().display();
  EXPECT_EQ(*log, "step 1\nstep 2\n");
  const auto requests = site.requests();
  // The three requests are the old path, the lasting path on the same origin, and the storage
  // address on the other host.
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].target, kRepo + "/actions/jobs/7/logs");
  EXPECT_EQ(requests[1].target, lasting + "/actions/jobs/7/logs");
  EXPECT_EQ(requests[2].header("host"), site.host(kOtherGitHubHost));
  EXPECT_FALSE(requests[2].has_header("authorization"));
}

// A log whose storage sends it on, even back to the API's own host: once the
// request left the API's origin it carries no token, wherever it goes next.
TEST(GitHubReads, ACheckLogSentOnFromItsStorageNeverTakesTheTokenAgain) {
  ForgeSite site;
  site.routes.set("GET " + kRepo + "/actions/jobs/8/logs",
                  {302, "", {{"Location", site.origin(kOtherGitHubHost) + "/logs/8?sig=x"}}});
  // The storage sends the request back to the API's own host. Comparing only the next address with
  // the API's origin would put the token on again here; whether the request has already left that
  // origin has to be remembered along the chain.
  site.routes.set("GET /logs/8", {302, "", {{"Location", site.origin(kGitHubHost) + "/raw/8.txt?sig=y"}}});
  site.routes.set("GET /raw/8.txt", {200, "done\n", {}, "text/plain"});
  auto log = forge_check_log_tail(github_client(site), "8");
  ASSERT_TRUE(log) << log.error().display();
  EXPECT_EQ(*log, "done\n");
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 3U);
  // Only the first of the three requests may carry the token. The third goes to the same host as
  // the first and still goes without it.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].header("host"), site.host(kOtherGitHubHost));
  EXPECT_EQ(requests[2].target, "/raw/8.txt?sig=y");
  EXPECT_FALSE(requests[1].has_header("authorization"));
  EXPECT_FALSE(requests[2].has_header("authorization"));
}

// GitHub gives a null `user` for an account deleted since: its comment is
// by "ghost", its review names no reviewer, and neither fails the rest.
TEST(GitHubReads, AnAccountDeletedSinceIsGhostAndNoReviewer) {
  ForgeSite site;
  auto comments = json::parse(comments_page(0, 2)).value();
  // Only the second comment loses its user, so the first shows that the rest of the answer is read
  // as usual.
  comments.as_array()[1].as_object().insert_or_assign("user", json::Value(nullptr));
  site.routes.set("GET " + kRepo + "/pulls/1347/comments", {200, json::to_string(comments)});
  site.routes.set("POST /api/graphql", {502, ""});
  site.routes.set("GET " + kRepo + "/pulls/1347", {200, github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}")});
  // The review without a user asks for changes, a state that would be seen if it were listed under
  // any name. Only "bob" comes from this answer; "other_user" is pending from the pull request's
  // own list of requested reviewers.
  site.routes.set("GET " + kRepo + "/pulls/1347/reviews",
                  {200, R"([{"id":1,"user":null,"state":"CHANGES_REQUESTED"},)"
                        R"({"id":2,"user":{"login":"bob","avatar_url":"https://avatar/bob"},"state":"APPROVED"}])"});
  const auto client = github_client(site);

  auto threads = forge_list_review_threads(client, 1347);
  ASSERT_TRUE(threads) << threads.error().display();
  ASSERT_EQ(threads->size(), 2U);
  EXPECT_EQ((*threads)[0].comments.at(0).author, "octocat");
  EXPECT_EQ((*threads)[1].comments.at(0).author, "ghost");
  // With no account there is no picture either, so the avatar is left empty and not given as an
  // empty text.
  EXPECT_FALSE((*threads)[1].comments.at(0).author_avatar_url.has_value());

  auto detail = forge_get_pull_request_detail(client, 1347);
  ASSERT_TRUE(detail) << detail.error().display();
  std::map<std::string, std::string> states;
  for (const auto& reviewer : detail->reviewers) states[reviewer.username] = reviewer.state;
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"bob", "approved"}, {"other_user", "pending"}}));
}

// The commit statuses are the checks' secondary read: when they cannot be
// had, the check runs stand alone; when the check runs cannot, the read fails.
TEST(GitHubReads, AFailedStatusReadKeepsTheCheckRuns) {
  ForgeSite site;
  site.routes.set("GET " + kRepo + "/commits/abc/check-runs",
                  {200, github_example("GET /repos/{owner}/{repo}/commits/{ref}/check-runs")});
  // The failures differ in kind: refused, broken, rate limited, missing, and one that arrives with
  // status 200 but has a text where the list of statuses belongs. None of them may fail the read.
  const std::vector<std::pair<const char*, ForgeReply>> cases = {
      {"a token without that permission", {403, R"({"message":"Resource not accessible by personal access token"})"}},
      {"a passing failure", {502, "<html>bad gateway</html>", {}, "text/html"}},
      {"a rate limit", {403, R"({"message":"API rate limit exceeded"})", {{"X-RateLimit-Remaining", "0"}}}},
      {"an answer that does not read", {200, R"({"statuses":"none"})"}},
      {"none for the commit", {404, R"({"message":"Not Found"})"}},
  };
  for (const auto& [what, status] : cases) {
    SCOPED_TRACE(what);
    // The check runs route keeps its good answer throughout the loop; only the status answer is
    // exchanged.
    site.routes.set("GET " + kRepo + "/commits/abc/status", status);
    auto checks = forge_list_pull_request_checks(github_client(site), "abc");
    ASSERT_TRUE(checks) << checks.error().display();
    // One entry is the check run alone. With a readable status answer the same example gives
    // three.
    ASSERT_EQ(checks->size(), 1U);
    EXPECT_EQ((*checks)[0].name, "mighty_readme");
  }
  // Now the roles are reversed: the status answer is good and the check runs fail. The statuses
  // are not returned on their own, since a list without its check runs would look complete.
  site.routes.set("GET " + kRepo + "/commits/abc/check-runs", {502, ""});
  site.routes.set("GET " + kRepo + "/commits/abc/status",
                  {200, github_example("GET /repos/{owner}/{repo}/commits/{ref}/status")});
  auto failed = forge_list_pull_request_checks(github_client(site), "abc");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "GitHub error: service temporarily unavailable (502)");
}

}  // namespace
}  // namespace quaverlin::forge
