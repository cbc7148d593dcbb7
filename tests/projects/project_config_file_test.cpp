// What the program writes and reads of a project's configuration document:
// a save keeps the older single branch prefix, and the working folder's
// document is read only when a regular file stands there.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environment/branch_strategies.hpp"
#include "projects/config_branch.hpp"
#include "projects/import_config.hpp"
#include "projects/kept_project_config.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::projects {
namespace {

namespace fs = std::filesystem;
using testing::RepoBuilder;

// A repository whose configuration branch holds `branch_text`.
RepoBuilder repo_with_branch(const fs::path& dir, const std::string& branch_text) {
  auto repo = RepoBuilder::init(dir);
  repo.commit_file("README.md", "x\n", "first");
  repo.git({"checkout", "--quiet", "--orphan", "quaverlin/config"});
  repo.git({"rm", "-r", "--quiet", "--cached", "."});
  repo.commit_file(".zorv/project.yaml", branch_text, "config");
  repo.git({"checkout", "--quiet", "main"});
  fs::remove_all(repo.path() / ".zorv");
  return repo;
}

TEST(ProjectConfigFile, TheImportSaveKeepsTheOlderBranchPrefix) {
  testing::TempDir root;
  auto repo = repo_with_branch(root.path() / "repo", "git:\n  branch_prefix: alice/\n");
  ImportConfigRequest request;
  request.init_commands = std::vector<CommandSpec>{{"setup", "make setup", false}};
  ASSERT_TRUE(save_import_config(repo.path(), request));
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s", "quaverlin/config"}), "Save import config\n");

  auto loaded = load_project_config(repo.path());
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_EQ((*loaded)->commands.size(), 1U);
  auto strategy = environment::resolve_branch_strategy(*loaded, std::nullopt);
  ASSERT_TRUE(strategy);
  EXPECT_EQ(strategy->branch_prefix, "alice/");
}

TEST(ProjectConfigFile, AWorkingDocumentReachedThroughALinkIsRefusedAndNotRead) {
  testing::TempDir root;
  const fs::path outside = root.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "credentials") << "https://user:secret-token-123@example.com\n";
  std::ofstream(outside / "valid.yaml") << "web_app: true\n";
  // A folder of the user's holding a file of that name, for the folder link.
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "folder" / "project.yaml") << "https://user:secret-token-123@example.com\n";
  struct Case {
    const char* name;
    fs::path target;
    bool folder_link;
  };
  for (const Case& c : {Case{"credentials", outside / "credentials", false},
                        Case{"valid.yaml", outside / "valid.yaml", false}, Case{"folder", outside / "folder", true}}) {
    auto repo = repo_with_branch(root.path() / c.name, "version: 1\n");
    if (c.folder_link) {
      fs::create_directory_symlink(c.target, repo.path() / ".zorv");
    } else {
      fs::create_directories(repo.path() / ".zorv");
      fs::create_symlink(c.target, repo.path() / ".zorv" / "project.yaml");
    }
    repo.git({"add", c.folder_link ? ".zorv" : ".zorv/project.yaml"});
    repo.git({"commit", "--quiet", "-m", "link"});

    auto read = read_kept_project_config(repo.path());
    ASSERT_FALSE(read) << c.name << " was read through the link";
    EXPECT_NE(read.error().text().find("symbolic link"), std::string::npos) << read.error().text();
    EXPECT_EQ(read.error().text().find("secret-token-123"), std::string::npos) << read.error().text();
  }
}

// A document over the limits, in the working folder or on the branch, is
// refused with a message that says so, before it is parsed; on the branch it
// counts as none for readers, and writers refuse to replace it.
TEST(ProjectConfigFile, ADocumentOverTheLimitsIsRefusedInEitherPlace) {
  testing::TempDir root;
  struct Case {
    const char* name;
    std::string text;
    std::string working_error;
    std::string branch_error;  // a part of it
  };
  const std::string limit = std::to_string(project_config::kMaxProjectConfigBytes);
  const std::vector<Case> cases = {
      {"large", "# " + std::string(project_config::kMaxProjectConfigBytes, 'x') + "\n",
       "Failed to read project config: .zorv/project.yaml is larger than the limit of " + limit + " bytes",
       "is larger than " + limit + " bytes"},
      {"deep", "commands: " + std::string(900, '[') + std::string(900, ']') + "\n",
       "Failed to parse project config: YAML document nested deeper than 128 levels",
       "(YAML document nested deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    auto branch = repo_with_branch(root.path() / (std::string("branch-") + c.name), c.text);
    auto loaded = load_project_config(branch.path());
    EXPECT_TRUE(loaded && !*loaded) << c.name << ": read as no document";
    auto refused = require_decodable_branch_config(branch.path());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().text().find(c.branch_error), std::string::npos) << refused.error().text();

    auto working = repo_with_branch(root.path() / (std::string("working-") + c.name), "version: 1\n");
    fs::create_directories(working.path() / ".zorv");
    std::ofstream(working.path() / ".zorv" / "project.yaml", std::ios::binary) << c.text;
    auto read = read_kept_project_config(working.path());
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().text().starts_with(c.working_error)) << read.error().text();
  }
}

}  // namespace
}  // namespace quaverlin::projects
