// A restored session's worktree and a pull request's review worktree get
// their direnv configuration allowed before the launch answers, and only
// under the project's code consent for that content: without it, or once the
// ".envrc" changed since the consent, `direnv allow` never runs.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "session_commands/forges.hpp"
#include "session_remote_fixture.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

class ReviewForge final : public ForgeClient {
 public:
  Result<PullRequestDetail> get_pull_request_detail(std::int64_t number) override {
    return PullRequestDetail{number, "Login page", "https://forge.test/acme/widget/pull/7", "open", "feature/login",
                             "main"};
  }
};

// The project with an ".envrc" on feature/login at origin, and a stand-in
// direnv first on the PATH that records each call as "<args> @ <cwd>".
struct TrustFixture {
  TrustFixture() : work(quaverlin::testing::RepoBuilder::clone(fx.origin_repo().string(), fx.root() / "other")) {
    work.git({"checkout", "-q", "feature/login"});
    work.commit_file(".envrc", "export FROM_ENVRC=1\n", "envrc");
    work.git({"push", "-q", "origin", "feature/login"});

    fs::create_directories(fx.root() / "bin");
    const fs::path direnv = fx.root() / "bin" / "direnv";
    std::ofstream(direnv) << "#!/bin/sh\necho \"$* @ $(pwd)\" >> '" << calls_file().string() << "'\n";
    ::chmod(direnv.c_str(), 0755);
    const char* path = std::getenv("PATH");
    env.set("PATH", (fx.root() / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  }
  ~TrustFixture() { set_forge_connector({}); }

  fs::path calls_file() const { return fx.root() / "direnv-calls"; }
  std::string calls() const {
    std::ifstream in(calls_file());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string allow_line(const std::string& id) const {
    const fs::path worktree = fx.worktree_of(id);
    return "allow " + (worktree / ".envrc").string() + " @ " + worktree.string() + "\n";
  }
  // Allowed from the project folder, or from a session's worktree too.
  std::string consent(bool allowed, const std::string& session_id = {}) const {
    return SessionRemote::request("set_project_code_consent",
                                  R"({"project_id":)" + json_string(fx.project_id) + R"(,"allowed":)" +
                                      (allowed ? "true" : "false") +
                                      (session_id.empty() ? "" : R"(,"session_id":)" + json_string(session_id)) + "}");
  }
  // A new ".envrc" on feature/login, as a fetch brings it into the project.
  void change_envrc_upstream() {
    work.commit_file(".envrc", "export FROM_ENVRC=2\n", "envrc changed");
    work.git({"push", "-q", "origin", "feature/login"});
    work.git({"push", "-q", "-f", fx.bare.string(), "HEAD:refs/remotes/origin/feature/login"});
  }

  SessionRemote fx;
  quaverlin::testing::RepoBuilder work;
  quaverlin::testing::ScopedEnv env;
};

TEST(WorktreeTrust, ARestoredSessionsWorktreeIsAllowedOnlyWithTheProjectsConsent) {
  TrustFixture t;
  auto& fx = t.fx;
  const std::string launch = SessionRemote::request(
      "create_session_for_branch", R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                       R"(,"branch_name":"feature/login","agent_config_id":"cfg-claude"}})");
  auto results = fx.run(launch).as_array();
  const std::string id = result_of(results[1]).find("id")->as_string();
  ASSERT_TRUE(fs::is_regular_file(fx.worktree_of(id) / ".envrc"));
  auto delete_and_relaunch = [&](const std::string& before) {
    auto deleted = fx.run(before + SessionRemote::request("delete_session", R"({"session_id":)" + json_string(id) +
                                                                                R"(,"delete_remote_branch":false})"))
                       .as_array();
    EXPECT_EQ(text(result_of(deleted.back())), R"({"warnings":[]})");
    EXPECT_TRUE(SessionRemote::eventually([&] { return !fs::exists(fx.worktree_of(id)); }));
    // Launching the branch again brings the deleted session back.
    auto relaunched = fx.run(launch).as_array();
    EXPECT_EQ(result_of(relaunched[1]).find("id")->as_string(), id);
    EXPECT_TRUE(fs::is_regular_file(fx.worktree_of(id) / ".envrc"));
  };

  // A cloned project starts without consent: the restored worktree stays untrusted.
  delete_and_relaunch("");
  EXPECT_EQ(t.calls(), "");

  // Allowed from the project folder only: the commands are allowed, but the
  // branch's ".envrc" was never reviewed, so it stays untrusted.
  delete_and_relaunch(t.consent(true) + ",");
  EXPECT_EQ(t.calls(), "");

  // Allowed from the session's worktree: the restore allows its ".envrc"
  // before it answers.
  delete_and_relaunch(t.consent(true, id) + ",");
  EXPECT_NE(t.calls().find(t.allow_line(id)), std::string::npos) << t.calls();
}

TEST(WorktreeTrust, AReviewWorktreeIsAllowedOnlyWithTheProjectsConsent) {
  TrustFixture t;
  auto& fx = t.fx;
  set_forge_connector([](app::AppState&, const std::string&) {
    return Result<std::shared_ptr<ForgeClient>>(std::make_shared<ReviewForge>());
  });
  const std::string launch = SessionRemote::request(
      "create_session_for_pr",
      R"({"request":{"project_id":)" + json_string(fx.project_id) + R"(,"pr_number":7,"agent_config_id":"cfg-claude"}})");

  auto results = fx.run(launch).as_array();
  const std::string id = result_of(results[1]).find("id")->as_string();
  ASSERT_TRUE(fs::is_regular_file(fx.worktree_of(id) / ".envrc"));
  // The post-creation set-up is refused too; give it the time to have run.
  EXPECT_TRUE(SessionRemote::eventually([&] { return fx.manager->get_session_state(id).has_value(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(t.calls(), "");

  // The same review session opened again with the consent given from its
  // worktree: allowed before the answer.
  results = fx.run(t.consent(true, id) + "," + launch).as_array();
  EXPECT_EQ(result_of(results[2]).find("id")->as_string(), id);
  EXPECT_TRUE(t.calls().starts_with(t.allow_line(id))) << t.calls();
  // A review opened again runs no set-up of its own after the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(t.calls(), t.allow_line(id));

  // The pull request's ".envrc" changes: reopened, the review worktree holds
  // the new file and it is not allowed under the old consent.
  t.change_envrc_upstream();
  std::filesystem::remove(t.calls_file());
  results = fx.run(launch).as_array();
  EXPECT_EQ(result_of(results[1]).find("id")->as_string(), id);
  {
    std::ifstream in(fx.worktree_of(id) / ".envrc");
    std::stringstream envrc;
    envrc << in.rdbuf();
    EXPECT_EQ(envrc.str(), "export FROM_ENVRC=2\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(t.calls(), "");

  // Allowed again from the worktree: the new content is allowed.
  results = fx.run(t.consent(true, id) + "," + launch).as_array();
  EXPECT_TRUE(t.calls().starts_with(t.allow_line(id))) << t.calls();
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
