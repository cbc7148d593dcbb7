// The import configuration commit and the pushes of named branches, on real
// repositories with an origin over HTTP.

#include <gtest/gtest.h>

#include "project_commands/project_remote_fixture.hpp"
#include "project_config/project_config.hpp"
#include "projects/config_branch.hpp"
#include "projects/import_config.hpp"

namespace quaverlin::project_commands {
namespace {

// A command's output in a working repository, without its final newline.
std::string out(testing::RepoBuilder& repo, const std::vector<std::string>& args) {
  auto text = repo.git(args);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(PushNamedBranch, CreatesMissingBranchesAtHeadAndNeverForcesOrigin) {
  ProjectRemote fx;
  fx.add_origin_repo("lib");
  const auto origin = fx.origin_repo("lib");
  auto work = testing::RepoBuilder::clone(fx.origin->url("acme/lib.git"), fx.root() / "work");
  const std::string head = out(work, {"rev-parse", "HEAD"});
  const environment::ForgeTokenLookup no_tokens;

  ASSERT_TRUE(projects::push_named_branch(work.path(), "develop", no_tokens));
  EXPECT_EQ(out(work, {"rev-parse", "develop"}), head) << "created at HEAD's commit";
  EXPECT_EQ(git_out(origin, {"rev-parse", "develop"}), head);

  // Origin's "stable" moved on; the local "stable" went elsewhere: refused.
  auto other = testing::RepoBuilder::clone(fx.origin->url("acme/lib.git"), fx.root() / "other");
  other.git({"checkout", "--quiet", "-b", "stable"});
  other.commit_file("theirs.txt", "theirs\n", "theirs");
  other.git({"push", "--quiet", "origin", "stable"});
  const std::string theirs = git_out(origin, {"rev-parse", "stable"});
  work.git({"branch", "stable"});
  auto refused = projects::push_named_branch(work.path(), "stable", no_tokens);
  ASSERT_FALSE(refused);
  EXPECT_EQ(git_out(origin, {"rev-parse", "stable"}), theirs) << refused.error().display();

  auto invalid = projects::push_named_branch(work.path(), "bad..name", no_tokens);
  ASSERT_FALSE(invalid);
  auto empty = testing::RepoBuilder::init(fx.root() / "empty");
  empty.git({"remote", "add", "--", "origin", fx.origin->url("acme/lib.git")});
  auto unborn = projects::push_named_branch(empty.path(), "develop", no_tokens);
  ASSERT_FALSE(unborn);
  EXPECT_TRUE(unborn.error().text().starts_with("Failed to get HEAD commit: ")) << unborn.error().text();
}

TEST(SaveImportConfig, KeepsWhatTheRequestDoesNotNameAndCommitsOnlyChanges) {
  ProjectRemote fx;
  auto repo = testing::RepoBuilder::init(fx.root() / "proj");
  repo.commit_file("README.md", "x\n", "first");
  auto config = project_config::make_default_project_config();
  config.git.emplace();
  config.git->production_branch = "main";
  config.commands.push_back({"old", "make old", "startup", false});
  ASSERT_TRUE(projects::save_config_to_branch(repo.path(), config, "seed", {}, {}));

  projects::ImportConfigRequest request;
  request.development_branch = "develop";
  ASSERT_TRUE(projects::save_import_config(repo.path(), request));
  auto saved = projects::load_project_config(repo.path()).value().value();
  EXPECT_EQ(saved.git->production_branch, "main") << "not named by the request";
  EXPECT_EQ(saved.git->development_branch, "develop");
  ASSERT_EQ(saved.commands.size(), 1U) << "no commands in the request keeps the configured ones";
  EXPECT_EQ(saved.commands[0].name, "old");

  request.startup_commands = std::vector<projects::CommandSpec>{{"web", "npm start", true}};
  request.init_commands = std::vector<projects::CommandSpec>{{"deps", "npm ci", false}};
  ASSERT_TRUE(projects::save_import_config(repo.path(), request));
  saved = projects::load_project_config(repo.path()).value().value();
  ASSERT_EQ(saved.commands.size(), 2U);
  EXPECT_EQ(saved.commands[0].type, "startup");
  EXPECT_EQ(saved.commands[0].command, "npm start");
  EXPECT_TRUE(saved.commands[0].shared);
  EXPECT_EQ(saved.commands[1].type, "init");

  const std::string count = out(repo, {"rev-list", "--count", "quaverlin/config"});
  ASSERT_TRUE(projects::save_import_config(repo.path(), request));
  EXPECT_EQ(out(repo, {"rev-list", "--count", "quaverlin/config"}), count) << "the same document again";
  EXPECT_EQ(out(repo, {"log", "-1", "--format=%s", "quaverlin/config"}), "Save import config");
}

}  // namespace
}  // namespace quaverlin::project_commands
