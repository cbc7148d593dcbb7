// Merging a session's pull request on the GitHub-shaped stand-in (and on
// the Bitbucket one, for the head it names by a short hash): what is sent
// for each choice and each project preference, the session recorded as
// merged, and the project's repository fetched so it sees the merged base.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "db/handle.hpp"
#include "environment/remote_deadline.hpp"
#include "projects/publish_session.hpp"
#include "pull_request_commands/lifecycle_fixture.hpp"
#include "pull_request_commands/pull_request_lifecycle.hpp"

namespace quaverlin::pull_request_commands {
namespace {

using project_commands::git_out;
using project_commands::kSessionId;
using quaverlin::testing::ForgeReply;
using quaverlin::testing::ForgeRequest;
using testing::LifecycleProject;
using web_remote::json_string;

const std::string kRepo = "/api/v3/repos/acme/widget";

// The session carries pull request 42, open.
void give_pull_request(LifecycleProject& project) { project.carry_pull_request(42, "open"); }

std::optional<std::string> stored_state(LifecycleProject& project) {
  auto row = project.db().pool->fetch_optional("SELECT pr_state FROM sessions_v2 WHERE id = ?",
                                                {std::string(kSessionId)},
                                                [](db::Row& r) { return r.optional_text("pr_state"); });
  return row && *row ? **row : std::nullopt;
}

TEST(MergePullRequest, SquashesOnTheForgeRecordsTheMergeAndFetchesTheMergedBase) {
  LifecycleProject project;
  project.checkpoint("feature.txt", "feature\n");
  project.site.routes.set("POST " + kRepo + "/pulls", {201, testing::github_created_pull_request(42)});
  // The forge squashes the branch onto main as it answers.
  project.squash_on_the_forge(kRepo);

  // Opened, then merged as a squash, each over the web remote.
  auto results = project.fx.run(
      R"({"op":"request","conn":"a","timeout_ms":60000,"command":"create_pull_request","params":{"request":{)"
      R"("session_id":)" + json_string(kSessionId) + R"(,"title":"Add a feature","description":"","base_branch":"main",)"
      R"("draft":false,"target_checkpoint_id":""}}},)"
      R"({"op":"request","conn":"a","timeout_ms":60000,"command":"merge_pull_request",)"
      R"("params":{"session_id":)" + json_string(kSessionId) +
      R"(,"delete_branch":false,"squash":true,"close_session":null}})")
                     .as_array();
  ASSERT_EQ(results.size(), 3U);
  ASSERT_NE(results[1].find("result"), nullptr) << json::to_string(results[1]);
  EXPECT_EQ(json::to_string(results[2]), R"({"id":2,"result":{"commit_id":null,"warnings":[]}})");
  const auto sent = project.site.requests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1].method + " " + sent[1].target, "PUT " + kRepo + "/pulls/42/merge");
  // Pinned to the checkpoint the session published.
  const std::string published =
      git_out(project.source.bare, {"rev-parse", "refs/quaverlin/sessions/" + project.source.sid + "/published"});
  EXPECT_EQ(sent[1].body, R"({"merge_method":"squash","sha":")" + published + R"("})");

  EXPECT_EQ(project.sessions->get_session_state(kSessionId)->pr_state, std::optional<std::string>("merged"));
  EXPECT_EQ(stored_state(project), std::optional<std::string>("merged"));
  EXPECT_EQ(project.events->order({"session:published", "sessions:updated", "session:pr_updated"}, 5),
            (std::vector<std::string>{"session:published", "sessions:updated", "session:pr_updated",
                                      "sessions:updated", "session:pr_updated"}));
  EXPECT_NE(project.events->payloads("session:pr_updated").at(1).find(R"("pr_state":"merged")"), std::string::npos);
  // The project's repository already holds the merged base.
  EXPECT_EQ(git_out(project.source.bare, {"rev-parse", "refs/heads/main"}), project.origin_rev("refs/heads/main"));
  EXPECT_EQ(git_out(project.source.bare, {"log", "-1", "--format=%s", "refs/heads/main"}), "Add a feature (#42)");
}

TEST(MergePullRequest, AbsentChoicesTakeTheProjectsPreferences) {
  LifecycleProject project;
  project.site.routes.set("PUT " + kRepo + "/pulls/42/merge", {200, R"({"merged":true})"});
  project.site.routes.set("GET " + kRepo + "/pulls/42",
                          {200, R"({"number":42,"html_url":"u","title":"t","state":"closed","merged":true,)"
                                R"("head":{"ref":"feature/x","sha":"1"},"base":{"ref":"main","sha":"2"}})"});
  project.site.routes.set("DELETE " + kRepo + "/git/refs/heads/feature/x", {204, ""});
  struct Case {
    const char* name;
    // Columns of the project row, as SQL.
    std::string preferences;
    std::optional<bool> delete_branch;
    std::optional<bool> squash;
    std::optional<bool> close_session;
    std::string body;
    bool deletes;
  };
  const std::vector<Case> cases = {
      {"closing without a preference squashes", "", std::nullopt, std::nullopt, true, R"({"merge_method":"squash"})",
       false},
      {"closing with squashing declined merges",
       "squash_on_merge_push_preference_set = 1, squash_on_merge_push = 0", std::nullopt, std::nullopt, true,
       R"({"merge_method":"merge"})", false},
      {"not closing sends no choice", "", std::nullopt, std::nullopt, false, "", false},
      {"the project's close choice stands in", "close_session_on_merge = 1", std::nullopt, std::nullopt, std::nullopt,
       R"({"merge_method":"squash"})", false},
      {"the project deletes merged branches", "delete_branch_on_merge = 1", std::nullopt, false, std::nullopt,
       R"({"merge_method":"merge"})", true},
      {"given choices win", "delete_branch_on_merge = 1, close_session_on_merge = 1", false, false, true,
       R"({"merge_method":"merge"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = project.db();
    ASSERT_TRUE(db::execute_write(db,
                                  "UPDATE projects SET squash_on_merge_push_preference_set = 0, squash_on_merge_push = "
                                  "NULL, close_session_on_merge = 0, delete_branch_on_merge = NULL WHERE id = ?",
                                  {project.source.project_id}));
    if (!c.preferences.empty()) {
      ASSERT_TRUE(db::execute_write(db, "UPDATE projects SET " + c.preferences + " WHERE id = ?",
                                    {project.source.project_id}));
    }
    give_pull_request(project);
    const auto before = project.site.requests().size();
    auto merged = merge_pull_request(project.state(), kSessionId, c.delete_branch, c.squash, c.close_session);
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_TRUE(merged->warnings.empty());
    const auto sent = project.site.requests();
    ASSERT_EQ(sent.size(), before + (c.deletes ? 3 : 1));
    EXPECT_EQ(sent[before].target, kRepo + "/pulls/42/merge");
    EXPECT_EQ(sent[before].body, c.body);
    if (c.deletes) {
      EXPECT_EQ(sent[before + 2].method + " " + sent[before + 2].target, "DELETE " + kRepo + "/git/refs/heads/feature/x");
    }
  }
}

TEST(MergePullRequest, RefusalsAndAFailedFetch) {
  LifecycleProject project;
  auto none = merge_pull_request(project.state(), kSessionId, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "Invalid operation: Session has no pull request");
  EXPECT_TRUE(project.site.requests().empty());

  give_pull_request(project);
  project.site.routes.set("PUT " + kRepo + "/pulls/42/merge",
                          {405, R"({"message":"Pull Request is not mergeable"})"});
  auto refused = merge_pull_request(project.state(), kSessionId, false, true, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Pull Request is not mergeable");
  EXPECT_EQ(stored_state(project), std::optional<std::string>("open"));
  EXPECT_TRUE(project.events->payloads("session:pr_updated").empty());
  // An answer of success that does not say "merged" records nothing either.
  project.site.routes.set("PUT " + kRepo + "/pulls/42/merge",
                          {200, R"({"merged":false,"message":"Head branch was modified"})"});
  auto unmerged = merge_pull_request(project.state(), kSessionId, false, true, std::nullopt);
  ASSERT_FALSE(unmerged);
  EXPECT_EQ(unmerged.error().display(), "GitHub did not merge pull request #42: Head branch was modified");
  EXPECT_EQ(stored_state(project), std::optional<std::string>("open"));
  EXPECT_EQ(project.sessions->get_session_state(kSessionId)->pr_state, std::optional<std::string>("open"));
  EXPECT_TRUE(project.events->payloads("session:pr_updated").empty());

  // Merged on the forge, but origin cannot be reached afterwards: a warning beside the success.
  project.site.routes.set("PUT " + kRepo + "/pulls/42/merge", {200, R"({"merged":true})"});
  const std::string rewrite = "url." + project.fx.origin->url("acme/widget.git") + ".insteadOf";
  git_out(project.source.bare, {"config", "--unset-all", rewrite});
  git_out(project.source.bare, {"config", "url.http://127.0.0.1:1/acme/widget.git.insteadOf", project.forge_url});
  auto merged = merge_pull_request(project.state(), kSessionId, false, true, std::nullopt);
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_EQ(merged->warnings.size(), 1U);
  EXPECT_TRUE(merged->warnings[0].starts_with("The pull request was merged, but fetching the merged base failed: "
                                              "Failed to fetch remote 'origin': "))
      << merged->warnings[0];
  EXPECT_EQ(stored_state(project), std::optional<std::string>("merged"));
}

// Someone pushed to the session's branch after its publish: the forge's
// refusal of the pinned merge leaves the session open, told as merge to
// parent tells it.
TEST(MergePullRequest, ABranchMovedSinceThePublishIsNotMerged) {
  LifecycleProject project;
  const std::string tip = project.checkpoint("feature.txt", "feature\n");
  auto published = projects::publish_session(project.state(), kSessionId, false, {});
  ASSERT_TRUE(published) << published.error().display();
  give_pull_request(project);
  // The forge's head is another commit now: it merges whatever it holds,
  // and answers a `sha` of the published checkpoint with GitHub's 409.
  project.site.routes.set("PUT " + kRepo + "/pulls/42/merge", {200, R"({"merged":true})"});
  project.site.intercept([tip](const ForgeRequest& request) -> std::optional<ForgeReply> {
    if (request.method != "PUT" || request.target != kRepo + "/pulls/42/merge") return std::nullopt;
    if (request.body.find(R"("sha":")" + tip + "\"") == std::string::npos) return std::nullopt;
    return ForgeReply{409, R"({"message":"Head branch was modified. Review and try the merge again."})"};
  });
  auto refused = merge_pull_request(project.state(), kSessionId, false, true, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Invalid operation: Remote branch 'feature/x' no longer matches its published checkpoint " +
                tip.substr(0, 12) + ": it moved since the publish. Publish again before merging.");
  EXPECT_EQ(stored_state(project), std::optional<std::string>("open"));
  EXPECT_EQ(project.sessions->get_session_state(kSessionId)->pr_state, std::optional<std::string>("open"));
  EXPECT_TRUE(project.events->payloads("session:pr_updated").empty());
}

// The user was shown head A; the agent published B since (its own push, no
// one else's): a merge of the head shown is refused and nothing is merged;
// one of the head now shown merges pinned to it.
TEST(MergePullRequest, OnlyTheHeadTheUserWasShownIsMerged) {
  LifecycleProject project;
  const std::string published_ref = "refs/quaverlin/sessions/" + project.source.sid + "/published";
  project.checkpoint("feature.txt", "feature\n");
  ASSERT_TRUE(projects::publish_session(project.state(), kSessionId, false, {}));
  give_pull_request(project);
  const std::string shown = git_out(project.source.bare, {"rev-parse", published_ref});
  project.checkpoint("feature.txt", "changed after the review\n");
  ASSERT_TRUE(projects::publish_session(project.state(), kSessionId, false, {}));
  const std::string later = git_out(project.source.bare, {"rev-parse", published_ref});
  ASSERT_NE(later, shown);
  ASSERT_EQ(project.origin_rev("refs/heads/feature/x"), later);
  project.site.routes.set("PUT " + kRepo + "/pulls/42/merge", {200, R"({"merged":true})"});

  // Over the web remote, as a client that names the head it showed.
  const auto merge_step = [&](const std::string& head) {
    return R"({"op":"request","conn":"a","timeout_ms":60000,"command":"merge_pull_request","params":{"session_id":)" +
           json_string(kSessionId) + R"(,"delete_branch":false,"squash":true,"expected_head":)" + json_string(head) +
           "}}";
  };
  auto refused = project.fx.run(merge_step(shown)).as_array();
  ASSERT_EQ(refused.size(), 2U);
  ASSERT_NE(refused[1].find("error"), nullptr) << json::to_string(refused[1]);
  EXPECT_EQ(refused[1].find("error")->as_string(),
            "Invalid operation: The pull request's head moved since it was shown: it showed " + shown.substr(0, 12) +
                ", the session has published " + later.substr(0, 12) + " since. Review it again before merging.");
  EXPECT_TRUE(project.site.requests().empty());
  EXPECT_EQ(stored_state(project), std::optional<std::string>("open"));
  EXPECT_TRUE(project.events->payloads("session:pr_updated").empty());
  // Not a commit id: refused before the forge is asked.
  auto odd = merge_pull_request(project.state(), kSessionId, false, true, std::nullopt, std::string("HEAD~1"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().display(), "Invalid operation: The head to merge is not a full commit id");
  EXPECT_TRUE(project.site.requests().empty());

  auto merged = project.fx.run(merge_step(later)).as_array();
  ASSERT_EQ(merged.size(), 2U);
  ASSERT_NE(merged[1].find("result"), nullptr) << json::to_string(merged[1]);
  const auto sent = project.site.requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].method + " " + sent[0].target, "PUT " + kRepo + "/pulls/42/merge");
  EXPECT_EQ(sent[0].body, R"({"merge_method":"squash","sha":")" + later + R"("})");
  EXPECT_EQ(stored_state(project), std::optional<std::string>("merged"));
}

// GitHub takes a full id as its pin: a short one shown is refused while the
// session has published nothing, and one that begins the published
// checkpoint merges pinned to that checkpoint's full id.
TEST(MergePullRequest, GitHubIsPinnedToAFullIdOnly) {
  LifecycleProject project;
  give_pull_request(project);
  project.site.routes.set("PUT " + kRepo + "/pulls/42/merge", {200, R"({"merged":true})"});
  auto refused = merge_pull_request(project.state(), kSessionId, false, true, std::nullopt, std::string("0123456789ab"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Invalid operation: The head to merge is not a full commit id");
  EXPECT_TRUE(project.site.requests().empty());

  project.checkpoint("feature.txt", "feature\n");
  ASSERT_TRUE(projects::publish_session(project.state(), kSessionId, false, {}));
  const std::string published =
      git_out(project.source.bare, {"rev-parse", "refs/quaverlin/sessions/" + project.source.sid + "/published"});
  auto merged = merge_pull_request(project.state(), kSessionId, false, true, std::nullopt, published.substr(0, 12));
  ASSERT_TRUE(merged) << merged.error().display();
  const auto sent = project.site.requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].body, R"({"merge_method":"squash","sha":")" + published + R"("})");
  EXPECT_EQ(stored_state(project), std::optional<std::string>("merged"));
}

// Bitbucket names a pull request's head by its 12-hex short hash, which is
// the head the merge dialog shows: that head merges once the forge's head is
// read to be it. A head shown that is not the published checkpoint, or too
// short to name a commit, is refused before the forge is asked.
TEST(MergePullRequest, ABitbucketHeadShownByItsShortHashIsMerged) {
  LifecycleProject project({}, "bitbucket");
  const std::string pr = "/2.0/repositories/acme/widget/pullrequests/42";
  const auto forge_head = [&](const std::string& hash) {
    project.site.routes.set("GET " + pr, {200, R"({"id":42,"title":"t","state":"OPEN","source":{"branch":)"
                                               R"({"name":"feature/x"},"commit":{"hash":")" + hash + R"("}},)"
                                               R"("destination":{"branch":{"name":"main"}},"links":{"html":)"
                                               R"({"href":"https://bitbucket.org/acme/widget/pull-requests/42"}}})"});
  };
  project.site.routes.set("POST " + pr + "/merge", {200, R"({"id":42,"state":"MERGED"})"});
  const auto expect_merged = [&](const std::string& shown) {
    give_pull_request(project);
    const auto before = project.site.requests().size();
    auto merged = merge_pull_request(project.state(), kSessionId, false, false, false, shown);
    ASSERT_TRUE(merged) << merged.error().display();
    const auto sent = project.site.requests();
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].method + " " + sent[before].target, "GET " + pr);
    EXPECT_EQ(sent[before + 1].method + " " + sent[before + 1].target, "POST " + pr + "/merge");
    EXPECT_EQ(stored_state(project), std::optional<std::string>("merged"));
  };

  // Nothing published (a review of someone else's pull request): the short
  // hash shown is what the forge's head is checked against.
  forge_head("9f2c4a1b3d5e");
  {
    SCOPED_TRACE("nothing published");
    expect_merged("9f2c4a1b3d5e");
  }

  project.checkpoint("feature.txt", "feature\n");
  ASSERT_TRUE(projects::publish_session(project.state(), kSessionId, false, {}));
  const std::string published =
      git_out(project.source.bare, {"rev-parse", "refs/quaverlin/sessions/" + project.source.sid + "/published"});
  forge_head(published.substr(0, 12));
  std::string other = published.substr(0, 12);
  other[0] = other[0] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string shown;
    std::string refusal;  // "" for a merge
  };
  const std::vector<Case> cases = {
      {"the forge's short hash", published.substr(0, 12), ""},
      {"the full id", published, ""},
      {"another commit", other,
       "Invalid operation: The pull request's head moved since it was shown: it showed " + other +
           ", the session has published " + published.substr(0, 12) + " since. Review it again before merging."},
      {"too short to name a commit", published.substr(0, 6),
       "Invalid operation: The head to merge is not a full commit id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal.empty()) {
      expect_merged(c.shown);
      continue;
    }
    give_pull_request(project);
    const auto before = project.site.requests().size();
    auto refused = merge_pull_request(project.state(), kSessionId, false, false, false, c.shown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.refusal);
    EXPECT_EQ(project.site.requests().size(), before);
    EXPECT_EQ(stored_state(project), std::optional<std::string>("open"));
  }
}

// Merged on the forge while origin takes the fetch after it and says
// nothing: the merge answers with a warning that says so instead of
// waiting for good.
TEST(MergePullRequest, AnOriginSilentAfterTheMergeLeavesAWarning) {
  using namespace std::chrono_literals;
  LifecycleProject project;
  give_pull_request(project);
  project.site.routes.set("PUT " + kRepo + "/pulls/42/merge", {200, R"({"merged":true})"});
  std::optional<Result<MergeOutcome>> merged;
  {
    environment::set_default_remote_silence_for_testing(300ms);
    struct Reset {
      ~Reset() { environment::set_default_remote_silence_for_testing(std::nullopt); }
    } reset;
    project.fx.origin->stall(true);
    auto merging = std::async(std::launch::async, [&] {
      return merge_pull_request(project.state(), kSessionId, false, true, std::nullopt);
    });
    const bool ended = merging.wait_for(30s) == std::future_status::ready;
    project.fx.origin->stall(false);
    ASSERT_TRUE(ended) << "the merge went on waiting for a silent origin";
    merged = merging.get();
  }
  ASSERT_TRUE(*merged) << (*merged).error().display();
  ASSERT_EQ((*merged)->warnings.size(), 1U);
  EXPECT_NE((*merged)->warnings[0].find("sent nothing for 0.3 s"), std::string::npos) << (*merged)->warnings[0];
  EXPECT_EQ(stored_state(project), std::optional<std::string>("merged"));
}

}  // namespace
}  // namespace quaverlin::pull_request_commands
