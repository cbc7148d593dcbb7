// Deleting a session leaves alone what another open session holds (its
// branch, here and on origin) and takes away what only the deleted one
// had (a review's ref).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_deletion.hpp"
#include "substrate/ids.hpp"
#include "substrate/worktree/materialize.hpp"

namespace quaverlin::session_registry::testing {
namespace {

namespace fs = std::filesystem;

class SessionDeletion : public SessionProject {
 protected:
  void open_session(const std::string& id, const std::string& config, const std::string& branch) {
    CreateSessionRecordRequest r;
    r.session_id = id;
    r.agent_config_id = config;
    r.project_id = project_id_;
    r.project_name = "My App";
    r.branch_name = branch;
    auto created = create_session_record(*manager_, r);
    ASSERT_TRUE(created) << created.error().display();
  }
  // `branch` in the project and on origin, as a published session leaves it.
  void published_branch(const std::string& branch) {
    run_git(bare_, {"push", "-q", "origin", "main:refs/heads/" + branch});
    run_git(bare_, {"fetch", "-q", "origin"});
    run_git(bare_, {"branch", "--end-of-options", branch, "main"});
  }
  bool has_ref(const fs::path& repo, const std::string& ref) {
    return !run_git(repo, {"for-each-ref", "--format=%(refname)", "--end-of-options", ref}).empty();
  }
};

// One session soft-deleted, another (another agent, as a launch for the same
// branch makes it) open on the same branch: neither deletion takes the
// branch from the open one, and each says so.
TEST_F(SessionDeletion, ABranchAnotherOpenSessionHoldsStaysHereAndOnOrigin) {
  const std::string holder = "a1000000-0000-4000-8000-000000000009";
  struct Case {
    const char* name;
    std::string id;
    bool permanent;
    std::string warning;
  } cases[] = {
      {"user delete", "a1000000-0000-4000-8000-000000000001", false,
       "The branch 'feature/x' was not deleted on origin: session " + holder + " uses it"},
      {"permanent delete", "a1000000-0000-4000-8000-000000000002", true,
       "The branch 'feature/x' was not deleted: session " + holder + " uses it"},
  };
  published_branch("feature/x");
  open_session(holder, "cfg-claude", "feature/x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_session(c.id, "cfg-codex", "feature/x");
    auto check = check_session_deletion_safety(*manager_, c.id, home_);
    ASSERT_TRUE(check) << check.error().display();
    EXPECT_EQ(check->other_sessions_on_branch, std::vector<std::string>{holder});
    auto removed = soft_delete_session(*manager_, c.id);
    ASSERT_TRUE(removed && *removed);
    DeletionOutcome outcome;
    if (c.permanent) {
      (void)user_delete_session(*manager_, c.id, **removed, UserDeleteOptions{.home = home_});
      auto done = permanently_delete_session_rows(
          *manager_, c.id, PermanentDeleteOptions{.remove_remote_branch = true, .home = home_});
      ASSERT_TRUE(done) << done.error().display();
      outcome = *done;
    } else {
      outcome = user_delete_session(*manager_, c.id, **removed,
                                    UserDeleteOptions{.remove_remote_branch = true, .home = home_});
    }
    EXPECT_EQ(outcome.warnings, std::vector<std::string>{c.warning});
    EXPECT_TRUE(has_ref(bare_, "refs/heads/feature/x"));
    EXPECT_TRUE(has_ref(origin_, "refs/heads/feature/x"));
  }
  // Once no open session holds it, the branch goes as asked.
  open_session("a1000000-0000-4000-8000-000000000003", "cfg-codex", "feature/y");
  published_branch("feature/y");
  ASSERT_TRUE(soft_delete_session(*manager_, "a1000000-0000-4000-8000-000000000003"));
  auto done = permanently_delete_session_rows(*manager_, "a1000000-0000-4000-8000-000000000003",
                                              PermanentDeleteOptions{.remove_remote_branch = true, .home = home_});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(done->warnings.empty());
  EXPECT_FALSE(has_ref(bare_, "refs/heads/feature/y"));
  EXPECT_FALSE(has_ref(origin_, "refs/heads/feature/y"));
}

// A review's ref goes with the review for good, and not before: a soft
// delete keeps it for a restore.
TEST_F(SessionDeletion, APermanentDeleteTakesTheReviewRefAway) {
  const std::string id = "b1000000-0000-4000-8000-000000000001";
  const std::string sid = substrate::short_sid_for(id);
  const std::string review_ref = "refs/quaverlin/reviews/" + sid + "/at";
  open_session(id, "cfg-claude", "feature/r");
  ASSERT_TRUE(substrate::worktree::ensure_review_worktree(bare_, home_, sid, "main"));
  auto removed = soft_delete_session(*manager_, id);
  ASSERT_TRUE(removed && *removed);
  (void)user_delete_session(*manager_, id, **removed, UserDeleteOptions{.home = home_});
  EXPECT_TRUE(has_ref(bare_, review_ref));
  auto done = permanently_delete_session_rows(*manager_, id, PermanentDeleteOptions{.home = home_});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_FALSE(has_ref(bare_, review_ref));
  EXPECT_FALSE(fs::exists(home_ / "w" / sid));
}

}  // namespace
}  // namespace quaverlin::session_registry::testing
