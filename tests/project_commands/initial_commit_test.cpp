// The first commit of a repository that has none: which branches it goes on,
// which of them reach origin, and the credentials of a registered project.

#include <gtest/gtest.h>

#include "db/forge_tokens.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "project_config/project_config.hpp"
#include "projects/initial_commit.hpp"

namespace quaverlin::project_commands {
namespace {

// An origin with no commit on its HEAD branch, only a configuration branch
// naming "develop" and "release" as the project's base branches.
void add_configured_empty_origin(ProjectRemote& fx, const std::string& name) {
  // Only the configuration branch is pushed here, so origin's HEAD names a branch that doesn't
  // exist yet. The orphan checkout keeps that branch free of any other history.
  auto origin = testing::RepoBuilder::init_bare(fx.origin_repo(name));
  auto seed = testing::RepoBuilder::init(fx.root() / ("seed-" + name));
  auto config = project_config::make_default_project_config();
  config.git.emplace();
  config.git->development_branch = "develop";
  config.git->production_branch = "release";
  seed.git({"checkout", "--quiet", "--orphan", "quaverlin/config"});
  seed.commit_file(".zorv/project.yaml", project_config::write_project_config_yaml(config), "config");
  seed.git({"push", "--quiet", "--", origin.path().string(), "quaverlin/config"});
}

TEST(InitialCommit, GoesOnTheHeadBranchAndTheConfiguredBaseBranchesAndReachesOrigin) {
  ProjectRemote fx;
  add_configured_empty_origin(fx, "configured");
  auto results = fx.run(R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" +
                        web_remote::json_string(fx.origin->url("acme/configured.git")) +
                        R"(,"owner":"acme","repo_name":"configured"}})")
                     .as_array();
  // A reply without "result" is a failed clone; its text is printed to show why.
  ASSERT_NE(results.at(1).find("result"), nullptr) << text(results.at(1));
  const auto local = fx.root() / "repos" / "acme" / "configured";
  // The name is read from the clone, not written out, because it follows origin's HEAD;
  // symbolic-ref answers even for a branch without commits.
  const std::string head_branch = git_out(local, {"symbolic-ref", "--short", "HEAD"});
  const std::string first = git_out(local, {"rev-parse", head_branch});
  EXPECT_EQ(git_out(local, {"log", "--format=%s", head_branch}), "Initial commit");
  // All three names must resolve to the same hash, locally and on origin: one commit shared by the
  // branches, not a separate one for each.
  for (const std::string& branch : {head_branch, std::string("develop"), std::string("release")}) {
    EXPECT_EQ(git_out(local, {"rev-parse", "refs/heads/" + branch}), first) << branch;
    EXPECT_EQ(git_out(fx.origin_repo("configured"), {"rev-parse", "refs/heads/" + branch}), first) << branch;
  }
  // The log lists the whole history, so the single line "config" also shows that no commit was
  // added there.
  EXPECT_EQ(git_out(fx.origin_repo("configured"), {"log", "--format=%s", "quaverlin/config"}), "config")
      << "left as it was";
}

TEST(InitialCommit, AProjectWhoseAccountIsGoneStillGetsItsLocalCommit) {
  ProjectRemote fx;
  // HEAD is on "trunk" and the repository has no remote, so only local branches can show the
  // result.
  auto repo = testing::RepoBuilder::init_bare(fx.root() / "bare-project", "trunk");
  db::Project project;
  project.id = "p1";
  project.path = repo.path().string();
  // The test stores no account under this id, so looking up its credentials finds none; that must
  // not stop the local commit.
  project.forge_token_id = "deleted-account";
  projects::ensure_project_initial_commit(fx.state(), project);
  EXPECT_EQ(git_out(repo.path(), {"log", "--format=%s", "trunk"}), "Initial commit");
  EXPECT_EQ(git_out(repo.path(), {"rev-parse", "main"}), git_out(repo.path(), {"rev-parse", "trunk"}))
      << "the development branch of a project without configuration is main";

  // A second call finds the commit and changes nothing.
  const std::string before = git_out(repo.path(), {"for-each-ref"});
  projects::ensure_project_initial_commit(fx.state(), project);
  // for-each-ref prints the name and object of every ref, so equal output rules out a moved, added
  // or deleted branch, not just a second commit on "trunk".
  EXPECT_EQ(git_out(repo.path(), {"for-each-ref"}), before);
}

}  // namespace
}  // namespace quaverlin::project_commands
