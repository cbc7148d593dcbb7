// The GitLab reads against the HTTPS stand-in answering in GitLab's REST
// (version 4) shapes.

#include <gtest/gtest.h>

#include "forge/checks.hpp"
#include "forge/forge_site.hpp"
#include "forge/pull_requests.hpp"
#include "forge/review_threads.hpp"

namespace quaverlin::forge {
namespace {

using config_records::ForgeType;
using testing::ForgeReply;
using testing::ForgeSite;
using testing::kGitLabHost;

// The slashes of group/sub/widget are escaped as %2F, so the whole project path stays a single
// path segment.
const std::string kProject = "/api/v4/projects/group%2Fsub%2Fwidget";

// The nested group goes into the repository part, "sub/widget", and the client has to join and
// escape it to reach kProject. The token is the same in both modes; oauth only chooses the header
// that carries it, private-token when false and an authorization Bearer when true.
ForgeClient gitlab_client(ForgeSite& site, bool oauth) {
  return create_forge_client(ForgeInfo{ForgeType::gitlab, site.host(kGitLabHost), "group", "sub/widget"}, "glpat-1",
                             std::nullopt, oauth);
}

// The reviewers carry no approval here, so that state can only come from the separate approvals
// request. The changes_count of "2" is not what changed_files is read from: the count drops to 0
// once the diffs request fails.
constexpr const char* kMergeRequest = R"({
  "id": 155016530, "iid": 42, "project_id": 15513260, "title": "Add the login page",
  "description": "Closes #7", "state": "opened", "created_at": "2026-01-01T10:00:00.000Z",
  "target_branch": "main", "source_branch": "feature/login", "draft": false, "work_in_progress": false,
  "author": {"id": 1, "username": "alice", "name": "Alice", "state": "active",
             "avatar_url": "https://gitlab.zorv/uploads/alice.png", "web_url": "https://gitlab.zorv/alice"},
  "reviewers": [{"id": 2, "username": "bob", "name": "Bob", "avatar_url": null},
                {"id": 3, "username": "carol", "name": "Carol", "avatar_url": "https://gitlab.zorv/carol.png"}],
  "labels": ["frontend", "needs-review"], "sha": "8e5b1c3", "merge_status": "can_be_merged",
  "has_conflicts": false, "changes_count": "2", "web_url": "https://gitlab.zorv/group/sub/widget/-/merge_requests/42",
  "diff_refs": {"base_sha": "a1", "head_sha": "8e5b1c3", "start_sha": "a1"}, "diverged_commits_count": 0
})";

// GitLab's diffs of a merge request (its "/changes" is deprecated and never asked).
constexpr const char* kDiffs = R"([
  {"old_path": "app.js", "new_path": "app.js", "a_mode": "100644", "b_mode": "100644", "new_file": false,
   "renamed_file": false, "deleted_file": false, "diff": "@@ -1,2 +1,3 @@\n-old\n+new\n+more\n keep\n"},
  {"old_path": "old.txt", "new_path": "new.txt", "new_file": false, "renamed_file": true, "deleted_file": false,
   "diff": "+++ b/new.txt\n--- a/old.txt\n-gone\r\n"}])";;

TEST(GitLabReads, DetailCountsItsChangesAndMarksApprovedReviewers) {
  ForgeSite site;
  site.routes.set("GET " + kProject + "/merge_requests/42", {200, kMergeRequest});
  site.routes.set("GET " + kProject + "/merge_requests/42/diffs", {200, kDiffs});
  // Approvals are matched to the listed reviewers. Carol is both, so she becomes approved; Bob
  // stays pending; Dave approved without being a reviewer and must not be added to the list.
  site.routes.set("GET " + kProject + "/merge_requests/42/approvals",
                  {200, R"({"approved": true, "approved_by": [{"user": {"id": 3, "username": "carol"}},
                                                             {"user": {"id": 9, "username": "dave"}}]})"});
  auto detail = forge_get_pull_request_detail(gitlab_client(site, false), 42);
  ASSERT_TRUE(detail) << detail.error().display();
  EXPECT_EQ(detail->number, 42);
  EXPECT_EQ(detail->state, "opened");
  EXPECT_EQ(detail->head_branch, "feature/login");
  EXPECT_EQ(detail->head_sha, "8e5b1c3");
  EXPECT_EQ(detail->author, "alice");
  // The first diff gives two additions and one deletion. In the second, the "+++ b/new.txt" and
  // "--- a/old.txt" lines are file headers and count for nothing, so only "-gone" adds a deletion:
  // 2 and 2 in total. Counting every line by its first character would give 3 and 3.
  EXPECT_EQ(detail->additions, 2);
  EXPECT_EQ(detail->deletions, 2);
  EXPECT_EQ(detail->changed_files, 2);
  EXPECT_EQ(detail->mergeable, std::optional<bool>(true));
  EXPECT_EQ(detail->labels, (std::vector<std::string>{"frontend", "needs-review"}));
  // The size is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(detail->reviewers.size(), 2U);
  EXPECT_EQ(detail->reviewers[0], (PullRequestReviewer{"bob", "pending", std::nullopt}));
  EXPECT_EQ(detail->reviewers[1], (PullRequestReviewer{"carol", "approved", "https://gitlab.zorv/carol.png"}));
  // One request each for the merge request, its diffs and its approvals, all with the plain token
  // header and no authorization header.
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 3U);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("private-token"), "glpat-1");
    EXPECT_FALSE(request.has_header("authorization"));
  }

  // Failed statistics and approvals leave their shares empty.
  site.routes.set("GET " + kProject + "/merge_requests/42/diffs", {404, ""});
  // Setting a route again replaces its answer, so the second read of the same merge request meets
  // a 404 and a 500 while the main request still succeeds.
  site.routes.set("GET " + kProject + "/merge_requests/42/approvals", {500, ""});
  // This client uses oauth, so the same token must now arrive as a Bearer authorization.
  auto bare = forge_get_pull_request_detail(gitlab_client(site, true), 42);
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->changed_files, 0);
  // Carol was approved in the first read; without the approvals answer she falls back to pending.
  EXPECT_EQ(bare->reviewers[1].state, "pending");
  EXPECT_EQ(site.requests().back().header("authorization"), "Bearer glpat-1");
}

TEST(GitLabReads, FilesChecksAndDiscussions) {
  ForgeSite site;
  // The second entry claims to be both new and deleted, which tests the order in which the flags
  // are looked at.
  site.routes.set("GET " + kProject + "/merge_requests/42/diffs",
                  {200, R"([{"old_path":"old.txt","new_path":"new.txt","new_file":false,"renamed_file":true,)"
                        R"("deleted_file":false,"diff":"-a\n+b\n"},{"old_path":"x","new_path":"x","new_file":true,)"
                        R"("renamed_file":false,"deleted_file":true,"diff":""}])"});
  // Routes name the path alone. The query the client adds does not affect the match, so it is
  // checked through the recorded target further down.
  site.routes.set("GET " + kProject + "/pipelines",
                  {200, R"([{"id": 77, "iid": 5, "status": "failed", "ref": "feature/login", "sha": "8e5b1c3",
                             "web_url": "https://gitlab.zorv/p/77"}])"});
  site.routes.set("GET " + kProject + "/pipelines/77/jobs",
                  {200, R"([{"id": 701, "name": "build", "status": "success", "stage": "build", "web_url": "https://gitlab.zorv/j/701"},
                            {"id": 702, "name": "test", "status": "failed", "web_url": "https://gitlab.zorv/j/702"},
                            {"id": 703, "name": "deploy", "status": "manual", "web_url": "https://gitlab.zorv/j/703"}])"});
  // The log is plain text with CRLF line ends, which must come back as they were sent.
  site.routes.set("GET " + kProject + "/jobs/702/trace", {200, "line 1\r\nline 2\r\n", {}, "text/plain"});
  // The second discussion opens with a note of null type, so it is left out and a single thread
  // remains.
  site.routes.set("GET " + kProject + "/merge_requests/42/discussions",
                  {200, R"([{"id": "6a9c1750", "individual_note": false, "notes": [
                      {"id": 1126, "type": "DiffNote", "body": "Rename this", "author": {"id": 2, "username": "bob"},
                       "created_at": "2026-01-01T11:00:00Z", "resolved": true, "system": false,
                       "position": {"base_sha": "a1", "new_path": "app.js", "old_path": "app.js", "new_line": null, "old_line": 4}},
                      {"id": 1127, "type": "DiffNote", "body": "Done", "author": {"id": 1, "username": "alice"},
                       "created_at": "2026-01-01T12:00:00Z", "resolved": true}]},
                    {"id": "87805b7c", "individual_note": true, "notes": [
                      {"id": 1128, "type": null, "body": "LGTM", "author": {"username": "carol"},
                       "created_at": "2026-01-01T13:00:00Z", "system": false}]}])"});
  const auto client = gitlab_client(site, false);
  auto files = forge_list_pull_request_files(client, 42);
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 2U);
  // The diff "-a\n+b\n" gives one addition and one deletion, and a rename keeps the old name in
  // the last member.
  EXPECT_EQ((*files)[0], (PullRequestFile{"new.txt", "renamed", 1, 1, "-a\n+b\n", "old.txt"}));
  // With both flags set, new_file wins over deleted_file.
  EXPECT_EQ((*files)[1].status, "added");

  auto checks = forge_list_pull_request_checks(client, "8e5b1c3");
  ASSERT_TRUE(checks) << checks.error().display();
  // The pipeline failed, but so did job 702, so the three jobs already tell the outcome and no
  // entry for the pipeline itself is added.
  ASSERT_EQ(checks->size(), 3U);
  EXPECT_EQ((*checks)[0].status, "success");
  // GitLab's "failed" becomes "failure" and "manual" becomes "neutral". The job id is kept as the
  // text "702", the form forge_check_log_tail takes.
  EXPECT_EQ((*checks)[1], (CheckStatus{"702", "test", "failure", "https://gitlab.zorv/j/702", std::nullopt}));
  EXPECT_EQ((*checks)[2].status, "neutral");
  // Index 1 relies on the files read above having made exactly one request; another read placed
  // before the checks would shift it. Sorting by descending id with one entry per page yields only
  // the newest pipeline.
  EXPECT_EQ(site.requests()[1].target, kProject + "/pipelines?sha=8e5b1c3&per_page=1&order_by=id&sort=desc");
  auto tail = forge_check_log_tail(client, "702");
  ASSERT_TRUE(tail) << tail.error().display();
  EXPECT_EQ(*tail, "line 1\r\nline 2\r\n");

  auto threads = forge_list_review_threads(client, 42);
  ASSERT_TRUE(threads) << threads.error().display();
  ASSERT_EQ(threads->size(), 1U);
  const auto& thread = (*threads)[0];
  EXPECT_EQ(thread.id, "6a9c1750");
  EXPECT_TRUE(thread.resolved);
  EXPECT_EQ(thread.path, std::optional<std::string>("app.js"));
  // The first note has old_line 4 and a null new_line, so the thread sits on the old side and is
  // outdated.
  EXPECT_EQ(thread.side, std::optional<std::string>("LEFT"));
  EXPECT_TRUE(thread.outdated);
  ASSERT_EQ(thread.comments.size(), 2U);
  EXPECT_EQ(thread.comments[1].id, "1127");
  EXPECT_EQ(thread.comments[1].author, "alice");

  // A commit without pipelines is a success with an empty list, not an error.
  site.routes.set("GET " + kProject + "/pipelines", {200, "[]"});
  auto none = forge_list_pull_request_checks(client, "8e5b1c3");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The checks are the translated jobs in their order, plus one last entry for the pipeline when its
// status says something no job shows.
TEST(GitLabReads, EveryJobStatusAndThePipelinesOwnOutcomeReachTheChecks) {
  struct Case {
    const char* what;
    std::string pipeline;
    std::vector<std::string> jobs;
    std::vector<std::string> expected;
  };
  // A failed pipeline with a cancelled job gets no extra entry, since the cancelled job already
  // accounts for it, whereas failed with only "success" and "skipped" gains a "failure". In the
  // same way a running pipeline gains a "pending" only if none of its jobs is pending.
  const std::vector<Case> cases{
      {"a canceled job fails as GitHub's cancelled run does", "failed", {"success", "canceled", "canceling"},
       {"success", "cancelled", "cancelled"}},
      {"a failure only in a child pipeline shows as the pipeline's", "failed", {"success", "skipped"},
       {"success", "neutral", "failure"}},
      {"a canceled pipeline whose jobs never ran", "canceled", {"success", "manual"}, {"success", "neutral", "cancelled"}},
      {"waiting and delayed jobs are pending", "running",
       {"created", "waiting_for_resource", "preparing", "pending", "running", "scheduled", "waiting_for_callback"},
       {"pending", "pending", "pending", "pending", "pending", "pending", "pending"}},
      {"a pipeline still running a downstream one", "running", {"success"}, {"success", "pending"}},
      {"a passed pipeline adds nothing", "success", {"success", "skipped", "manual"}, {"success", "neutral", "neutral"}},
  };
  for (const auto& c : cases) {
    // A fresh site for each case keeps routes and recorded requests from carrying over.
    ForgeSite site;
    site.routes.set("GET " + kProject + "/pipelines",
                    {200, R"([{"id": 77, "status": ")" + c.pipeline + R"(", "web_url": "https://gitlab.zorv/p/77"}])"});
    std::string jobs = "[";
    for (std::size_t i = 0; i < c.jobs.size(); ++i) {
      // The first piece has to be a std::string, because two string literals cannot be joined with
      // +. Ids run from 700 upwards, and a comma precedes each job but the first.
      jobs += (i ? "," : "") + std::string(R"({"id": )") + std::to_string(700 + i) + R"(, "name": "j)" +
              std::to_string(i) + R"(", "status": ")" + c.jobs[i] + R"(", "web_url": null})";
    }
    site.routes.set("GET " + kProject + "/pipelines/77/jobs", {200, jobs + "]"});
    auto checks = forge_list_pull_request_checks(gitlab_client(site, false), "8e5b1c3");
    ASSERT_TRUE(checks) << checks.error().display();
    std::vector<std::string> statuses;
    for (const auto& check : *checks) statuses.push_back(check.status);
    EXPECT_EQ(statuses, c.expected) << c.what;
    // Comparing the statuses has already settled whether an extra entry belongs here; this looks
    // only at the shape of one that is present.
    if (checks->size() > c.jobs.size()) {
      // The pipeline's own entry links the pipeline and has no job log.
      EXPECT_EQ(checks->back().name, "pipeline") << c.what;
      EXPECT_EQ(checks->back().url, std::optional<std::string>("https://gitlab.zorv/p/77")) << c.what;
      EXPECT_FALSE(checks->back().id) << c.what;
    }
  }
}

// A fork's merge request runs its pipelines in the fork, and a merged
// results pipeline runs on a merge commit: the target project holds no
// pipeline for the head commit. The merge request's own newest pipeline is
// read, its jobs and their logs in the project it ran in.
TEST(GitLabReads, AMergeRequestsChecksAreThoseOfItsOwnNewestPipeline) {
  ForgeSite site;
  // The commit's own list is empty, so a read that went by commit instead of by merge request
  // would find no checks at all.
  site.routes.set("GET " + kProject + "/pipelines", {200, "[]"});
  // The pipeline's sha "f00d" differs from the "8e5b1c3" asked for below, and it is still the
  // right one: it is chosen by merge request, not by commit. Its project_id 77 is what leads to
  // the jobs.
  site.routes.set("GET " + kProject + "/merge_requests/5/pipelines",
                  {200, R"([{"id": 9, "iid": 3, "project_id": 77, "sha": "f00d", "ref": "refs/merge-requests/5/merge",
                             "status": "failed", "source": "merge_request_event",
                             "web_url": "https://gitlab.zorv/f/p/9"}])"});
  // Jobs and logs are served only under project 77, so asking for them under kProject would not
  // reach these routes.
  site.routes.set("GET /api/v4/projects/77/pipelines/9/jobs",
                  {200, R"([{"id": 901, "name": "test", "status": "failed",
                             "web_url": "https://gitlab.zorv/f/j/901"}])"});
  site.routes.set("GET /api/v4/projects/77/jobs/901/trace", {200, "compiling\nFAILED: 1 test\n", {}, "text/plain"});
  const auto client = gitlab_client(site, false);

  auto checks = forge_list_pull_request_checks(client, "8e5b1c3", 5);
  ASSERT_TRUE(checks) << checks.error().display();
  ASSERT_EQ(checks->size(), 1U) << "the failed job tells the pipeline's failure";
  // The id carries the project as "77:901", because the job number alone would not tell where the
  // log lives. Checks read by commit have the bare job id, such as "702".
  EXPECT_EQ((*checks)[0], (CheckStatus{"77:901", "test", "failure", "https://gitlab.zorv/f/j/901", std::nullopt}));
  // The id goes back exactly as the check gave it, which ties the two calls together: whatever the
  // listing writes, the log read must be able to split.
  auto tail = forge_check_log_tail(client, *(*checks)[0].id);
  ASSERT_TRUE(tail) << tail.error().display();
  EXPECT_EQ(*tail, "compiling\nFAILED: 1 test\n");
  // The indices follow the order of the calls: the merge request's pipelines, the jobs, then the
  // log. Only the first goes through the named project.
  auto requests = site.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].target, kProject + "/merge_requests/5/pipelines?per_page=1");
  EXPECT_EQ(requests[1].target, "/api/v4/projects/77/pipelines/9/jobs?per_page=100");
  EXPECT_EQ(requests[2].target, "/api/v4/projects/77/jobs/901/trace");
  // Reading from another project changes only the path; host and token stay those of the client.
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("host"), site.host(kGitLabHost));
    EXPECT_EQ(request.header("private-token"), "glpat-1");
  }

  // Without a merge request the commit's pipelines in the project are asked.
  auto by_commit = forge_list_pull_request_checks(client, "8e5b1c3");
  ASSERT_TRUE(by_commit) << by_commit.error().display();
  EXPECT_TRUE(by_commit->empty());
  EXPECT_EQ(site.requests().back().target, kProject + "/pipelines?sha=8e5b1c3&per_page=1&order_by=id&sort=desc");

  // A merge request without pipelines has no checks, and asks no further.
  site.routes.set("GET " + kProject + "/merge_requests/6/pipelines", {200, "[]"});
  const auto before = site.requests().size();
  auto none = forge_list_pull_request_checks(client, "8e5b1c3", 6);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());
  // Exactly one more request, the one for the list of pipelines: with no pipeline there are no
  // jobs to ask for.
  EXPECT_EQ(site.requests().size(), before + 1);
}

// Ids from an answer go into a path only as digits; a check id names a job,
// or a project and its job, in digits.
TEST(GitLabReads, OnlyDigitIdsGoIntoTheChecksPaths) {
  ForgeSite site;
  struct Answer {
    const char* what;
    std::string pipeline;
  };
  // Each row has one negative id and is otherwise complete, so a refusal can only come from that
  // id.
  const std::vector<Answer> answers{
      {"a negative project", R"({"id": 9, "project_id": -77, "status": "failed", "web_url": "u"})"},
      {"a negative pipeline", R"({"id": -9, "project_id": 77, "status": "failed", "web_url": "u"})"},
  };
  const auto client = gitlab_client(site, false);
  for (const auto& a : answers) {
    site.routes.set("GET " + kProject + "/merge_requests/5/pipelines", {200, "[" + a.pipeline + "]"});
    // The count is taken after the route is set and before the call. One further request is
    // expected, the pipeline list itself; the bad id must be noticed before a jobs path is built
    // from it.
    const auto before = site.requests().size();
    auto checks = forge_list_pull_request_checks(client, "8e5b1c3", 5);
    EXPECT_FALSE(checks) << a.what;
    EXPECT_EQ(site.requests().size(), before + 1) << a.what;
  }
  // Everything from here on must be refused without a request, which the last line checks for all
  // the calls together.
  const auto before = site.requests().size();
  EXPECT_FALSE(forge_list_pull_request_checks(client, "8e5b1c3", -5));
  // The ids cover an empty half on either side, a third part, a sign in either half, a letter, a
  // blank and an escaped slash. One non-digit in either half is enough to refuse the whole id.
  for (const std::string id : {"77:", ":901", "77:901:1", "77:-901", "-77:901", "a:901", "77 :901", "77%2F1:901"}) {
    auto tail = forge_check_log_tail(client, id);
    ASSERT_FALSE(tail) << id;
    // The message repeats the id as it was given, without trimming or unescaping it.
    EXPECT_EQ(tail.error().text(), "Invalid check id: " + id);
  }
  // A GitHub client on the same site, so any request it made would also show in the count below.
  const auto github = create_forge_client(ForgeInfo{ForgeType::github, site.host(testing::kGitHubHost), "o", "r"}, "t",
                                          std::nullopt, false);
  // "77:901" is well formed for GitLab, as the test above shows, so the refusal here comes from
  // the kind of forge and not from the id's shape.
  EXPECT_FALSE(forge_check_log_tail(github, "77:901")) << "only GitLab's ids name a project";
  EXPECT_EQ(site.requests().size(), before);
}

}  // namespace
}  // namespace quaverlin::forge
