// The background repository sync keeps the project's own base branches in
// step with origin: the development branch its configuration names, not
// only the usual names a repository is searched for.

#include <gtest/gtest.h>

#include "environment/credentials.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/config_branch.hpp"
#include "projects/substrate_sync_job.hpp"

namespace quaverlin::project_commands {
namespace {

TEST(SubstrateSyncBranches, TheConfiguredDevelopmentBranchFollowsOrigin) {
  ProjectRemote fx;
  fx.add_origin_repo("widget");
  auto cloned = fx.run(R"({"op":"request","conn":"a","command":"clone_repository","params":{"clone_url":)" +
                       web_remote::json_string(fx.origin->url("acme/widget.git")) +
                       R"(,"owner":"acme","repo_name":"widget"}})")
                    .as_array();
  ASSERT_NE(cloned.at(1).find("result"), nullptr) << text(cloned.at(1));
  const auto local = fx.root() / "repos" / "acme" / "widget";

  project_config::ProjectConfig config = project_config::make_default_project_config();
  config.git = project_config::ProjectGitConfig{};
  config.git->development_branch = "trunk";
  ASSERT_TRUE(projects::save_config_to_branch(local, config, "Config", environment::account_token(std::nullopt)));
  auto other = testing::RepoBuilder::clone(fx.origin->url("acme/widget.git"), fx.root() / "other");
  other.git({"checkout", "--quiet", "-b", "trunk"});
  other.commit_file("TRUNK.md", "trunk\n", "On trunk");
  other.git({"push", "--quiet", "origin", "trunk"});

  const auto synced = projects::sync_project_substrate(local, environment::account_token(std::nullopt), false,
                                                       std::nullopt);
  EXPECT_TRUE(synced.remotes_fetched);
  EXPECT_EQ(git_out(local, {"rev-parse", "--verify", "--quiet", "refs/quaverlin/base/trunk"}), other.rev("HEAD"))
      << "the configured development branch has its base reference";
  EXPECT_EQ(git_out(local, {"rev-parse", "--verify", "--quiet", "refs/heads/trunk"}), other.rev("HEAD"));
}

}  // namespace
}  // namespace quaverlin::project_commands
