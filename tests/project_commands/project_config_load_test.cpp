// Where a project's configuration is read from: the working folder's
// document wins whatever stands there, and its faults are reported; the
// branch's copy is read only without one, and a broken copy there counts as
// no document.

#include <fstream>

#include <gtest/gtest.h>

#include "projects/config_branch.hpp"
#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::projects {
namespace {

using testing::RepoBuilder;

// A repository whose configuration branch holds `branch_text`.
RepoBuilder repo_with_branch(const testing::TempDir& root, const std::string& branch_text) {
  auto repo = RepoBuilder::init(root.path() / "repo");
  repo.commit_file("README.md", "x\n", "first");
  repo.git({"checkout", "--quiet", "--orphan", "quaverlin/config"});
  // An orphan branch has no parent but starts with main's index. Emptying it with --cached
  // unstages README.md without deleting it from the folder.
  repo.git({"rm", "-r", "--quiet", "--cached", "."});
  repo.commit_file(".zorv/project.yaml", branch_text, "config");
  // Main does not track .zorv/project.yaml, so this checkout takes it out of the working folder
  // and the branch keeps the only copy.
  repo.git({"checkout", "--quiet", "main"});
  return repo;
}

TEST(ProjectConfigLoad, TheWorkingDocumentWinsAndItsFaultsAreReported) {
  testing::TempDir root;
  // The branch's copy is valid throughout, so a wrong fallback to it in the later steps would load
  // successfully and fail their ASSERT_FALSE.
  auto repo = repo_with_branch(root, "version: 1\nweb_app: true\n");
  const auto folder = repo.path() / ".zorv";
  std::filesystem::create_directories(folder);

  {
    auto loaded = load_project_config(repo.path());
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_TRUE((*loaded)->web_app) << "without a working document the branch's copy is read";
  }
  // The bracket is never closed, so the file can be read but not parsed, which gives the "parse"
  // message and not the "read" one.
  std::ofstream(folder / "project.yaml") << "web_app: [";
  auto broken = load_project_config(repo.path());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("Failed to parse project config: ")) << broken.error().text();

  std::filesystem::remove(folder / "project.yaml");
  // The path exists but cannot be read as a file. Treating that as an absent document would return
  // the branch's web_app: true.
  std::filesystem::create_directory(folder / "project.yaml");
  auto folder_in_place = load_project_config(repo.path());
  ASSERT_FALSE(folder_in_place) << "a folder in its place is not passed over for the branch";
  EXPECT_TRUE(folder_in_place.error().text().starts_with("Failed to read project config: "))
      << folder_in_place.error().text();

  std::filesystem::remove(folder / "project.yaml");
  // The bytes 0xff and 0xfe never occur in UTF-8. The text is refused on reading, before any YAML
  // is parsed.
  std::ofstream(folder / "project.yaml") << "web_app: \xff\xfe\n";
  auto not_utf8 = load_project_config(repo.path());
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().text().starts_with("Failed to read project config: ")) << not_utf8.error().text();
}

TEST(ProjectConfigLoad, ABrokenBranchCopyCountsAsNone) {
  testing::TempDir root;
  auto repo = repo_with_branch(root, "web_app: [");
  auto loaded = load_project_config(repo.path());
  // Two layers are checked: the load itself succeeds, and the optional inside it is empty, just as
  // for a project without any document.
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_FALSE(*loaded);
  // Given no document, this variant fills in defaults, among them a single copy pattern, ".env".
  auto fallback = load_project_config_or_default(repo.path());
  ASSERT_TRUE(fallback);
  ASSERT_EQ(fallback->copy_patterns.size(), 1U);
  EXPECT_EQ(fallback->copy_patterns[0].pattern, ".env");
}

}  // namespace
}  // namespace quaverlin::projects
