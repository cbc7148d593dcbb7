// The read-only test of a session follows every change to what it is made
// of, though it remembers what it read from the project's repository: the
// branch's refs (loose, packed, symbolic), the integration mode on the
// configuration branch, and the session's pull request and publish state.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "db/sessions.hpp"
#include "session_fixture.hpp"
#include "session_registry/session_read_only.hpp"

namespace quaverlin::session_registry::testing {
namespace {

constexpr const char* kSession = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
constexpr const char* kBranch = "feature/typing";

class ReadOnlySession : public SessionProject {
 protected:
  void SetUp() override {
    SessionProject::SetUp();
    db::SessionRecord record;
    record.id = kSession;
    record.agent_config_id = "cfg-claude";
    record.agent_type = "claude-code";
    record.project_id = project_id_;
    record.branch_name = kBranch;
    record.pr_number = 7;
    record.created_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(db::insert_session_row(db_, record));
    manager_->put_session(record);
  }

  void git(const std::vector<std::string>& args) { run_git(bare_, args); }

  // Asked twice: the second answer comes from what the first remembered.
  bool read_only() {
    const bool first = is_session_read_only(*manager_, kSession);
    EXPECT_EQ(is_session_read_only(*manager_, kSession), first);
    return first;
  }

  // Commits `yaml` as the project configuration on the configuration branch.
  void set_configuration(const std::string& yaml) {
    const std::string blob = trimmed(run_git(bare_, {"hash-object", "-w", "--stdin"}, yaml));
    const std::string zorv = trimmed(run_git(bare_, {"mktree"}, "100644 blob " + blob + "\tproject.yaml\n"));
    const std::string root = trimmed(run_git(bare_, {"mktree"}, "040000 tree " + zorv + "\t.zorv\n"));
    const std::string commit = trimmed(run_git(
        bare_, {"-c", "user.name=T", "-c", "user.email=t@example.test", "commit-tree", root, "-m", "configuration"}));
    git({"update-ref", "refs/heads/quaverlin/config", commit});
  }

  static std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
};

TEST_F(ReadOnlySession, FollowsTheBranchThroughLooseAndPackedRefs) {
  struct Step {
    const char* what;
    std::vector<std::vector<std::string>> commands;
    bool read_only;
  };
  const std::string origin_ref = std::string("refs/remotes/origin/") + kBranch;
  const std::string local_ref = std::string("refs/heads/") + kBranch;
  const std::vector<Step> steps = {
      {"no branch anywhere", {}, true},
      {"on origin (loose)", {{"update-ref", origin_ref, "refs/heads/main"}}, false},
      {"gone from origin", {{"update-ref", "-d", origin_ref}}, true},
      {"a local branch", {{"update-ref", local_ref, "refs/heads/main"}}, false},
      {"the local branch packed", {{"pack-refs", "--all"}}, false},
      {"the packed branch deleted", {{"update-ref", "-d", local_ref}}, true},
      {"on origin again, packed", {{"update-ref", origin_ref, "refs/heads/main"}, {"pack-refs", "--all"}}, false},
      {"pruned from the packed refs", {{"update-ref", "-d", origin_ref}}, true},
  };
  for (const auto& step : steps) {
    for (const auto& command : step.commands) git(command);
    EXPECT_EQ(read_only(), step.read_only) << step.what;
  }
}

// A local branch that names another ref is as present as that ref.
TEST_F(ReadOnlySession, FollowsTheTargetOfASymbolicBranch) {
  git({"update-ref", "refs/heads/elsewhere", "refs/heads/main"});
  git({"symbolic-ref", std::string("refs/heads/") + kBranch, "refs/heads/elsewhere"});
  EXPECT_FALSE(read_only());
  git({"update-ref", "-d", "refs/heads/elsewhere"});
  EXPECT_TRUE(read_only());
}

TEST_F(ReadOnlySession, FollowsTheIntegrationModeOnTheConfigurationBranch) {
  EXPECT_TRUE(read_only());
  set_configuration("version: 1\ngit:\n  integration_mode: merge\n");
  EXPECT_FALSE(read_only());
  set_configuration("version: 1\ngit:\n  integration_mode: pr\n");
  EXPECT_TRUE(read_only());
}

// Without a pull request only a published session can be read-only; both
// facts are the session's own and are read at every test.
TEST_F(ReadOnlySession, FollowsThePullRequestAndThePublishState) {
  EXPECT_TRUE(read_only());
  manager_->update_session(kSession, [](db::SessionRecord& r) { r.pr_number.reset(); });
  EXPECT_FALSE(read_only());
  ASSERT_TRUE(db::write_session_last_published_checkpoint(db_, kSession, std::string("cp-1")));
  EXPECT_TRUE(read_only());
  ASSERT_TRUE(db::write_session_last_published_checkpoint(db_, kSession, std::nullopt));
  EXPECT_FALSE(read_only());
  manager_->update_session(kSession, [](db::SessionRecord& r) { r.branch_name.reset(); });
  manager_->update_session(kSession, [](db::SessionRecord& r) { r.pr_number = 8; });
  EXPECT_FALSE(read_only());
}

// The answer is kept per session, so what it is made of beyond the
// repository's files moves it too: the session's branch in the registry and
// the project's folder.
TEST_F(ReadOnlySession, FollowsTheSessionsBranchAndItsProjectsFolder) {
  git({"update-ref", "refs/remotes/origin/feature/renamed", "refs/heads/main"});
  EXPECT_TRUE(read_only());
  manager_->update_session(kSession, [](db::SessionRecord& r) { r.branch_name = "feature/renamed"; });
  EXPECT_FALSE(read_only());

  // A copy of the repository without that branch takes the project's place.
  const auto copy = temp_ / "copy.git";
  run_git(temp_.path(), {"clone", "-q", "--bare", "--", bare_.string(), copy.string()});
  db::UpdateProject move;
  move.path = copy.string();
  ASSERT_TRUE(db::update_project_row(db_, project_id_, move));
  EXPECT_TRUE(read_only());
  run_git(copy, {"update-ref", "refs/heads/feature/renamed", "refs/heads/main"});
  EXPECT_FALSE(read_only());
}

}  // namespace
}  // namespace quaverlin::session_registry::testing
