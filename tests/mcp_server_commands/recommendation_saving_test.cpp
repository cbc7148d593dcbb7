// Adding or removing a server recommendation rewrites the project's whole
// configuration document: what the program reads but never writes in the
// older form must survive it.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "environment/branch_strategies.hpp"
#include "mcp_server_commands/recommendations.hpp"
#include "projects/config_branch.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::mcp_server_commands {
namespace {

using testing::RepoBuilder;

TEST(RecommendationSaving, TheOlderBranchPrefixIsKept) {
  testing::TempDir root;
  auto repo = RepoBuilder::init(root.path() / "repo");
  repo.commit_file("README.md", "x\n", "first");
  // An orphan branch shares no history with main, but the index still lists main's files; the rm
  // with --cached empties it while leaving the files on disk.
  repo.git({"checkout", "--quiet", "--orphan", "quaverlin/config"});
  repo.git({"rm", "-r", "--quiet", "--cached", "."});
  repo.commit_file(".zorv/project.yaml", "git:\n  branch_prefix: alice/\n", "config");
  repo.git({"checkout", "--quiet", "main"});
  // Clears what may remain of the folder in the working tree, so the prefix found below has to
  // come from the configuration branch.
  std::filesystem::remove_all(repo.path() / ".zorv");

  project_config::McpServerRecommendation recommendation{
      .registry_name = "files", .title = "Files", .transport_type = "stdio", .command = "files-server"};
  ASSERT_TRUE(add_mcp_server_recommendation(repo.path(), recommendation));
  // The newest commit on the configuration branch is the save itself, made while main is checked
  // out.
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s", "quaverlin/config"}), "Update MCP server recommendations\n");

  auto loaded = projects::load_project_config(repo.path());
  // The first test is for a load without error, the second for a configuration being there at all.
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_EQ((*loaded)->mcp_servers.size(), 1U);
  auto strategy = environment::resolve_branch_strategy(*loaded, std::nullopt);
  ASSERT_TRUE(strategy);
  // Asking the strategy resolver instead of comparing YAML text lets the saved document change its
  // layout as long as the prefix still takes effect.
  EXPECT_EQ(strategy->branch_prefix, "alice/");
}

}  // namespace
}  // namespace quaverlin::mcp_server_commands
