// A session of a project whose repository has no commit yet: the first
// commit is made for it before the session needs one to start from.

#include <gtest/gtest.h>

#include "db/environments.hpp"
#include "db/projects.hpp"
#include "session_remote_fixture.hpp"

namespace quaverlin::session_commands::testing {
namespace {

// Both repositories start without a commit, so main does not exist in either until the session is
// created.
TEST(CreateSession, AProjectWithoutCommitsGetsItsFirstOneBeforeTheSession) {
  SessionRemote fx;
  const auto origin = fx.root() / "origin" / "blank.git";
  quaverlin::testing::RepoBuilder::init_bare(origin);
  const auto bare = fx.root() / "repos" / "acme" / "blank";
  // Git clones an empty repository without failing, which gives the project a bare repository
  // whose main is unborn.
  run_git(fx.root(), {"clone", "--quiet", "--bare", "--", fx.origin->url("blank.git"), bare.string()});
  auto db = fx.state().db().get().value();
  db::CreateProject row;
  row.name = "blank";
  row.path = bare.string();
  row.source = "cloned";
  row.clone_url = fx.origin->url("blank.git");
  auto project = db::insert_project_row(db, row);
  ASSERT_TRUE(project) << project.error().display();
  // The request below names no project, just this environment, and the environment's row leads to
  // the project.
  auto environment = db::insert_environment_row(db, db::CreateEnvironment{project->id, "Main"});
  ASSERT_TRUE(environment);

  auto results = fx.run(SessionRemote::request("create_session", R"({"request":{"agent_config_id":"cfg-claude",)"
                                                                 R"("environment_id":)" +
                                                                     json_string(environment->id) + "}}"))
                     .as_array();
  // An error answer has no "result", so the pointer is null and the assertion prints the whole
  // answer.
  const auto* session = results.at(1).find("result");
  ASSERT_NE(session, nullptr) << text(results.at(1));
  // The log prints one subject per commit, so an exact match also shows that there is a single
  // commit.
  EXPECT_EQ(git_out(bare, {"log", "--format=%s", "main"}), "Initial commit");
  // Origin has it too: the commit was pushed and does not exist in the local repository alone.
  EXPECT_EQ(git_out(origin, {"log", "--format=%s", "main"}), "Initial commit");
  // The session's worktree stands on that very commit.
  EXPECT_EQ(git_out(fx.worktree_of(session->find("id")->as_string()), {"rev-parse", "HEAD"}),
            git_out(bare, {"rev-parse", "main"}));
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
