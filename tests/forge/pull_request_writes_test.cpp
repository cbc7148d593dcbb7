// Opening and merging pull requests on the HTTPS stand-in, in each forge's
// request and answer shapes (GitHub's from its published description), and
// GitHub's writes on a repository renamed since its origin was set.

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "forge/error_messages.hpp"
#include "forge/forge_site.hpp"
#include "forge/pull_request_writes.hpp"
#include "forge/review_writes.hpp"
#include "json/parse.hpp"

namespace quaverlin::forge {
namespace {

using config_records::ForgeType;
using testing::ForgeReply;
using testing::ForgeRequest;
using testing::ForgeSite;

// Parsing and writing again puts the body in the writer's own form, so the spacing of what was
// sent does not matter. An empty body stays empty, which the merge cases rely on, and a body that
// does not parse keeps its text behind a prefix, so the failed comparison shows it.
std::string body_of(const ForgeRequest& request) {
  if (request.body.empty()) return {};
  auto parsed = json::parse(request.body);
  return parsed ? json::to_string(*parsed) : "unreadable: " + request.body;
}

TEST(PullRequestWrites, CreationSendsEachForgesShapeAndReadsItsAnswer) {
  ForgeSite site;
  site.routes.set("POST /api/v3/repos/acme/widget/pulls",
                  {201, testing::github_example("POST /repos/{owner}/{repo}/pulls")});
  // The answer carries both id 9 and iid 7. The expected pull request has number 7, so taking the
  // id instead would fail here.
  site.routes.set("POST /api/v4/projects/acme%2Fwidget/merge_requests",
                  {201, R"({"id":9,"iid":7,"web_url":"https://gitlab.zorv/acme/widget/-/merge_requests/7",)"
                        R"("title":"Draft: Login","state":"opened","draft":true,"source_branch":"feature/x",)"
                        R"("target_branch":"main"})"});
  site.routes.set("POST /2.0/repositories/acme/widget/pullrequests",
                  {201, R"({"id":12,"title":"Login","state":"OPEN","type":"pullrequest",)"
                        R"("source":{"branch":{"name":"feature/x"},"commit":{"hash":"9f2c"}},)"
                        R"("destination":{"branch":{"name":"main"},"commit":{"hash":"0aa1"}},)"
                        R"("links":{"html":{"href":"https://bitbucket.org/acme/widget/pull-requests/12"}},"draft":true})"});
  struct Case {
    ForgeType forge;
    std::string path;
    std::string body;
    std::string auth_header;
    std::string auth_value;
    PullRequestInfo answer;
  };
  // The same draft is asked of each forge, but GitLab's request has no draft field: the title gets
  // the prefix "Draft: " instead. In the answers, Bitbucket's "OPEN" becomes "open", while
  // GitLab's "opened" is kept as it is.
  const std::vector<Case> cases = {
      {ForgeType::github, "/api/v3/repos/acme/widget/pulls",
       R"({"title":"Login","body":"","head":"feature/x","base":"main","draft":true})", "authorization", "Bearer tok-1",
       // The published example is no draft: what was asked and not made is told.
       {1347, "https://github.com/octocat/Hello-World/pull/1347", "Amazing new feature", "open", false, "new-topic",
        "master", false, {"GitHub opened it ready for review, not as a draft."}}},
      {ForgeType::gitlab, "/api/v4/projects/acme%2Fwidget/merge_requests",
       R"({"title":"Draft: Login","description":"","source_branch":"feature/x","target_branch":"main"})",
       "private-token", "tok-2",
       {7, "https://gitlab.zorv/acme/widget/-/merge_requests/7", "Draft: Login", "opened", true, "feature/x", "main"}},
      {ForgeType::bitbucket, "/2.0/repositories/acme/widget/pullrequests",
       R"({"title":"Login","description":"","source":{"branch":{"name":"feature/x"}},)"
       R"("destination":{"branch":{"name":"main"}},"draft":true})",
       "authorization", make_bitbucket_auth_header(std::string("me"), "tok-3"),
       {12, "https://bitbucket.org/acme/widget/pull-requests/12", "Login", "open", true, "feature/x", "main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The site keeps its requests across all the cases, so each case counts from where the last
    // one ended.
    const auto before = site.requests().size();
    auto pr = forge_create_pull_request(testing::site_client(site, c.forge), {"Login", "", "feature/x", "main", true});
    ASSERT_TRUE(pr) << pr.error().display();
    EXPECT_EQ(*pr, c.answer);
    const auto requests = site.requests();
    // Exactly one request may have been added, which also makes the last one the request under
    // test.
    ASSERT_EQ(requests.size(), before + 1);
    const auto& sent = requests.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.path);
    EXPECT_EQ(body_of(sent), c.body);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.header(c.auth_header), c.auth_value);
  }

  // A refusal is the forge's own words; an answer that is no pull request a parse failure.
  site.routes.set("POST /api/v3/repos/acme/widget/pulls",
                  {422, R"({"message":"Validation Failed","errors":[{"message":"A pull request already exists"}]})"});
  auto refused = forge_create_pull_request(testing::site_client(site, ForgeType::github), {"T", "", "feature/x", "main", false});
  ASSERT_FALSE(refused);
  // The outer message and the one in the errors array are joined by a colon, with the status in
  // brackets at the end.
  EXPECT_EQ(refused.error().display(), "GitHub error: Validation Failed: A pull request already exists (422)");
  // The status is 201 but the iid is a string, so success of the request alone does not make a
  // readable pull request.
  site.routes.set("POST /api/v4/projects/acme%2Fwidget/merge_requests", {201, R"({"iid":"seven"})"});
  auto unreadable = forge_create_pull_request(testing::site_client(site, ForgeType::gitlab), {"T", "", "feature/x", "main", false});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().display().starts_with("Failed to parse GitLab response: ")) << unreadable.error().display();
}

// Each choice is optional, and unset is not the same as false. An unset choice sends nothing and
// leaves the decision to the forge, while false is sent where the forge has a field for it, as in
// Bitbucket's close_source_branch.
TEST(PullRequestWrites, MergeSendsOnlyTheChoicesGiven) {
  ForgeSite site;
  site.routes.set("PUT /api/v3/repos/acme/widget/pulls/5/merge", {200, R"({"merged":true,"sha":"abc"})"});
  site.routes.set("PUT /api/v4/projects/acme%2Fwidget/merge_requests/5/merge", {200, R"({"iid":5,"state":"merged"})"});
  site.routes.set("POST /2.0/repositories/acme/widget/pullrequests/5/merge", {200, R"({"id":5,"state":"MERGED"})"});
  // GitHub's merge takes no branch deletion, so the head's name is read from the pull request
  // after the merge and the branch is deleted by a request of its own. The name "feature/a b"
  // shows the encoding: the slash stays and the space becomes %20.
  site.routes.set("GET /api/v3/repos/acme/widget/pulls/5",
                  {200, R"({"number":5,"html_url":"u","title":"t","state":"closed","merged":true,)"
                        R"("head":{"ref":"feature/a b","sha":"1"},"base":{"ref":"main","sha":"2"}})"});
  site.routes.set("DELETE /api/v3/repos/acme/widget/git/refs/heads/feature/a%20b", {204, ""});
  struct Case {
    ForgeType forge;
    MergeChoices choices;
    std::string target;
    std::string body;
    std::vector<std::string> also;  // later requests, "METHOD target"
  };
  // The choices are the deletion of the branch first and squash second. GitHub gets the squash
  // choice in the body and the deletion as later requests, GitLab gets both in the query with an
  // empty body, and Bitbucket gets both in the body. Squash false means "merge" to GitHub,
  // squash=false to GitLab and "merge_commit" to Bitbucket.
  const std::vector<Case> cases = {
      {ForgeType::github, {std::nullopt, std::nullopt}, "/api/v3/repos/acme/widget/pulls/5/merge", "", {}},
      {ForgeType::github, {false, true}, "/api/v3/repos/acme/widget/pulls/5/merge", R"({"merge_method":"squash"})", {}},
      {ForgeType::github, {true, false}, "/api/v3/repos/acme/widget/pulls/5/merge", R"({"merge_method":"merge"})",
       {"GET /api/v3/repos/acme/widget/pulls/5", "DELETE /api/v3/repos/acme/widget/git/refs/heads/feature/a%20b"}},
      {ForgeType::gitlab, {std::nullopt, std::nullopt}, "/api/v4/projects/acme%2Fwidget/merge_requests/5/merge", "", {}},
      {ForgeType::gitlab, {true, false},
       "/api/v4/projects/acme%2Fwidget/merge_requests/5/merge?should_remove_source_branch=true&squash=false", "", {}},
      {ForgeType::gitlab, {std::nullopt, true}, "/api/v4/projects/acme%2Fwidget/merge_requests/5/merge?squash=true",
       "", {}},
      {ForgeType::bitbucket, {std::nullopt, std::nullopt}, "/2.0/repositories/acme/widget/pullrequests/5/merge", "",
       {}},
      {ForgeType::bitbucket, {false, std::nullopt}, "/2.0/repositories/acme/widget/pullrequests/5/merge",
       R"({"close_source_branch":false})", {}},
      {ForgeType::bitbucket, {true, false}, "/2.0/repositories/acme/widget/pullrequests/5/merge",
       R"({"close_source_branch":true,"merge_strategy":"merge_commit"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    const auto before = site.requests().size();
    auto merged = forge_merge_pull_request(testing::site_client(site, c.forge), 5, c.choices);
    ASSERT_TRUE(merged) << merged.error().display();
    // The value of a successful merge is its list of warnings, so an empty list means that
    // whatever followed the merge went well too.
    EXPECT_TRUE(merged->empty());
    const auto requests = site.requests();
    // For GitHub with deletion this is 1 + 2 = 3 new requests: the merge, the read and the delete.
    // The other cases expect one, so a deletion that was not asked for would be caught here.
    ASSERT_EQ(requests.size(), before + 1 + c.also.size());
    EXPECT_EQ(requests[before].method, c.forge == ForgeType::bitbucket ? "POST" : "PUT");
    EXPECT_EQ(requests[before].target, c.target);
    EXPECT_EQ(body_of(requests[before]), c.body);
    // Without a body the length is still stated.
    if (c.body.empty()) {
      EXPECT_EQ(requests[before].header("content-length"), "0");
    }
    for (std::size_t i = 0; i < c.also.size(); ++i) {
      // The merge itself is at index before, so the later requests start one after it and must
      // come in the listed order: the read has to precede the delete that needs its branch name.
      EXPECT_EQ(requests[before + 1 + i].method + " " + requests[before + 1 + i].target, c.also[i]);
    }
  }

  // A branch already gone is what was asked; any other refusal is a warning beside the merge.
  site.routes.set("DELETE /api/v3/repos/acme/widget/git/refs/heads/feature/a%20b", {422, R"({"message":"gone"})"});
  // The 422 leaves no warning at all.
  auto gone = forge_merge_pull_request(testing::site_client(site, ForgeType::github), 5, {true, std::nullopt});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  site.routes.set("DELETE /api/v3/repos/acme/widget/git/refs/heads/feature/a%20b", {403, R"({"message":"protected"})"});
  // The 403 does not turn the result into an error, since the merge has already happened and a
  // caller told of a failure would take it as not merged.
  auto kept = forge_merge_pull_request(testing::site_client(site, ForgeType::github), 5, {true, std::nullopt});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<std::string>{
                       "The pull request was merged, but its branch was not deleted: GitHub error: protected (403)"});

  // Refusals of the merge itself, in each forge's words; nothing follows them.
  site.routes.set("PUT /api/v3/repos/acme/widget/pulls/5/merge",
                  {405, R"({"message":"Pull Request is not mergeable","errors":[{"message":"Head branch was modified"}]})"});
  site.routes.set("PUT /api/v4/projects/acme%2Fwidget/merge_requests/5/merge", {406, R"({"message":"Branch cannot be merged"})"});
  site.routes.set("POST /2.0/repositories/acme/widget/pullrequests/5/merge",
                  {409, R"({"type":"error","error":{"message":"Merge conflict"}})"});
  // The texts differ in form. GitHub's is the inner message of the errors array alone, without the
  // outer "Pull Request is not mergeable", and Bitbucket's is the bare message. GitLab's keeps the
  // forge's name and the status.
  const std::vector<std::pair<ForgeType, std::string>> refusals = {
      {ForgeType::github, "Head branch was modified"},
      {ForgeType::gitlab, "GitLab error: Branch cannot be merged (406)"},
      {ForgeType::bitbucket, "Merge conflict"},
  };
  for (const auto& [forge, text] : refusals) {
    const auto before = site.requests().size();
    // Deletion is asked for as well, so the count below would show a branch read or delete sent
    // after GitHub's refusal.
    auto refused = forge_merge_pull_request(testing::site_client(site, forge), 5, {true, true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), text);
    EXPECT_EQ(site.requests().size(), before + 1);
  }
}

// An answer of success that does not say the forge merged is no merge: the
// caller would record one that did not happen.
TEST(PullRequestWrites, AMergeIsDoneOnlyWhenTheForgesAnswerSaysSo) {
  ForgeSite site;
  struct Case {
    ForgeType forge;
    ForgeReply reply;
    std::string error;
  };
  // All of these come with a 2xx status. GitHub counts as merged only when merged is true, so an
  // empty object is no merge. GitLab's merge_error is shown when it is text, and a null one falls
  // back to the state. Bitbucket's 202 means the merge is still running, and its task address is
  // not polled.
  const std::vector<Case> cases = {
      {ForgeType::github, {200, R"({"merged":false,"message":"Base branch was modified"})"},
       "GitHub did not merge pull request #5: Base branch was modified"},
      {ForgeType::github, {200, "{}"}, "GitHub did not merge pull request #5"},
      {ForgeType::gitlab, {200, R"({"iid":5,"state":"opened","merge_error":"Rebase needed"})"}, "Rebase needed"},
      {ForgeType::gitlab, {200, R"({"iid":5,"state":"opened","merge_error":null})"},
       "GitLab has not merged merge request !5 (its state is 'opened'); refresh to see the result"},
      {ForgeType::bitbucket,
       {202, "", {{"Location", "https://api.bitbucket.zorv/2.0/repositories/acme/widget/pullrequests/5/merge/task-status/t1"}}},
       "Bitbucket is still merging pull request #5; refresh to see the result"},
      {ForgeType::bitbucket, {200, R"({"id":5,"state":"OPEN"})"},
       "Bitbucket has not merged pull request #5 (its state is 'OPEN'); refresh to see the result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The one reply is put on all three merge routes, which spares a choice of route: only the
    // forge of the case is asked.
    site.routes.set("PUT /api/v3/repos/acme/widget/pulls/5/merge", c.reply);
    site.routes.set("PUT /api/v4/projects/acme%2Fwidget/merge_requests/5/merge", c.reply);
    site.routes.set("POST /2.0/repositories/acme/widget/pullrequests/5/merge", c.reply);
    const auto before = site.requests().size();
    auto merged = forge_merge_pull_request(testing::site_client(site, c.forge), 5, {true, std::nullopt});
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().display(), c.error);
    // Nothing follows a merge that did not happen (GitHub's branch deletion).
    EXPECT_EQ(site.requests().size(), before + 1);
  }
}

// A merge pinned to a head: GitHub and GitLab carry the pin and refuse with
// 409 when the head moved; Bitbucket, which takes no pin, has its head read
// first and is not asked to merge another.
TEST(PullRequestWrites, APinnedMergeGoesOnlyWhileTheHeadIsThePin) {
  const std::string pin = "0123456789abcdef0123456789abcdef01234567";
  ForgeSite site;
  site.routes.set("PUT /api/v3/repos/acme/widget/pulls/5/merge", {200, R"({"merged":true,"sha":"abc"})"});
  site.routes.set("PUT /api/v4/projects/acme%2Fwidget/merge_requests/5/merge", {200, R"({"iid":5,"state":"merged"})"});
  site.routes.set("POST /2.0/repositories/acme/widget/pullrequests/5/merge", {200, R"({"id":5,"state":"MERGED"})"});
  // Replaces the pull request that Bitbucket answers with, so the test can move the head between
  // its two halves. It holds the site by reference and must not outlive it.
  const auto bitbucket_head = [&](const std::string& hash) {
    site.routes.set("GET /2.0/repositories/acme/widget/pullrequests/5",
                    {200, R"({"id":5,"title":"t","state":"OPEN","source":{"branch":{"name":"feature/x"},)"
                          R"("commit":{"hash":")" + hash + R"("}},"destination":{"branch":{"name":"main"}},)"
                          R"("links":{"html":{"href":"https://bitbucket.org/acme/widget/pull-requests/5"}}})"});
  };
  // The answer holds only the first 12 digits, "0123456789ab", and must still count as the full
  // 40-digit pin. Comparing the two for equality would refuse this merge.
  bitbucket_head(pin.substr(0, 12));
  struct Case {
    ForgeType forge;
    std::vector<std::string> sent;  // "METHOD target body"
  };
  // GitHub carries the pin as sha in the body and GitLab as sha in the query, whose entry ends in
  // a space because its body is empty. Bitbucket's merge body has no pin, so the read must come
  // before it.
  const std::vector<Case> cases = {
      {ForgeType::github, {"PUT /api/v3/repos/acme/widget/pulls/5/merge " R"({"merge_method":"squash","sha":")" + pin +
                           R"("})"}},
      {ForgeType::gitlab, {"PUT /api/v4/projects/acme%2Fwidget/merge_requests/5/merge?squash=true&sha=" + pin + " "}},
      {ForgeType::bitbucket,
       {"GET /2.0/repositories/acme/widget/pullrequests/5 ",
        "POST /2.0/repositories/acme/widget/pullrequests/5/merge " R"({"merge_strategy":"squash"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.back());
    const auto before = site.requests().size();
    auto merged = forge_merge_pull_request(testing::site_client(site, c.forge), 5, {std::nullopt, true, pin});
    ASSERT_TRUE(merged) << merged.error().display();
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), before + c.sent.size());
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      const auto& request = requests[before + i];
      EXPECT_EQ(request.method + " " + request.target + " " + body_of(request), c.sent[i]);
    }
  }

  // The head moved on: each forge's refusal is the same one, and Bitbucket is not asked to merge.
  const std::string moved = "The branch of pull request #5 no longer holds commit 0123456789ab: it moved since.";
  site.routes.set("PUT /api/v3/repos/acme/widget/pulls/5/merge",
                  {409, R"({"message":"Head branch was modified. Review and try the merge again."})"});
  site.routes.set("PUT /api/v4/projects/acme%2Fwidget/merge_requests/5/merge",
                  {409, R"({"message":"SHA does not match HEAD of source branch: 9f2c"})"});
  bitbucket_head("9f2c00000000");
  for (const auto forge : {ForgeType::github, ForgeType::gitlab, ForgeType::bitbucket}) {
    const auto before = site.requests().size();
    auto refused = forge_merge_pull_request(testing::site_client(site, forge), 5, {std::nullopt, true, pin});
    ASSERT_FALSE(refused);
    // The code tells a moved head apart from a refusal in the forge's own words, which has the
    // code forge, as the unpinned merge below shows.
    EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_EQ(refused.error().text(), moved);
    // For GitHub and GitLab the one request is the refused merge; for Bitbucket it is the read.
    // Bitbucket's merge route still answers MERGED from the setup above, so asking it would have
    // given a success.
    EXPECT_EQ(site.requests().size(), before + 1);
  }
  // Without a pin a 409 stays the forge's own refusal.
  auto unpinned = forge_merge_pull_request(testing::site_client(site, ForgeType::gitlab), 5, {std::nullopt, true});
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().code(), error::ErrorCode::forge);
}

// GitHub answers a write to the old path of a renamed or moved repository
// with 307 to its lasting path on the same origin: the write is sent there
// once more as it was (method, body, token) and lands once; a 307 to
// another origin is not followed.
TEST(PullRequestWrites, ARenamedRepositorysWritesAreRepeatedAtItsLastingPathOnItsOwnOrigin) {
  ForgeSite site;
  const std::string repo = "/api/v3/repos/acme/widget";
  const std::string lasting = "/api/v3/repositories/42";
  // Shared between the test and the interceptor, which holds its own copy of the pointer, so the
  // move_to further down changes what the site answers from then on.
  auto moved = std::make_shared<testing::MovedRepository>(repo, site.origin(testing::kGitHubHost) + lasting);
  site.intercept([moved](const ForgeRequest& request) { return (*moved)(request); });
  const std::string listed = testing::github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}/comments");
  // This is a copy of the first comment, because the parsed document is gone at the end of the
  // statement. Both its id and its node_id are used later.
  const auto first = json::parse(listed).value().as_array().front();
  const std::string comment_id = json::to_string(*first.find("id"));
  const std::string comment = testing::github_example("POST /repos/{owner}/{repo}/pulls/{pull_number}/comments");
  // The answers are set under the lasting path only, none under the old one.
  site.routes.set("POST " + lasting + "/pulls", {201, testing::github_example("POST /repos/{owner}/{repo}/pulls")});
  site.routes.set("PUT " + lasting + "/pulls/1347/merge", {200, R"({"merged":true,"sha":"abc"})"});
  site.routes.set("GET " + lasting + "/pulls/1347",
                  {200, R"({"number":1347,"html_url":"u","title":"t","state":"closed","merged":true,)"
                        R"("head":{"ref":"feature/x","sha":"1"},"base":{"ref":"main","sha":"2"}})"});
  site.routes.set("DELETE " + lasting + "/git/refs/heads/feature/x", {204, ""});
  site.routes.set("POST " + lasting + "/pulls/1347/comments", {201, comment});
  // The edit below is given the comment's node_id, while the path of its PATCH holds the numeric
  // id. The list routed here has both for the same comment.
  site.routes.set("GET " + lasting + "/pulls/1347/comments", {200, listed});
  site.routes.set("PATCH " + lasting + "/pulls/comments/" + comment_id, {200, comment});
  site.routes.set("POST " + lasting + "/pulls/1347/reviews", {200, "{}"});
  const auto client = testing::site_client(site, ForgeType::github);

  // The writes return results of different value types, hence the generic parameter. Each is
  // reduced to its error text, or to nothing when it succeeded.
  auto failure = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error().display();
  };
  // The write is held as a function so that it runs inside the loop, after the requests so far
  // have been counted.
  struct Case {
    const char* write;
    std::function<std::optional<std::string>()> run;
    std::vector<std::string> sent;  // "METHOD path" under the repository, in order
  };
  const std::vector<Case> cases = {
      {"open", [&] { return failure(forge_create_pull_request(client, {"Login", "", "feature/x", "main", false})); },
       {"POST /pulls"}},
      {"merge, its branch deleted",
       [&]() -> std::optional<std::string> {
         auto merged = forge_merge_pull_request(client, 1347, {true, std::nullopt});
         if (!merged) return merged.error().display();
         // A branch that could not be deleted is only a warning beside a successful merge, so it
         // is taken as a failure here; otherwise a lost DELETE would go by as success.
         if (!merged->empty()) return merged->front();
         return std::nullopt;
       },
       {"PUT /pulls/1347/merge", "DELETE /git/refs/heads/feature/x"}},
      {"line comment",
       [&] {
         return failure(forge_create_review_comment(client, 1347, "6dcb09b",
                                                    {"file1.txt", 2, std::nullopt, "x", true, std::nullopt}));
       },
       {"POST /pulls/1347/comments"}},
      {"edit",
       [&] { return failure(forge_edit_review_comment(client, 1347, "", first.find("node_id")->as_string(), "y")); },
       {"PATCH /pulls/comments/" + comment_id}},
      {"approve", [&] { return failure(forge_approve_pull_request(client, 1347)); }, {"POST /pulls/1347/reviews"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    const auto before = site.requests().size();
    const auto failed = c.run();
    ASSERT_FALSE(failed) << *failed;
    const auto requests = site.requests();
    std::vector<ForgeRequest> writes;
    for (std::size_t i = before; i < requests.size(); ++i) {
      // The token is checked on reads too, though only the writes are collected: the merge reads
      // the pull request between its two writes, and that would upset the pairing below.
      EXPECT_EQ(requests[i].header("authorization"), "Bearer tok-1");
      if (requests[i].method != "GET") writes.push_back(requests[i]);
    }
    // Each write: refused at the old path, then sent once at the lasting one.
    ASSERT_EQ(writes.size(), 2 * c.sent.size());
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      const auto& asked = writes[2 * i];
      const auto& landed = writes[2 * i + 1];
      // Splits at the first space: "PUT /pulls/1347/merge" gives the method "PUT" and the path
      // "/pulls/1347/merge", which is then put after the old and the lasting prefix in turn.
      const auto space = c.sent[i].find(' ');
      const std::string method = c.sent[i].substr(0, space);
      const std::string path = c.sent[i].substr(space + 1);
      EXPECT_EQ(asked.method + " " + asked.target, method + " " + repo + path);
      EXPECT_EQ(landed.method + " " + landed.target, method + " " + lasting + path);
      EXPECT_EQ(landed.body, asked.body);
      EXPECT_EQ(landed.header("content-type"), asked.header("content-type"));
    }
  }

  // From here the redirect points to a second host, with the same lasting path, so only the origin
  // differs from the cases that were followed.
  moved->move_to(site.origin(testing::kOtherGitHubHost) + lasting);
  auto elsewhere = forge_create_pull_request(client, {"Login", "", "feature/x", "main", false});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().display(), "GitHub error: the server redirected the request to " +
                                             site.origin(testing::kOtherGitHubHost) +
                                             ", which is not followed with the account's token (307)");
  // The host got no request at all, so neither the token nor the body reached it.
  EXPECT_TRUE(site.requests_to(testing::kOtherGitHubHost).empty());
}

// A slash separates segments and is kept, while the characters inside a segment that would end or
// change the path are encoded: "a?b#c/%d" becomes "a%3Fb%23c/%25d" after "heads/".
TEST(PullRequestWrites, BranchRefPathsEncodeEachSegmentAndRefuseNonBranches) {
  EXPECT_EQ(github_branch_ref_path("feature/x"), std::optional<std::string>("heads/feature/x"));
  EXPECT_EQ(github_branch_ref_path("a?b#c/%d"), std::optional<std::string>("heads/a%3Fb%23c/%25d"));
  // Refused are names with an empty segment, which a doubled, leading or trailing slash produces,
  // and names with a "." or ".." segment, which could resolve to another path than the branch's.
  // The result is then no path at all rather than a repaired one.
  for (const std::string bad : {"", "a//b", "../main", "a/.", "/a", "a/"}) {
    EXPECT_EQ(github_branch_ref_path(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quaverlin::forge
