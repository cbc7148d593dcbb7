// The Bitbucket reads against the HTTPS stand-in answering in Bitbucket
// Cloud's REST (version 2.0) shapes, pages linked by `next`.

#include <gtest/gtest.h>

#include "forge/checks.hpp"
#include "forge/error_messages.hpp"
#include "forge/forge_site.hpp"
#include "forge/pull_requests.hpp"
#include "forge/review_threads.hpp"
#include "forge/review_writes.hpp"

namespace quaverlin::forge {
namespace {

using config_records::ForgeType;
using testing::ForgeReply;
using testing::ForgeSite;
using testing::kBitbucketApiHost;
using testing::kOtherGitHubHost;

// The routes and the checks on request targets both build on this path, so it has to match the
// owner and repository given to bitbucket_client.
const std::string kRepo = "/2.0/repositories/acme/widget";

// The username decides how "app-pass" is sent: with one, the requests carry the header that
// make_bitbucket_auth_header builds from both; without one, they carry "Bearer app-pass".
ForgeClient bitbucket_client(std::optional<std::string> username) {
  return create_forge_client(ForgeInfo{ForgeType::bitbucket, "bitbucket.org", "acme", "widget"}, "app-pass",
                             username, false);
}

// The nickname and the display name differ in the tests, so a check can tell which of the two was
// taken. The nickname also ends the avatar's address.
std::string user(const std::string& nickname, const std::string& display) {
  return R"({"display_name":")" + display + R"(","nickname":")" + nickname +
         R"(","type":"user","uuid":"{u}","links":{"avatar":{"href":"https://avatar/)" + nickname + R"("}}})";
}

// The author "Alice" is also listed as reviewer "alice", bob is both reviewer and participant, and
// carol is a participant only. Those overlaps are what the reviewer checks rely on.
std::string pull_request() {
  return R"({"id": 12, "title": "Login page", "description": "Adds it", "state": "OPEN", "type": "pullrequest",
    "source": {"branch": {"name": "feature/login"}, "commit": {"hash": "9f2c1e0", "type": "commit"}},
    "destination": {"branch": {"name": "main"}, "commit": {"hash": "0aa1"}},
    "links": {"html": {"href": "https://bitbucket.org/acme/widget/pull-requests/12"}},
    "author": )" + user("Alice", "Alice A") + R"(, "merge_commit": null, "draft": true,
    "reviewers": [)" + user("bob", "Bob B") + "," + user("alice", "Alice again") + R"(],
    "participants": [{"user": )" + user("bob", "Bob B") + R"(, "role": "REVIEWER", "approved": false, "state": "changes_requested"},
                     {"user": )" + user("carol", "Carol C") + R"(, "role": "PARTICIPANT", "approved": true, "state": "approved"}]})";
}

TEST(BitbucketReads, DetailWithReviewersAndPagedStatistics) {
  ForgeSite site;
  const std::string api = site.origin(kBitbucketApiHost);
  site.routes.set("GET " + kRepo + "/pullrequests/12", {200, pull_request()});
  // Exact routes are needed because the first target, "?pagelen=100", is also the beginning of the
  // second, "?pagelen=100&page=2"; the two pages have to be told apart.
  site.routes.set_exact("GET " + kRepo + "/pullrequests/12/diffstat?pagelen=100",
                        {200, R"({"pagelen":100,"values":[{"status":"modified","lines_added":3,"lines_removed":1,)"
                              R"("old":{"path":"a.txt"},"new":{"path":"a.txt"}}],"next":")" +
                                  api + kRepo + R"(/pullrequests/12/diffstat?pagelen=100&page=2"})"});
  // No next member ends the paging. The entry has no lines_removed and no old side, which counts
  // as zero lines removed.
  site.routes.set_exact("GET " + kRepo + "/pullrequests/12/diffstat?pagelen=100&page=2",
                        {200, R"({"values":[{"status":"added","lines_added":10,"new":{"path":"b.txt"}}]})"});
  auto detail = forge_get_pull_request_detail(bitbucket_client(std::string("me")), 12);
  ASSERT_TRUE(detail) << detail.error().display();
  EXPECT_EQ(detail->state, "open");
  EXPECT_TRUE(detail->draft) << "the forge's own word";
  EXPECT_EQ(detail->head_sha, "9f2c1e0");
  // The nickname is shown, not the display name "Alice A".
  EXPECT_EQ(detail->author, "Alice");
  // Summed over both pages: 3 + 10 lines added, 1 + 0 removed, in 1 + 1 files. Reading the first
  // page alone would give 3, 1 and 1.
  EXPECT_EQ(detail->additions, 13);
  EXPECT_EQ(detail->deletions, 1);
  EXPECT_EQ(detail->changed_files, 2);
  EXPECT_FALSE(detail->mergeable);
  // The author is never a reviewer, whatever the letter case.
  ASSERT_EQ(detail->reviewers.size(), 2U);
  // Bob appears in both lists but comes out once, with the state from his participant entry.
  EXPECT_EQ(detail->reviewers[0], (PullRequestReviewer{"bob", "changes_requested", "https://avatar/bob"}));
  // Carol was not asked for a review, yet her approval makes her a reviewer here.
  EXPECT_EQ(detail->reviewers[1], (PullRequestReviewer{"carol", "approved", "https://avatar/carol"}));
  const auto expected = make_bitbucket_auth_header(std::string("me"), "app-pass");
  // The second page is reached through the address in next and must carry the same header as the
  // first request.
  for (const auto& request : site.requests()) EXPECT_EQ(request.header("authorization"), expected);
}

TEST(BitbucketReads, FilesTakeTheirPatchesFromTheWholeDiff) {
  ForgeSite site;
  site.routes.set("GET " + kRepo + "/pullrequests/12/diffstat",
                  {200, R"({"values":[{"status":"renamed","lines_added":1,"lines_removed":1,"old":{"path":"old.txt"},)"
                        R"("new":{"path":"new.txt"}},{"status":"removed","lines_removed":2,"old":{"path":"gone.txt"},"new":null}]})"});
  // The first file's section ends its lines in CRLF and the second's in LF, so the split into
  // files has to cope with both in one text.
  site.routes.set("GET " + kRepo + "/pullrequests/12/diff",
                  {200,
                   "diff --git a/old.txt b/new.txt\r\nsimilarity index 90%\r\n--- a/old.txt\r\n+++ b/new.txt\r\n@@ -1 +1 @@\r\n"
                   "-a\r\n+b\r\ndiff --git a/gone.txt b/gone.txt\ndeleted file mode 100644\n",
                   {},
                   "text/plain"});
  auto files = forge_list_pull_request_files(bitbucket_client(std::nullopt), 12);
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 2U);
  // The patch is the file's section without its "diff --git" line, with CRLF turned into LF and
  // the last line end cut off. The old path is set because the file was renamed.
  EXPECT_EQ((*files)[0], (PullRequestFile{"new.txt", "renamed", 1, 1,
                                          "similarity index 90%\n--- a/old.txt\n+++ b/new.txt\n@@ -1 +1 @@\n-a\n+b",
                                          "old.txt"}));
  // With new set to null the path comes from the old side, and the missing lines_added reads as 0.
  // A removed file has no previous path to report.
  EXPECT_EQ((*files)[1], (PullRequestFile{"gone.txt", "removed", 0, 2, "deleted file mode 100644", std::nullopt}));
  for (const auto& request : site.requests()) {
    EXPECT_EQ(request.header("authorization"), "Bearer app-pass");
    // Only the whole diff asks for text.
    EXPECT_EQ(request.header("accept"), request.target.ends_with("/diff") ? "text/plain" : "") << request.target;
  }
}

// A name git quotes in the diff ("docs/caf\303\251.md") is the diffstat's
// plain one: the file gets its patch.
TEST(BitbucketReads, AFileWhoseNameGitQuotesGetsItsPatch) {
  ForgeSite site;
  site.routes.set("GET " + kRepo + "/pullrequests/12/diffstat",
                  {200, "{\"values\":[{\"status\":\"modified\",\"lines_added\":1,\"lines_removed\":1,"
                        "\"old\":{\"path\":\"docs/caf\xC3\xA9.md\"},\"new\":{\"path\":\"docs/caf\xC3\xA9.md\"}}]}"});
  // Git writes bytes outside ASCII as octal escapes in quotes: \303\251 stands for the bytes C3
  // A9, the "é" that the diffstat gives plainly. The header's name has to be decoded before the
  // two can be matched.
  site.routes.set("GET " + kRepo + "/pullrequests/12/diff",
                  {200,
                   R"(diff --git "a/docs/caf\303\251.md" "b/docs/caf\303\251.md")" "\n"
                   R"(--- "a/docs/caf\303\251.md")" "\n" R"(+++ "b/docs/caf\303\251.md")" "\n@@ -1 +1 @@\n-a\n+b\n",
                   {},
                   "text/plain"});
  auto files = forge_list_pull_request_files(bitbucket_client(std::nullopt), 12);
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 1U);
  EXPECT_EQ((*files)[0].path, "docs/caf\xC3\xA9.md");
  // Decoding serves the match alone: the patch text keeps git's quoted names as they were.
  EXPECT_EQ((*files)[0].patch, std::optional<std::string>(R"(--- "a/docs/caf\303\251.md")" "\n"
                                                          R"(+++ "b/docs/caf\303\251.md")" "\n@@ -1 +1 @@\n-a\n+b"));
}

// Bitbucket answers a pull request's diff and diffstat with a redirect to
// the repository's diff of its two commits: followed on the API's own
// origin only, a few hops at most; a diff that cannot be read fails the read.
TEST(BitbucketReads, TheDiffsFollowTheirRedirectOnTheApiOriginOnly) {
  ForgeSite site;
  const std::string api = site.origin(kBitbucketApiHost);
  // The two commits are joined by an escaped carriage return, %0D. The redirect's target has to be
  // requested with that escape in place; a raw control character cannot stand in a request line.
  const std::string spec = "/acme/widget:9f2c1e0%0D0aa1";
  site.routes.set("GET " + kRepo + "/pullrequests/12", {200, pull_request()});
  // This Location is a full address on the API's own origin, the other form a redirect may take
  // besides the bare path used for the diff.
  site.routes.set("GET " + kRepo + "/pullrequests/12/diffstat",
                  {302, "", {{"Location", api + kRepo + "/diffstat" + spec + "?from_pullrequest_id=12"}}});
  site.routes.set("GET " + kRepo + "/diffstat" + spec,
                  {200, R"({"values":[{"status":"modified","lines_added":1,"lines_removed":1,)"
                        R"("old":{"path":"a.txt"},"new":{"path":"a.txt"}}]})"});
  // A Location of a path alone is on the request's origin too.
  site.routes.set("GET " + kRepo + "/pullrequests/12/diff",
                  {302, "", {{"Location", kRepo + "/diff" + spec + "?from_pullrequest_id=12"}}});
  site.routes.set("GET " + kRepo + "/diff" + spec,
                  {200, "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-a\n+b\n", {}, "text/plain"});
  const auto client = bitbucket_client(std::string("me"));
  auto files = forge_list_pull_request_files(client, 12);
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(*files, (std::vector<PullRequestFile>{
                        {"a.txt", "modified", 1, 1, "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-a\n+b", std::nullopt}}));
  // The detail reads the diffstat through the same redirect, so its counts come from the
  // repository's diffstat as well.
  auto detail = forge_get_pull_request_detail(client, 12);
  ASSERT_TRUE(detail) << detail.error().display();
  EXPECT_EQ(detail->changed_files, 1);
  EXPECT_EQ(detail->additions, 1);
  const auto expected = make_bitbucket_auth_header(std::string("me"), "app-pass");
  // Following a redirect must lose neither the account's header nor, for the diff, the wish for
  // plain text.
  for (const auto& request : site.requests()) {
    EXPECT_EQ(request.header("authorization"), expected) << request.target;
    // The slash at the end matters: it picks the redirected diff and leaves out "/diffstat/",
    // which is not asked for as text.
    if (request.target.starts_with(kRepo + "/diff/")) {
      EXPECT_EQ(request.header("accept"), "text/plain");
    }
  }

  struct Case {
    const char* name;
    ForgeReply diff;
    std::string error;
    // Counts the first request as well as the hops, so a redirect that is not followed gives 1.
    std::size_t diff_requests;
  };
  // The second row's Location points back at its own route, so it would never end: the first
  // request and three hops make 4, and then the read fails. A foreign host is named in the error;
  // the endless redirect has no host to name.
  const std::vector<Case> cases = {
      {"a redirect to another host",
       {302, "", {{"Location", site.origin(kOtherGitHubHost) + "/steal"}}},
       "Bitbucket error: the server redirected the request to " + site.origin(kOtherGitHubHost) +
           ", which is not followed with the account's token (302)",
       1},
      {"a redirect that leads on and on", {302, "", {{"Location", kRepo + "/pullrequests/12/diff"}}},
       "Bitbucket error: the server redirected the request, which is not followed with the account's token (302)",
       4},
      {"a diff that fails", {500, R"({"type":"error","error":{"message":"Something went wrong"}})"},
       "Bitbucket error: Something went wrong (500)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces just the diff's answer. The diffstat keeps its redirect from above and goes on
    // costing two requests per row.
    site.routes.set("GET " + kRepo + "/pullrequests/12/diff", c.diff);
    // The site keeps its requests across rows, so the count is taken relative to this point.
    const auto before = site.requests().size();
    auto failed = forge_list_pull_request_files(client, 12);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), c.error);
    // The diffstat's two requests beside the diff's, which follows three hops at most.
    EXPECT_EQ(site.requests().size(), before + 2 + c.diff_requests);
  }
  // The token would travel with a request, so it is not enough that the read failed: the other
  // host must not have been contacted at all.
  EXPECT_TRUE(site.requests_to(kOtherGitHubHost).empty());
}

TEST(BitbucketReads, StatusesCommentsAndAForeignNextPage) {
  ForgeSite site;
  // The second and third statuses carry just a name and a state, so a missing key, url or
  // description must not refuse the list.
  site.routes.set("GET " + kRepo + "/commit/9f2c1e0/statuses",
                  {200, R"({"values":[{"key":"ci","name":"Build","state":"SUCCESSFUL","url":"https://ci/1","description":"ok"},)"
                        R"({"name":"Deploy","state":"STOPPED"},{"name":"Lint","state":"INPROGRESS"}]})"});
  // The comments come out of order and nested: 7 answers 6, which answers 5, and 7 is listed
  // before 6. Comment 9 names a parent that is not in the list. The next address leads to another
  // host.
  site.routes.set("GET " + kRepo + "/pullrequests/12/comments",
                  {200, R"({"values":[
                     {"id": 5, "content": {"raw": "Why?", "html": "<p>Why?</p>"}, "created_on": "2026-01-01T10:00:00Z",
                      "user": {"display_name": "Bob B", "nickname": "bob"}, "inline": {"path": "a.txt", "from": null, "to": 3}},
                     {"id": 7, "content": {"raw": "Because"}, "created_on": "2026-01-01T11:00:00Z",
                      "user": {"display_name": "Only A Name"}, "parent": {"id": 6}},
                     {"id": 6, "content": {"raw": "See docs"}, "created_on": "2026-01-01T10:30:00Z",
                      "parent": {"id": 5}, "updated_on": "2026-01-01T10:31:00Z"},
                     {"id": 9, "content": {}, "created_on": "2026-01-01T12:00:00Z", "parent": {"id": 404}}],
                   "next": ")" + site.origin(kOtherGitHubHost) + R"(/steal"})"});
  const auto client = bitbucket_client(std::nullopt);
  auto checks = forge_list_pull_request_checks(client, "9f2c1e0");
  ASSERT_TRUE(checks) << checks.error().display();
  ASSERT_EQ(checks->size(), 3U);
  // The name is shown rather than the key "ci", and the first member stays empty, as a commit
  // status has no id to offer here.
  EXPECT_EQ((*checks)[0], (CheckStatus{std::nullopt, "Build", "success", "https://ci/1", "ok"}));
  // STOPPED counts as an error, not as pending, so a stopped build does not look as if it were
  // still running.
  EXPECT_EQ((*checks)[1].status, "error");
  EXPECT_EQ((*checks)[2].status, "pending");

  auto threads = forge_list_review_threads(client, 12);
  ASSERT_TRUE(threads) << threads.error().display();
  // Replies climb through their parents to the first comment, so 6 and 7 both join thread 5
  // instead of opening their own. Comment 9 leads to no known root and is left out.
  ASSERT_EQ(threads->size(), 1U);
  const auto& thread = (*threads)[0];
  EXPECT_EQ(thread.id, "5");
  EXPECT_EQ(thread.path, std::optional<std::string>("a.txt"));
  // The line is the inline position's "to"; its "from" is null here.
  EXPECT_EQ(thread.line, std::optional<std::int64_t>(3));
  ASSERT_EQ(thread.comments.size(), 3U);
  EXPECT_EQ(thread.comments[0].body_html, std::optional<std::string>("<p>Why?</p>"));
  // Comment 6 of 10:30 comes before comment 7 of 11:00, although the answer lists them the other
  // way round.
  EXPECT_EQ(thread.comments[1].id, "6");
  // This comment has no user at all; the next one has a user with a display name but no nickname.
  // Both give "unknown", so a display name does not stand in for the nickname.
  EXPECT_EQ(thread.comments[1].author, "unknown");
  EXPECT_EQ(thread.comments[2].author, "unknown");
  // The page pointing at another host was not followed.
  EXPECT_TRUE(site.requests_to(kOtherGitHubHost).empty());

  // The body is an HTML page, not the API's JSON error, so the message has to come from the status
  // alone and must not show the markup.
  site.routes.set("GET /2.0/user", {401, "<html>login</html>", {}, "text/html"});
  auto who = forge_get_current_username(client);
  ASSERT_FALSE(who);
  EXPECT_EQ(who.error().text(), "Bitbucket error: authentication failed (401)");
}

// A thread is resolved while its first comment carries a resolution (who
// resolved it and when), as Bitbucket Cloud answers; open without one.
TEST(BitbucketReads, AThreadIsResolvedByItsFirstCommentsResolution) {
  ForgeSite site;
  struct Case {
    const char* name;
    // Begins with its own comma because it is pasted behind the inline member; an empty string
    // leaves the member out.
    std::string resolution;  // the root comment's member, if any
    bool resolved;
  };
  const std::vector<Case> cases = {
      {"a resolution",
       R"(,"resolution":{"type":"comment_resolution","user":)" + user("bob", "Bob B") +
           R"(,"created_on":"2026-01-02T09:00:00.000000+00:00"})",
       true},
      {"a null resolution", R"(,"resolution":null)", false},
      {"no resolution", "", false},
  };
  const auto client = bitbucket_client(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the route again replaces the previous row's answer, so one site and one client serve
    // all rows.
    site.routes.set("GET " + kRepo + "/pullrequests/12/comments",
                    {200, R"({"values":[{"id":5,"type":"pullrequest_comment","content":{"raw":"Why?"},)"
                          R"("created_on":"2026-01-01T10:00:00Z","inline":{"path":"a.txt","from":null,"to":3})" +
                              c.resolution + R"(},{"id":6,"content":{"raw":"Fixed"},"created_on":"2026-01-01T11:00:00Z",)"
                                             R"("parent":{"id":5}}]})"});
    auto threads = forge_list_review_threads(client, 12);
    ASSERT_TRUE(threads) << threads.error().display();
    // The reply carries no resolution in any row, so the result depends on the first comment
    // alone.
    ASSERT_EQ(threads->size(), 1U);
    EXPECT_EQ((*threads)[0].resolved, c.resolved);
    // A refused reopening is done only when the thread reads open.
    site.routes.set("DELETE " + kRepo + "/pullrequests/12/comments/5/resolve", {409, ""});
    // The server answers 409 in every row, and the thread's state decides what that means. If it
    // still reads resolved, the refusal is a failure; if it reads open, the wanted state is
    // already there and the call succeeds.
    EXPECT_EQ(forge_unresolve_review_thread(client, "5", 12).has_value(), !c.resolved);
  }
}

TEST(BitbucketReads, AStatusHasNoLogToRead) {
  // Nothing is routed here. The site is there to record requests, so the last check can show that
  // none was sent.
  ForgeSite site;
  auto log = forge_check_log_tail(bitbucket_client(std::nullopt), "12");
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().display(),
            "Build logs are not available via Bitbucket commit statuses. Check the build URL for details.");
  // The refusal is known from the forge's type alone, so it comes before any network traffic.
  EXPECT_TRUE(site.requests().empty());
}

}  // namespace
}  // namespace quaverlin::forge
