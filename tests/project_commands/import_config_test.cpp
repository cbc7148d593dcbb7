// The import configuration commit and the pushes of named branches, on real
// repositories with an origin over HTTP.

#include <gtest/gtest.h>

#include "project_commands/project_remote_fixture.hpp"
#include "project_config/project_config.hpp"
#include "projects/config_branch.hpp"
#include "projects/import_config.hpp"
#include "projects/saved_config_text.hpp"

namespace quaverlin::project_commands {
namespace {

// A command's output in a working repository, without its final newline.
std::string out(testing::RepoBuilder& repo, const std::vector<std::string>& args) {
  // The empty check also covers a command that prints nothing, as for-each-ref does for a branch
  // that isn't there: the result is then "" and can be compared directly.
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

  // Nothing in the test creates "develop" beforehand, so one call has to make the local branch and
  // put it on origin; the two checks below hold both to the commit the clone started from.
  ASSERT_TRUE(projects::push_named_branch(work.path(), "develop", no_tokens));
  EXPECT_EQ(out(work, {"rev-parse", "develop"}), head) << "created at HEAD's commit";
  EXPECT_EQ(git_out(origin, {"rev-parse", "develop"}), head);

  // Origin's "stable" moved on; the local "stable" went elsewhere: refused.
  auto other = testing::RepoBuilder::clone(fx.origin->url("acme/lib.git"), fx.root() / "other");
  // "theirs" is committed on top of the commit `work` also stands on, and `work` doesn't fetch
  // afterwards. Its own "stable", made below at HEAD, is therefore the parent of origin's, and
  // pushing it would need a forced move backwards that drops "theirs".
  other.git({"checkout", "--quiet", "-b", "stable"});
  other.commit_file("theirs.txt", "theirs\n", "theirs");
  other.git({"push", "--quiet", "origin", "stable"});
  const std::string theirs = git_out(origin, {"rev-parse", "stable"});
  work.git({"branch", "stable"});
  auto refused = projects::push_named_branch(work.path(), "stable", no_tokens);
  ASSERT_FALSE(refused);
  EXPECT_EQ(git_out(origin, {"rev-parse", "stable"}), theirs) << refused.error().display();

  // Git forbids ".." inside a branch name because it marks a revision range.
  auto invalid = projects::push_named_branch(work.path(), "bad..name", no_tokens);
  ASSERT_FALSE(invalid);
  auto empty = testing::RepoBuilder::init(fx.root() / "empty");
  // The remote is a working one, so the failure below comes from the missing commit: HEAD is
  // unborn and there is nothing to start the branch from.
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
  // `git` is optional; emplace gives it a value before the assignment through it, whatever the
  // default document holds.
  config.git.emplace();
  config.git->production_branch = "main";
  config.commands.push_back({"old", "make old", "startup", false});
  ASSERT_TRUE(projects::save_config_to_branch(repo.path(), config, "seed", {}, {}));

  // A field left unset in the request means "keep what is saved". Here only the development branch
  // is set, so the production branch and the command "old" have to survive.
  projects::ImportConfigRequest request;
  request.development_branch = "develop";
  ASSERT_TRUE(projects::save_import_config(repo.path(), request));
  auto saved = projects::load_project_config(repo.path()).value().value();
  EXPECT_EQ(saved.git->production_branch, "main") << "not named by the request";
  EXPECT_EQ(saved.git->development_branch, "develop");
  ASSERT_EQ(saved.commands.size(), 1U) << "no commands in the request keeps the configured ones";
  EXPECT_EQ(saved.commands[0].name, "old");

  // A list that is set replaces the saved commands instead of adding to them: "old" goes, and 2
  // commands remain, not 3. A CommandSpec has no type of its own; "startup" or "init" comes from
  // the list it stands in.
  request.startup_commands = std::vector<projects::CommandSpec>{{"web", "npm start", true}};
  request.init_commands = std::vector<projects::CommandSpec>{{"deps", "npm ci", false}};
  ASSERT_TRUE(projects::save_import_config(repo.path(), request));
  saved = projects::load_project_config(repo.path()).value().value();
  ASSERT_EQ(saved.commands.size(), 2U);
  EXPECT_EQ(saved.commands[0].type, "startup");
  EXPECT_EQ(saved.commands[0].command, "npm start");
  EXPECT_TRUE(saved.commands[0].shared);
  EXPECT_EQ(saved.commands[1].type, "init");

  // The count is taken after the second save. Repeating that request still succeeds but must add
  // no commit, so the tip keeps the subject of the last real save.
  const std::string count = out(repo, {"rev-list", "--count", "quaverlin/config"});
  ASSERT_TRUE(projects::save_import_config(repo.path(), request));
  EXPECT_EQ(out(repo, {"rev-list", "--count", "quaverlin/config"}), count) << "the same document again";
  EXPECT_EQ(out(repo, {"log", "-1", "--format=%s", "quaverlin/config"}), "Save import config");
}

// Origin's configuration branch holds `document`; the project is a clone of
// origin, with the local branch only when `local_branch`.
struct TeamDocumentCase {
  const char* name;
  const char* document;
  bool local_branch;
  bool refused;
};

TEST(SaveImportConfig, NeverWritesTheDefaultsOverTheTeamsDocument) {
  auto team_config = project_config::make_default_project_config();
  team_config.commands.push_back({"dev", "npm run dev", "startup", false});
  // One case below borrows this string through c_str(), so it has to outlive the loop.
  const std::string team = projects::project_config_text_for_saving(team_config);
  // "version: [" opens a list that is never closed, so it can't be parsed. Falling back to the
  // defaults there would replace the team's document, hence the refusal with a config error.
  for (const TeamDocumentCase& c : {TeamDocumentCase{"unparsable, only origin's", "version: [\n", false, true},
                                    TeamDocumentCase{"unparsable, local too", "version: [\n", true, true},
                                    TeamDocumentCase{"valid, only origin's", team.c_str(), false, false}}) {
    SCOPED_TRACE(c.name);
    ProjectRemote fx;
    fx.add_origin_repo("lib", [&](testing::RepoBuilder& seed) {
      seed.git({"checkout", "--quiet", "-b", "quaverlin/config"});
      seed.commit_file(".zorv/project.yaml", c.document, "team config");
      seed.git({"checkout", "--quiet", "main"});
    });
    auto repo = testing::RepoBuilder::clone(fx.origin->url("acme/lib.git"), fx.root() / "proj");
    // A clone makes a local branch only for origin's HEAD; the configuration is otherwise present
    // just as origin/quaverlin/config.
    if (c.local_branch) repo.git({"branch", "--quiet", "quaverlin/config", "origin/quaverlin/config"});
    const std::string origin_tip = out(repo, {"rev-parse", "origin/quaverlin/config"});

    projects::ImportConfigRequest request;
    request.development_branch = "develop";
    auto saved = projects::save_import_config(repo.path(), request);
    if (c.refused) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().code(), error::ErrorCode::config) << saved.error().display();
      // for-each-ref prints nothing for a missing ref where rev-parse would fail, so "" shows that
      // the refused save left no new local branch behind.
      const std::string local = out(repo, {"for-each-ref", "--format=%(objectname)", "refs/heads/quaverlin/config"});
      EXPECT_EQ(local, c.local_branch ? origin_tip : "") << "the branch stays as it was";
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().display();
    // The parent of the new tip is origin's tip: exactly one commit was added, on the team's
    // history. A branch begun afresh would have no parent to resolve.
    EXPECT_EQ(out(repo, {"rev-parse", "quaverlin/config^"}), origin_tip) << "made on origin's document";
    auto config = projects::load_project_config(repo.path()).value().value();
    ASSERT_EQ(config.commands.size(), 1U) << "the team's command stays";
    EXPECT_EQ(config.commands[0].name, "dev");
    EXPECT_EQ(config.git->development_branch, "develop");
  }
}

}  // namespace
}  // namespace quaverlin::project_commands
