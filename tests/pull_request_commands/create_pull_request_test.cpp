// Opening a session's pull request over the web remote: the session's line
// is published to its branch on origin (real git over HTTP), the request
// reaches the GitHub-shaped stand-in, and the pull request is stored on the
// session (registry, database, substrate metadata) and told once, in order.

#include <chrono>
#include <thread>
#include <gtest/gtest.h>

#include "pull_request_commands/lifecycle_fixture.hpp"
#include "pull_request_commands/pull_request_lifecycle.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::pull_request_commands {
namespace {

using project_commands::kSessionId;
using testing::LifecycleProject;
using web_remote::json_string;

const std::string kPulls = "/api/v3/repos/acme/widget/pulls";

std::string create_step(const std::string& title, const std::string& base, bool draft = false) {
  return R"({"op":"request","conn":"a","timeout_ms":60000,"command":"create_pull_request","params":{"request":{)"
         R"("session_id":)" + json_string(kSessionId) + R"(,"title":)" + json_string(title) +
         R"(,"description":"Adds a file","base_branch":)" + json_string(base) + R"(,"draft":)" +
         (draft ? "true" : "false") + R"(,"target_checkpoint_id":"ignored"}}})";
}

TEST(CreatePullRequest, PublishesOpensStoresAndTellsOnce) {
  LifecycleProject project;
  const std::string tip = project.checkpoint("feature.txt", "feature\n");
  project.site.routes.set("POST " + kPulls, {201, testing::github_created_pull_request(42)});

  auto results = project.fx.run(create_step("Add a feature", "main")).as_array();
  ASSERT_EQ(results.size(), 2U);
  const auto* result = results[1].find("result");
  ASSERT_NE(result, nullptr) << json::to_string(results[1]);
  EXPECT_EQ(json::to_string(*result),
            R"({"number":42,"url":"https://github.zorv/acme/widget/pull/42","title":"Amazing new feature",)"
            R"("state":"open","draft":false,"head_branch":"feature/x","base_branch":"main"})");

  // The line went to the branch on origin before the request was sent.
  EXPECT_EQ(project.origin_rev("refs/heads/feature/x"), tip);
  const auto sent = project.site.requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "POST " + kPulls);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(json::to_string(*json::parse(sent[0].body)),
            R"({"title":"Add a feature","body":"Adds a file","head":"feature/x","base":"main","draft":false})");
  // The forge's token never went to the git host.
  EXPECT_TRUE(project.fx.origin->credential_attempts().empty());

  // Stored in the registry, the database and the session's substrate record.
  const auto entry = project.sessions->get_session_state(kSessionId);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->pr_number, std::optional<std::int64_t>(42));
  EXPECT_EQ(entry->pr_state, std::optional<std::string>("open"));
  auto row = project.db().pool->fetch_optional(
      "SELECT pr_number, pr_url, pr_state FROM sessions_v2 WHERE id = ?", {std::string(kSessionId)},
      [](db::Row& r) {
        return std::to_string(r.optional_int64("pr_number").value_or(0)) + " " + r.optional_text("pr_url").value_or("") +
               " " + r.optional_text("pr_state").value_or("");
      });
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, "42 https://github.zorv/acme/widget/pull/42 open");
  auto meta = substrate::read_session_meta(project.source.bare, project.source.sid);
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->pr_number, std::optional<std::int64_t>(42));
  EXPECT_EQ(meta->pr_url, std::optional<std::string>("https://github.zorv/acme/widget/pull/42"));
  // ... and the record goes to origin, for the user's other devices, through
  // the session's push queue after the answer.
  const std::string meta_ref = "refs/quaverlin/sessions/" + project.source.sid + "/meta";
  const std::string local_meta = project_commands::git_out(project.source.bare, {"rev-parse", meta_ref});
  std::string pushed;
  for (int i = 0; i < 1500 && (pushed = project.origin_rev(meta_ref)) != local_meta; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pushed, local_meta);

  EXPECT_EQ(project.events->order({"session:published", "sessions:updated", "session:pr_updated"}, 3),
            (std::vector<std::string>{"session:published", "sessions:updated", "session:pr_updated"}));
  EXPECT_EQ(project.events->payloads("session:pr_updated"),
            std::vector<std::string>{R"({"session_id":)" + json_string(kSessionId) + R"(,"project_id":)" +
                                     json_string(project.source.project_id) +
                                     R"(,"pr_url":"https://github.zorv/acme/widget/pull/42","pr_number":42,)"
                                     R"("pr_state":"open"})"});
}

TEST(CreatePullRequest, RefusalsLeaveTheSessionAsItWas) {
  LifecycleProject project;
  project.site.routes.set("POST " + kPulls, {201, testing::github_created_pull_request(7)});

  // The request record is read whole before anything runs: every member is required.
  auto missing = project.fx.run(
      R"({"op":"request","conn":"a","command":"create_pull_request","params":{"request":{"session_id":)" +
      json_string(kSessionId) + R"(,"title":"T","description":"","base_branch":"main","draft":false}}})").as_array();
  EXPECT_EQ(missing.at(1).find("error")->as_string(), "param 'request': missing field `target_checkpoint_id`");
  auto mistyped = project.fx.run(
      R"({"op":"request","conn":"a","command":"create_pull_request","params":{"request":{"session_id":)" +
      json_string(kSessionId) + R"(,"title":"T","description":"","base_branch":"main","draft":"false",)"
      R"("target_checkpoint_id":""}}})").as_array();
  EXPECT_NE(mistyped.at(1).find("error")->as_string().find("expected a boolean"), std::string::npos)
      << json::to_string(mistyped.at(1));
  EXPECT_EQ(project.origin_rev("refs/heads/feature/x"), "");

  // Nothing ahead of the base (a branch already at the session's tip):
  // published, then refused before any request.
  const std::string tip = project.checkpoint("feature.txt", "feature\n");
  project_commands::git_out(project.source.bare, {"update-ref", "refs/heads/done", tip});
  auto nothing = project.fx.run(create_step("Empty", "done")).as_array();
  EXPECT_EQ(nothing.at(1).find("error")->as_string(),
            "Invalid operation: There are no changes ahead of done yet, so a pull request is not ready.");
  EXPECT_EQ(project.origin_rev("refs/heads/feature/x"), tip);
  EXPECT_TRUE(project.site.requests().empty());

  // A base that is no branch name is refused, never handed to git or the forge.
  auto odd = project.fx.run(create_step("Odd", "--upload-pack=evil")).as_array();
  EXPECT_NE(odd.at(1).find("error")->as_string().find("Invalid branch name"), std::string::npos)
      << json::to_string(odd.at(1));

  // The forge refuses: its words come back, each reason of its 422 too.
  project.site.routes.set("POST " + kPulls,
                          {422, R"({"message":"Validation Failed","errors":[{"resource":"PullRequest","code":"custom",)"
                                R"("message":"A pull request already exists for acme:feature/x."},)"
                                R"({"resource":"PullRequest","field":"base","code":"invalid"}]})"});
  auto refused = project.fx.run(create_step("Again", "main")).as_array();
  EXPECT_EQ(refused.at(1).find("error")->as_string(),
            "GitHub error: Validation Failed: A pull request already exists for acme:feature/x.; base invalid (422)");
  EXPECT_EQ(project.site.requests().size(), 1U);

  const auto entry = project.sessions->get_session_state(kSessionId);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->pr_number, std::nullopt);
  EXPECT_TRUE(project.events->payloads("session:pr_updated").empty());

  // A session without a branch publishes nothing.
  db::SessionRecord branchless = project.source.record;
  branchless.id = "11111111-2222-4333-8444-555555555555";
  branchless.branch_name = std::string();
  project.sessions->put_session(branchless);
  CreatePRRequest request{branchless.id, "T", "", "main", false, ""};
  auto no_branch = create_pull_request(project.state(), request);
  ASSERT_FALSE(no_branch);
  EXPECT_EQ(no_branch.error().display(), "Invalid operation: Session has no branch");
  request.session_id = "no-such-session";
  EXPECT_EQ(create_pull_request(project.state(), request).error().display(), "Not found: Session not found");
}

// A session whose pull request is open opens no second one (into another
// base, say): refused, naming it, before anything is published or asked of
// the forge. Once merged, the session may open a new one.
TEST(CreatePullRequest, ASessionWithAnOpenPullRequestOpensNoSecond) {
  LifecycleProject project;
  project.checkpoint("feature.txt", "feature\n");
  project_commands::git_out(project.source.bare, {"update-ref", "refs/heads/develop", "refs/heads/main"});
  project.site.routes.set("POST " + kPulls, {201, testing::github_created_pull_request(11)});
  for (const std::string state : {"open", "opened"}) {
    SCOPED_TRACE(state);
    project.carry_pull_request(10, state);
    auto results = project.fx.run(create_step("Again", "develop")).as_array();
    ASSERT_EQ(results.size(), 2U);
    ASSERT_NE(results[1].find("error"), nullptr) << json::to_string(results[1]);
    EXPECT_EQ(results[1].find("error")->as_string(),
              "Invalid operation: This session already has pull request #10 "
              "(https://github.zorv/acme/widget/pull/10), still open: it is not opened a second time.");
    EXPECT_TRUE(project.site.requests().empty());
    EXPECT_EQ(project.origin_rev("refs/heads/feature/x"), "");
    EXPECT_EQ(project.sessions->get_session_state(kSessionId)->pr_number, std::optional<std::int64_t>(10));
  }
  EXPECT_TRUE(project.events->payloads("session:pr_updated").empty());

  project.carry_pull_request(10, "merged");
  auto pr = create_pull_request(project.state(), {kSessionId, "Next", "", "main", false, ""});
  ASSERT_TRUE(pr) << pr.error().display();
  EXPECT_EQ(pr->number, 11);
  EXPECT_EQ(project.sessions->get_session_state(kSessionId)->pr_number, std::optional<std::int64_t>(11));
}

TEST(CreatePullRequest, AGitLabDraftIsAMergeRequestTitledAsADraft) {
  LifecycleProject project({}, "gitlab");
  project.checkpoint("feature.txt", "feature\n");
  const std::string path = "/api/v4/projects/acme%2Fwidget/merge_requests";
  project.site.routes.set("POST " + path,
                          {201, R"({"id":90,"iid":9,"web_url":"https://gitlab.zorv/acme/widget/-/merge_requests/9",)"
                                R"("title":"Draft: Login","state":"opened","draft":true,"source_branch":"feature/x",)"
                                R"("target_branch":"main"})"});
  CreatePRRequest request{kSessionId, "Login", "Adds it", "main", true, ""};
  auto pr = create_pull_request(project.state(), request);
  ASSERT_TRUE(pr) << pr.error().display();
  EXPECT_EQ(pr->number, 9);
  EXPECT_TRUE(pr->draft);
  const auto sent = project.site.requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].target, path);
  EXPECT_EQ(sent[0].header("private-token"), "tok-1");
  EXPECT_EQ(json::to_string(*json::parse(sent[0].body)),
            R"({"title":"Draft: Login","description":"Adds it","source_branch":"feature/x","target_branch":"main"})");
  // GitLab's "opened" counts as open: the session is linked and stored once.
  const auto entry = project.sessions->get_session_state(kSessionId);
  EXPECT_EQ(entry->pr_number, std::optional<std::int64_t>(9));
  EXPECT_EQ(entry->pr_state, std::optional<std::string>("opened"));
  EXPECT_EQ(project.events->order({"sessions:updated", "session:pr_updated"}, 2),
            (std::vector<std::string>{"sessions:updated", "session:pr_updated"}));
}

// A draft asked of Bitbucket is asked in its own words; the answer says what
// was opened, and a draft the forge did not make is told beside the success.
TEST(CreatePullRequest, ABitbucketDraftIsAskedForAndWhatTheForgeOpenedIsTold) {
  LifecycleProject project({}, "bitbucket");
  project.checkpoint("feature.txt", "feature\n");
  const std::string path = "/2.0/repositories/acme/widget/pullrequests";
  const auto answer = [](const std::string& draft) {
    return R"({"id":4,"title":"Login","state":"OPEN","source":{"branch":{"name":"feature/x"}},)"
           R"("destination":{"branch":{"name":"main"}},)"
           R"("links":{"html":{"href":"https://bitbucket.org/acme/widget/pull-requests/4"}})" +
           draft + "}";
  };
  struct Case {
    std::string draft_answered;
    std::string result;
  };
  const std::vector<Case> cases{
      {R"(,"draft":true)", R"("state":"open","draft":true,"head_branch":"feature/x","base_branch":"main"})"},
      {"", R"("state":"open","draft":false,"head_branch":"feature/x","base_branch":"main",)"
           R"("warnings":["Bitbucket opened it ready for review, not as a draft."]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draft_answered);
    // Each case opens its own: the one before is no longer open.
    project.carry_pull_request(4, "merged");
    project.site.routes.set("POST " + path, {201, answer(c.draft_answered)});
    const auto before = project.site.requests().size();
    auto results = project.fx.run(create_step("Login", "main", true)).as_array();
    ASSERT_EQ(results.size(), 2U);
    const auto* result = results[1].find("result");
    ASSERT_NE(result, nullptr) << json::to_string(results[1]);
    EXPECT_EQ(json::to_string(*result),
              R"({"number":4,"url":"https://bitbucket.org/acme/widget/pull-requests/4","title":"Login",)" + c.result);
    const auto sent = project.site.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().target, path);
    EXPECT_EQ(sent.back().header("host"), project.site.host(quaverlin::testing::kBitbucketApiHost));
    EXPECT_EQ(json::to_string(*json::parse(sent.back().body)),
              R"({"title":"Login","description":"Adds a file","source":{"branch":{"name":"feature/x"}},)"
              R"("destination":{"branch":{"name":"main"}},"draft":true})");
  }
}

}  // namespace
}  // namespace quaverlin::pull_request_commands
