// Launching a review session for a pull request through the forge interface,
// with a fake forge: the head checked out in a review worktree, the pull
// request stored, the review session reused, a fork's review branch, the
// forge's errors.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/handle.hpp"
#include "session_commands/forges.hpp"
#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

class FakeForge final : public ForgeClient {
 public:
  Result<PullRequestDetail> get_pull_request_detail(std::int64_t number) override {
    if (number != 7) return fail(AppError::forge("Not Found"));
    return PullRequestDetail{7, "Login page", "https://forge.test/acme/widget/pull/7", "open", "feature/login", "main"};
  }
};

struct ConnectorReset {
  ~ConnectorReset() { set_forge_connector({}); }
};

TEST(CreateSessionForPr, ChecksOutTheHeadForReviewAndReusesTheReviewSession) {
  SessionRemote fx;
  ConnectorReset reset;
  auto launch = [&](int number) {
    return SessionRemote::request("create_session_for_pr", R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                                               R"(,"pr_number":)" + std::to_string(number) +
                                                               R"(,"agent_config_id":"cfg-claude"}})");
  };
  auto results = fx.run(launch(7)).as_array();
  EXPECT_EQ(error_of(results[1]), "No forge account is connected to this project.");

  set_forge_connector([](app::AppState&, const std::string&) {
    return Result<std::shared_ptr<ForgeClient>>(std::make_shared<FakeForge>());
  });
  results = fx.run(launch(7) + "," + launch(7) + "," + launch(8) + "," + SessionRemote::request("list_sessions", "{}"))
                .as_array();
  const auto& session = result_of(results[1]);
  const std::string id = session.find("id")->as_string();
  EXPECT_EQ(session.find("pr_number")->as_unsigned(), 7U);
  EXPECT_EQ(session.find("pr_state")->as_string(), "open");
  EXPECT_EQ(session.find("branch_name")->as_string(), "feature/login");
  EXPECT_TRUE(session.find("is_pr_only")->as_bool());
  EXPECT_TRUE(std::filesystem::is_regular_file(fx.worktree_of(id) / "login.txt"));
  EXPECT_EQ(git_out(fx.worktree_of(id), {"rev-parse", "HEAD"}),
            git_out(fx.origin_repo(), {"rev-parse", "refs/heads/feature/login"}));
  EXPECT_EQ(result_of(results[2]).find("id")->as_string(), id);
  EXPECT_EQ(error_of(results[3]), "Failed to get PR detail: Not Found");
  EXPECT_EQ(fx.manager->list_session_states().size(), 1U);
  const auto& listed = result_of(results[4]).as_array();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_TRUE(listed[0].find("is_pr_only")->as_bool());
}

// A launch that fails once the review worktree is made (its row refused,
// or the pull request not stored on it) leaves nothing: no worktree, no
// review ref, no record, nothing listed.
TEST(CreateSessionForPr, AFailedLaunchLeavesNothingOfTheReview) {
  struct Case {
    const char* name;
    const char* refusal;
  } cases[] = {
      {"row refused", "CREATE TRIGGER refuse BEFORE INSERT ON sessions_v2 BEGIN SELECT RAISE(ABORT, 'refused'); END"},
      {"pull request not stored",
       "CREATE TRIGGER refuse BEFORE UPDATE OF pr_number ON sessions_v2 BEGIN SELECT RAISE(ABORT, 'refused'); END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRemote fx;
    ConnectorReset reset;
    set_forge_connector([](app::AppState&, const std::string&) {
      return Result<std::shared_ptr<ForgeClient>>(std::make_shared<FakeForge>());
    });
    auto db = fx.state().db().get();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db::execute_write(*db, c.refusal, {}));
    const std::string launch = SessionRemote::request(
        "create_session_for_pr", R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                     R"(,"pr_number":7,"agent_config_id":"cfg-claude"}})");
    auto results = fx.run(launch + "," + SessionRemote::request("list_sessions", "{}")).as_array();
    EXPECT_NE(error_of(results[1]).find("refused"), std::string::npos) << error_of(results[1]);
    EXPECT_EQ(result_of(results[2]).as_array().size(), 0U);
    EXPECT_TRUE(fx.manager->list_session_states().empty());
    auto rows = db->pool->fetch_all("SELECT id FROM sessions_v2", {}, [](db::Row& r) { return r.text("id"); });
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
    EXPECT_EQ(git_out(fx.bare, {"for-each-ref", "refs/quaverlin/reviews/"}), "");
    std::error_code ec;
    EXPECT_TRUE(!std::filesystem::exists(fx.home() / "w", ec) || std::filesystem::is_empty(fx.home() / "w"));
  }
}

// The forge's answers by number, as set by each case.
class TableForge final : public ForgeClient {
 public:
  explicit TableForge(std::map<std::int64_t, PullRequestDetail> prs) : prs_(std::move(prs)) {}
  Result<PullRequestDetail> get_pull_request_detail(std::int64_t number) override { return prs_.at(number); }

 private:
  std::map<std::int64_t, PullRequestDetail> prs_;
};

// The head a review checks out is the commit the forge names: a fork's
// comes from the forge's pull-request ref (not origin's branch of the same
// name), a branch named "origin/..." is that branch, Bitbucket's shortened
// id names its commit in full, and a head origin does not hold at that
// commit, or a fork on a forge without such refs, makes no session at all.
// A forge that named no commit gave the branch's name instead, which is not
// read as an id even when it looks like one.
TEST(CreateSessionForPr, ChecksOutExactlyTheHeadTheForgeNamesOrNothing) {
  SessionRemote fx;
  ConnectorReset reset;
  auto contributor = quaverlin::testing::RepoBuilder::clone(fx.origin_repo().string(), fx.root() / "contributor");
  contributor.commit_file("fork.txt", "from the fork\n", "fork work");
  contributor.git({"push", "-q", "origin", "HEAD:refs/pull/7/head"});
  const std::string fork_head = git_out(fx.origin_repo(), {"rev-parse", "refs/pull/7/head"});
  contributor.commit_file("odd.txt", "odd\n", "odd branch");
  contributor.git({"push", "-q", "origin", "HEAD:refs/heads/origin/feature/login"});
  const std::string odd_head = git_out(fx.origin_repo(), {"rev-parse", "refs/heads/origin/feature/login"});
  const std::string login_head = git_out(fx.origin_repo(), {"rev-parse", "refs/heads/feature/login"});
  contributor.commit_file("hex.txt", "hex\n", "a branch named like an id");
  contributor.git({"push", "-q", "origin", "HEAD:refs/heads/c0ffee12"});
  const std::string hex_named_head = git_out(fx.origin_repo(), {"rev-parse", "refs/heads/c0ffee12"});
  ASSERT_FALSE(hex_named_head.starts_with("c0ffee12"));

  auto pr = [](std::int64_t number, std::string head, std::string sha, bool fork, std::optional<std::string> ref) {
    PullRequestDetail detail{number, "PR", "https://forge.test/acme/widget/pull/" + std::to_string(number), "open",
                             std::move(head), "main"};
    detail.head_sha = std::move(sha);
    detail.from_fork = fork;
    detail.head_ref = std::move(ref);
    return detail;
  };
  std::map<std::int64_t, PullRequestDetail> prs{
      {7, pr(7, "feature/login", fork_head, true, "refs/pull/7/head")},
      {8, pr(8, "origin/feature/login", odd_head, false, "refs/pull/8/head")},
      {9, pr(9, "feature/login", std::string(40, 'b'), false, "refs/pull/9/head")},
      {10, pr(10, "feature/login", login_head, true, std::nullopt)},
      {11, pr(11, "feature/login", login_head, true, "refs/pull/11/head")},
      {12, pr(12, "feature/login", odd_head.substr(0, 12), false, std::nullopt)},
      {13, pr(13, "feature/login", login_head.substr(0, 12), false, std::nullopt)},
      {14, pr(14, "c0ffee12", "c0ffee12", false, std::nullopt)},
  };
  set_forge_connector([prs](app::AppState&, const std::string&) {
    return Result<std::shared_ptr<ForgeClient>>(std::make_shared<TableForge>(prs));
  });
  auto launch = [&](int number) {
    return SessionRemote::request("create_session_for_pr", R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                                               R"(,"pr_number":)" + std::to_string(number) +
                                                               R"(,"agent_config_id":"cfg-claude"}})");
  };
  std::string launches;
  for (int number = 7; number <= 14; ++number) launches += (launches.empty() ? "" : ",") + launch(number);
  auto results = fx.run(launches).as_array();
  for (const auto& [index, head] :
       std::vector<std::pair<int, std::string>>{{1, fork_head}, {2, odd_head}, {7, login_head}, {8, hex_named_head}}) {
    SCOPED_TRACE(index);
    if (results[index].find("result") == nullptr) {
      ADD_FAILURE() << error_of(results[index]);
      continue;
    }
    const std::string id = result_of(results[index]).find("id")->as_string();
    EXPECT_EQ(git_out(fx.worktree_of(id), {"rev-parse", "HEAD"}), head);
  }
  EXPECT_NE(error_of(results[3]).find("not the commit bbbbbbbbbbbb the forge names"), std::string::npos)
      << error_of(results[3]);
  EXPECT_NE(error_of(results[4]).find("comes from a fork, and this forge (Bitbucket) keeps no ref"), std::string::npos)
      << error_of(results[4]);
  EXPECT_EQ(error_of(results[5]), "Invalid operation: The head of pull request #11 ('feature/login') is not in the project's repository.");
  EXPECT_NE(error_of(results[6]).find("not the commit " + odd_head.substr(0, 12) + " the forge names"), std::string::npos)
      << error_of(results[6]);
  EXPECT_EQ(fx.manager->list_session_states().size(), 4U);
}

// A fork's head branch is the fork's: its review session goes by a name of
// its own, so a fork's "main" can be reviewed, and deleting the session with
// its remote branch leaves origin's branch of the same name alone.
TEST(CreateSessionForPr, AForksReviewBranchIsNotOriginsBranchOfThatName) {
  SessionRemote fx;
  ConnectorReset reset;
  auto contributor = quaverlin::testing::RepoBuilder::clone(fx.origin_repo().string(), fx.root() / "contributor");
  contributor.commit_file("fork.txt", "from the fork\n", "fork work");
  std::map<std::int64_t, PullRequestDetail> prs;
  for (const auto& [number, head] : std::vector<std::pair<int, std::string>>{{12, "main"}, {13, "feature/login"}}) {
    const std::string ref = "refs/pull/" + std::to_string(number) + "/head";
    contributor.git({"push", "-q", "origin", "HEAD:" + ref});
    PullRequestDetail detail{number, "PR", "https://forge.test/acme/widget/pull/" + std::to_string(number), "open",
                             head, "main"};
    detail.head_sha = git_out(fx.origin_repo(), {"rev-parse", ref});
    detail.from_fork = true;
    detail.head_ref = ref;
    prs.emplace(number, std::move(detail));
  }
  set_forge_connector([prs](app::AppState&, const std::string&) {
    return Result<std::shared_ptr<ForgeClient>>(std::make_shared<TableForge>(prs));
  });
  const std::string before = git_out(fx.origin_repo(), {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads"});
  for (const auto& [number, expected] :
       std::vector<std::pair<int, std::string>>{{12, "pr-12/main"}, {13, "pr-13/feature/login"}}) {
    SCOPED_TRACE(number);
    auto launched = fx.run(SessionRemote::request(
                               "create_session_for_pr", R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                                            R"(,"pr_number":)" + std::to_string(number) +
                                                            R"(,"agent_config_id":"cfg-claude"}})"))
                        .as_array();
    if (launched[1].find("result") == nullptr) {
      ADD_FAILURE() << error_of(launched[1]);
      continue;
    }
    const auto& session = result_of(launched[1]);
    EXPECT_EQ(session.find("branch_name")->as_string(), expected);
    const std::string id = session.find("id")->as_string();
    auto deleted = fx.run(SessionRemote::request("delete_session", R"({"session_id":)" + json_string(id) +
                                                                       R"(,"delete_remote_branch":true})"))
                       .as_array();
    ASSERT_NE(deleted[1].find("result"), nullptr) << error_of(deleted[1]);
  }
  EXPECT_EQ(git_out(fx.origin_repo(), {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads"}), before);
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
