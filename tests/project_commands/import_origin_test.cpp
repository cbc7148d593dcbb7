// What an imported project takes from origin and what it gives it: the
// folder's branches are the project's own, origin's remote-tracking branches
// and configuration are origin's, and nothing goes to origin unasked. A
// configuration that shares no history with origin's is never saved over it.

#include <gtest/gtest.h>

#include "environment/git_library.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "project_config/project_config.hpp"
#include "projects/config_branch.hpp"
#include "projects/config_sync_job.hpp"
#include "projects/import_config.hpp"
#include "projects/import_folder.hpp"

namespace quaverlin::project_commands {
namespace {

namespace fs = std::filesystem;

struct ImportOrigin {
  // Origin "acme/<name>" with one commit on main; with `team_config`, the
  // configuration a teammate saved and pushed there.
  explicit ImportOrigin(const std::string& name, bool team_config = false) : name(name) {
    fx.add_origin_repo("acme/" + name);
    if (!team_config) return;
    auto mate = testing::RepoBuilder::clone(url(), fx.root() / "teammate");
    auto config = project_config::make_default_project_config();
    config.git.emplace();
    config.git->production_branch = "release";
    config.commands.push_back({"dev", "npm run dev", "startup", false});
    config.copy_patterns.push_back({"config/local.json", false});
    auto saved = projects::save_config_to_branch(mate.path(), config, "Team config", {}, {});
    if (!saved || !saved->pushed) throw std::runtime_error("the teammate's configuration did not reach origin");
  }

  [[nodiscard]] std::string url() const { return fx.origin->url("acme/" + name + ".git"); }
  [[nodiscard]] fs::path origin() const { return fx.origin_repo("acme/" + name); }
  [[nodiscard]] fs::path bare() const { return fx.root() / "repos" / "acme" / name; }

  // The user's folder: a plain `git clone` of origin.
  testing::RepoBuilder folder() { return testing::RepoBuilder::clone(url(), fx.root() / "work" / name); }

  db::Project import(const testing::RepoBuilder& work, const std::optional<std::string>& development = {}) {
    projects::ImportProjectRequest request;
    request.path = work.path().string();
    request.development_branch = development;
    auto imported = projects::import_folder(fx.state(), request);
    if (!imported) throw std::runtime_error(imported.error().display());
    return std::move(*imported);
  }

  project_config::ProjectConfig config_at(const fs::path& repo, const std::string& revision) {
    auto decoded = project_config::decode_project_config(git_out(repo, {"show", revision + ":.zorv/project.yaml"}) + "\n");
    if (!decoded) throw std::runtime_error("the configuration at " + revision + " does not read");
    return *decoded;
  }

  ProjectRemote fx;
  std::string name;
};

bool has_ref(const fs::path& repo, const std::string& ref) {
  return !git_out(repo, {"for-each-ref", "--format=%(refname)", ref}).empty();
}

git_oid oid_of(const std::string& hex) {
  git_oid id;
  git_oid_fromstr(&id, hex.c_str());
  return id;
}

// Origin holds the team's configuration: the imported project starts from
// it (a request's branch lands on top of it), its sync finds it in step, and
// a save keeps what the team wrote.
TEST(ImportOrigin, TheProjectStartsFromOriginsConfigurationAndASaveKeepsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> development;
    projects::ConfigSyncOutcome synced;
  };
  const Case cases[] = {
      {"nothing asked", std::nullopt, projects::ConfigSyncOutcome::unchanged},
      {"a development branch asked", std::string("develop"), projects::ConfigSyncOutcome::pushed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImportOrigin o("app", true);
    const std::string team_tip = git_out(o.origin(), {"rev-parse", "quaverlin/config"});
    auto work = o.folder();
    const auto project = o.import(work, c.development);

    const std::string tip = git_out(o.bare(), {"rev-parse", "quaverlin/config"});
    if (c.development) {
      EXPECT_EQ(git_out(o.bare(), {"rev-parse", tip + "^"}), team_tip) << "the import's commit is on the team's";
    } else {
      EXPECT_EQ(tip, team_tip) << "an import that asks nothing commits nothing";
    }
    EXPECT_EQ(projects::sync_project_config(o.fx.state(), o.bare(), {project.id}, {}), c.synced);

    auto config = projects::load_project_config(o.bare()).value().value();
    ASSERT_TRUE(config.git);
    EXPECT_EQ(config.git->production_branch, "release");
    EXPECT_EQ(config.git->development_branch, c.development);
    ASSERT_EQ(config.commands.size(), 1U);
    config.web_app = true;
    const std::string read_at = git_out(o.bare(), {"rev-parse", "quaverlin/config"});
    auto saved = projects::save_config_to_branch(o.bare(), config, "Update project config", {}, {}, oid_of(read_at));
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_TRUE(saved->pushed);

    const auto on_origin = o.config_at(o.origin(), "quaverlin/config");
    EXPECT_TRUE(on_origin.web_app);
    ASSERT_TRUE(on_origin.git);
    EXPECT_EQ(on_origin.git->production_branch, "release") << "the team's branch is kept";
    ASSERT_EQ(on_origin.commands.size(), 1U) << "the team's command is kept";
    EXPECT_EQ(on_origin.commands[0].command, "npm run dev");
    EXPECT_EQ(on_origin.copy_patterns.size(), 2U);
  }
}

// Origin has no configuration and the user asked for no push: the next
// configuration sync sends origin nothing.
TEST(ImportOrigin, AnImportThatAsksNothingPublishesNoConfigurationAtTheNextSync) {
  ImportOrigin o("lib");
  auto work = o.folder();
  const auto project = o.import(work);
  EXPECT_FALSE(has_ref(o.bare(), "refs/heads/quaverlin/config"));
  EXPECT_EQ(projects::sync_project_config(o.fx.state(), o.bare(), {project.id}, {}),
            projects::ConfigSyncOutcome::unavailable);
  EXPECT_FALSE(has_ref(o.origin(), "refs/heads/quaverlin/config")) << "origin got a configuration nobody saved";
}

// The folder's branches (a local-only one, a main ahead of origin's) are the
// project's own branches; its remote-tracking branches are origin's.
TEST(ImportOrigin, TheFoldersBranchesAreTheProjectsOwnAndOriginsRemoteBranchesAreOrigins) {
  ImportOrigin o("tool");
  auto work = o.folder();
  const std::string origin_main = git_out(o.origin(), {"rev-parse", "main"});
  const std::string local_main = work.commit_file("ahead.txt", "not pushed\n", "ahead of origin");
  work.branch("wip");
  work.checkout("wip");
  const std::string wip = work.commit_file("wip.txt", "local only\n", "local only");
  work.checkout("main");
  o.import(work);

  EXPECT_EQ(git_out(o.bare(), {"rev-parse", "refs/heads/main"}), local_main);
  EXPECT_EQ(git_out(o.bare(), {"rev-parse", "refs/heads/wip"}), wip);
  EXPECT_FALSE(has_ref(o.bare(), "refs/remotes/origin/wip")) << "origin has no branch wip";
  EXPECT_EQ(git_out(o.bare(), {"rev-parse", "refs/remotes/origin/main"}), origin_main)
      << "origin's main is origin's, not the folder's";
  EXPECT_EQ(git_out(o.bare(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
}

// A second checkout of a repository that is a project already (cloned or
// imported from another folder before): its branches would not be taken
// in, so the import is refused by name, nothing copied or pushed, rather
// than answering the project as if they were.
TEST(ImportOrigin, AnotherFolderOfARegisteredRepositoryIsRefusedAndNothingIsCopiedOrPushed) {
  ImportOrigin o("app");
  const db::Project project = o.import(o.folder());
  auto other = testing::RepoBuilder::clone(o.url(), o.fx.root() / "elsewhere" / "app");
  other.branch("feature-x");
  other.checkout("feature-x");
  other.commit_file("x.txt", "mine\n", "feature work");
  other.checkout("main");

  projects::ImportProjectRequest request;
  request.path = other.path().string();
  request.push_branches = true;
  auto imported = projects::import_folder(o.fx.state(), request);
  ASSERT_FALSE(imported) << "answered project " << imported->id;
  EXPECT_NE(imported.error().text().find("already the project '" + project.name + "'"), std::string::npos)
      << imported.error().display();
  EXPECT_FALSE(has_ref(o.bare(), "refs/heads/feature-x"));
  EXPECT_FALSE(has_ref(o.origin(), "refs/heads/feature-x"));

  // Without the branch it brings nothing: it is the project, unless a push
  // is asked (none would be made).
  other.git({"branch", "--quiet", "-D", "feature-x"});
  EXPECT_FALSE(projects::import_folder(o.fx.state(), request));
  request.push_branches.reset();
  auto same = projects::import_folder(o.fx.state(), request);
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_EQ(same->id, project.id);
  // The project's own folder imported again is still that project.
  request.path = project.path;
  auto again = projects::import_folder(o.fx.state(), request);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->id, project.id);
}

// A configuration branch begun here apart from origin's (two devices that
// each made it before either pushed): a save would put its document in the
// place of the team's. It is refused, and origin keeps its own.
TEST(ImportOrigin, ASaveOverAConfigurationWithNoHistoryInCommonWithOriginsIsRefused) {
  ImportOrigin o("svc", true);
  const std::string team_tip = git_out(o.origin(), {"rev-parse", "quaverlin/config"});
  const std::string bare = (o.fx.root() / "other-device.git").string();
  testing::run_git(o.fx.root(), {"clone", "--quiet", "--bare", "--", o.url(), bare});
  git_out(bare, {"update-ref", "-d", "refs/heads/quaverlin/config"});
  projects::ImportConfigRequest own;
  own.development_branch = "develop";
  ASSERT_TRUE(projects::save_import_config(bare, own));
  const std::string local_tip = git_out(bare, {"rev-parse", "quaverlin/config"});
  ASSERT_EQ(git_out(bare, {"rev-list", "--count", "quaverlin/config"}), "1") << "a root of its own";

  auto config = projects::load_project_config(bare).value().value();
  config.web_app = true;
  auto saved = projects::save_config_to_branch(bare, config, "Update project config", {}, {}, oid_of(local_tip));
  ASSERT_FALSE(saved) << "saved over origin's configuration";
  EXPECT_NE(saved.error().text().find(projects::kUnrelatedConfigHistories), std::string::npos)
      << saved.error().display();
  EXPECT_EQ(git_out(o.origin(), {"rev-parse", "quaverlin/config"}), team_tip);
  EXPECT_EQ(git_out(bare, {"rev-parse", "quaverlin/config"}), local_tip) << "nothing committed";
  ASSERT_EQ(o.config_at(o.origin(), "quaverlin/config").commands.size(), 1U);
}

// An import of earlier versions began the branch on a root of its own with
// the default document, asked nothing and saved nothing: its next sync takes
// origin's configuration, where one the user saved stays refused above.
TEST(ImportOrigin, ABranchAnEarlierImportBeganWithNothingAskedFollowsOrigins) {
  ImportOrigin o("web", true);
  const std::string team_tip = git_out(o.origin(), {"rev-parse", "quaverlin/config"});
  const std::string bare = (o.fx.root() / "earlier-import.git").string();
  testing::run_git(o.fx.root(), {"clone", "--quiet", "--bare", "--", o.url(), bare});
  git_out(bare, {"update-ref", "-d", "refs/heads/quaverlin/config"});
  ASSERT_TRUE(projects::save_import_config(bare, {}));
  ASSERT_EQ(git_out(bare, {"rev-list", "--count", "quaverlin/config"}), "1") << "a root of its own";

  EXPECT_EQ(projects::sync_project_config(o.fx.state(), bare, {}, {}), projects::ConfigSyncOutcome::applied);
  EXPECT_EQ(git_out(bare, {"rev-parse", "quaverlin/config"}), team_tip);
  EXPECT_EQ(git_out(o.origin(), {"rev-parse", "quaverlin/config"}), team_tip) << "origin keeps the team's";
  EXPECT_EQ(o.config_at(bare, "quaverlin/config").commands.size(), 1U);
}

}  // namespace
}  // namespace quaverlin::project_commands
