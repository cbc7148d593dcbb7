// A new session starts from origin's base as it is now, not as the project
// last fetched it, and the project's own base branch follows origin too.

#include <gtest/gtest.h>

#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

TEST(SessionProvisioning, ANewSessionStartsFromOriginsCurrentBase) {
  SessionRemote fx;
  // Read before the push below, this is where the project's repository last saw origin's main.
  const std::string stale = git_out(fx.bare, {"rev-parse", "refs/remotes/origin/main"});
  // Someone else pushes to origin's main after the project was cloned.
  const auto other = fx.root() / "other";
  // Pushing from a separate clone moves origin while the project's own refs stay behind.
  run_git(fx.root(), {"clone", "-q", "--", fx.origin->url("widget.git"), other.string()});
  // The identity is passed with -c so the commit does not depend on the machine's git config; an
  // empty commit is enough to give main a new hash.
  run_git(other, {"-c", "user.name=o", "-c", "user.email=o@example.com", "commit", "-q", "--allow-empty", "-m",
                  "moved on"});
  run_git(other, {"push", "-q", "origin", "main"});
  const std::string fresh = git_out(other, {"rev-parse", "HEAD"});
  // If both hashes were equal, the checks below would pass even with no fetch.
  ASSERT_NE(fresh, stale);

  const std::string id = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();
  EXPECT_EQ(git_out(fx.worktree_of(id), {"rev-parse", "HEAD"}), fresh);
  // Creating the session has to move the remote-tracking ref and also the local main, so each is
  // checked.
  EXPECT_EQ(git_out(fx.bare, {"rev-parse", "refs/remotes/origin/main"}), fresh);
  EXPECT_EQ(git_out(fx.bare, {"rev-parse", "refs/heads/main"}), fresh);
}

TEST(SessionProvisioning, ABranchLaunchStartsFromTheBranchAsOriginHasIt) {
  SessionRemote fx;
  const auto other = fx.root() / "other";
  run_git(fx.root(), {"clone", "-q", "--", fx.origin->url("widget.git"), other.string()});
  // The clone has only a remote-tracking ref for this branch, so checkout creates the local one
  // from it.
  run_git(other, {"checkout", "-q", "feature/login"});
  run_git(other, {"-c", "user.name=o", "-c", "user.email=o@example.com", "commit", "-q", "--allow-empty", "-m",
                  "login moved on"});
  run_git(other, {"push", "-q", "origin", "feature/login"});
  const std::string fresh = git_out(other, {"rev-parse", "HEAD"});

  // json_string supplies the quotes around the id, so the raw literals leave them out.
  auto reply = fx.run(SessionRemote::request(
                          "create_session_for_branch",
                          R"({"request":{"agent_config_id":"cfg-claude","project_id":)" + json_string(fx.project_id) +
                              R"(,"branch_name":"feature/login"}})"))
                   .as_array();
  const std::string id = result_of(reply[1]).find("id")->as_string();
  // The new commit was made in the other clone, so the worktree can only have it through origin.
  EXPECT_EQ(git_out(fx.worktree_of(id), {"rev-parse", "HEAD"}), fresh);
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
