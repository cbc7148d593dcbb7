// The configuration branch step against an origin served over smart HTTP.

#include <gtest/gtest.h>

#include "startup/config_branch_sync.hpp"
#include "support/git_http_server.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::startup {
namespace {

using testing::RepoBuilder;

class ConfigBranchSync : public ::testing::Test {
 protected:
  ConfigBranchSync()
      : origin_(init_origin(root_.path())),
        server_({root_.path() / "served", "127.0.0.1", testing::BasicCredentials{"x", "config-token"}}) {
    auto seed = RepoBuilder::init(root_.path() / "seed");
    seed.commit_file("README.md", "hello\n", "Initial");
    seed.git({"checkout", "-q", "-b", "quaverlin/config"});
    seed.commit_file(".zorv/project.yaml", "statuses: [todo]\n", "Configuration");
    seed.git({"push", "-q", origin_.path().string(), "main", "quaverlin/config"});
    project_ = std::make_unique<RepoBuilder>(RepoBuilder::clone(origin_.path().string(), root_.path() / "project"));
    project_->git({"remote", "set-url", "origin", server_.url("app.git")});
    project_->git({"branch", "-q", "quaverlin/config", "origin/quaverlin/config"});
  }

  static RepoBuilder init_origin(const std::filesystem::path& root) {
    testing::isolate_git_configuration();
    return RepoBuilder::init_bare(root / "served" / "app.git");
  }

  std::optional<std::string> sync() {
    return sync_project_config_branch(
        {project_->path(), environment::GitCredentials{"127.0.0.1", "config-token", false}});
  }

  // A commit on the project's local configuration branch, not yet pushed.
  void commit_locally(std::string_view content) {
    project_->git({"checkout", "-q", "quaverlin/config"});
    project_->commit_file(".zorv/project.yaml", content, "Local configuration");
    project_->git({"checkout", "-q", "main"});
  }

  testing::TempDir root_;
  RepoBuilder origin_;
  testing::GitHttpServer server_;
  std::unique_ptr<RepoBuilder> project_;
};

TEST_F(ConfigBranchSync, HandsBackOriginsFileOnlyWhenItDiffers) {
  EXPECT_EQ(sync(), std::nullopt);
  // Origin moved on (fetched as the worker's sync does).
  auto other = RepoBuilder::clone(origin_.path().string(), root_.path() / "other");
  other.git({"checkout", "-q", "quaverlin/config"});
  other.commit_file(".zorv/project.yaml", "statuses: [todo, done]\n", "Remote change");
  other.git({"push", "-q", "origin", "quaverlin/config"});
  project_->git({"fetch", "-q", origin_.path().string(), "+refs/heads/*:refs/remotes/origin/*"});
  EXPECT_EQ(sync(), std::optional<std::string>("statuses: [todo, done]\n"));
}

TEST_F(ConfigBranchSync, PushesALocalBranchThatIsAhead) {
  commit_locally("statuses: [local]\n");
  EXPECT_EQ(sync(), std::nullopt);
  EXPECT_EQ(origin_.rev("quaverlin/config"), project_->rev("quaverlin/config"));
}

TEST_F(ConfigBranchSync, ARefusedPushGivesUpTheLocalCommitsForOrigins) {
  const auto origin_tip = origin_.rev("quaverlin/config");
  commit_locally("statuses: [local]\n");
  testing::reject_pushes(origin_.path());
  EXPECT_EQ(sync(), std::nullopt);
  EXPECT_EQ(project_->rev("quaverlin/config"), origin_tip);
  EXPECT_EQ(origin_.rev("quaverlin/config"), origin_tip);
}

TEST_F(ConfigBranchSync, AFolderThatIsNoRepositoryGivesNothing) {
  EXPECT_EQ(sync_project_config_branch({root_.path() / "nowhere", std::nullopt}), std::nullopt);
}

}  // namespace
}  // namespace quaverlin::startup
