// Launching a review session for a pull request through the forge interface,
// with a fake forge: the head checked out in a review worktree, the pull
// request stored, the review session reused, the forge's errors.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quaverlin::session_commands::testing
