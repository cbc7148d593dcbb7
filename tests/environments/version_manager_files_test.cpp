// The search for version-manager files below a project's root, on a real
// folder tree: what is found, which folders are not entered, how deep it
// goes, and that links are neither reported nor followed.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environments/version_manager_files.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::environments {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x\n";
}

// Every found path relative to the root, as "<key> <path>" lines in key
// order, sorted within a key (the order of sibling folders is the file
// system's).
std::string listing(const VersionManagerFiles& found, const fs::path& root) {
  std::string out;
  for (const auto& [key, paths] : found) {
    std::vector<std::string> lines;
    for (const auto& path : paths) lines.push_back(key + " " + path.lexically_relative(root).string() + "\n");
    std::sort(lines.begin(), lines.end());
    for (const auto& line : lines) out += line;
  }
  return out;
}

TEST(VersionManagerFiles, FindsTheMarkersBelowTheRootAndSkipsWhatIsNotTheProjects) {
  quaverlin::testing::TempDir dir;
  const fs::path root = dir / "repo";
  touch(root / "mise.toml");
  touch(root / ".mise" / "config.toml");
  touch(root / ".mise" / "mise.toml");
  touch(root / "app" / ".mise" / "config.toml");
  touch(root / "config.toml");           // not mise's
  touch(root / "app" / "config.toml");   // not mise's
  touch(root / ".Mise" / "mise.toml");   // hidden, not ".mise"
  touch(root / ".git" / ".envrc");
  touch(root / ".zorv" / ".nvmrc");
  touch(root / "node_modules" / "x" / "package.json");
  touch(root / "Node_Modules" / ".nvmrc");  // differs in case: entered
  touch(root / "target" / ".tool-versions");
  touch(root / ".envrc");
  touch(root / "api" / ".envrc");
  touch(root / "a" / "b" / "c" / "d" / "e" / ".python-version");      // five below: found
  touch(root / "a" / "b" / "c" / "d" / "e" / "f" / ".ruby-version");  // six below: not
  touch(dir / "outside" / ".tool-versions");
  touch(dir / "outside" / "sub" / ".node-version");
  fs::create_directory_symlink(dir / "outside" / "sub", root / "linked-folder");
  fs::create_symlink(dir / "outside" / ".tool-versions", root / ".tool-versions");

  const auto found = find_version_manager_files(root);
  EXPECT_EQ(listing(found, root),
            ".envrc .envrc\n"
            ".envrc api/.envrc\n"
            ".mise/config.toml .mise/config.toml\n"
            ".mise/config.toml app/.mise/config.toml\n"
            ".nvmrc Node_Modules/.nvmrc\n"
            ".python-version a/b/c/d/e/.python-version\n"
            "mise.toml .mise/mise.toml\n"
            "mise.toml mise.toml\n");
  // A folder's own files come before those of its sub-folders.
  EXPECT_EQ(found.at(".envrc").front(), root / ".envrc");
  EXPECT_EQ(found.at("mise.toml").front(), root / "mise.toml");
}

TEST(VersionManagerFiles, ARootNamedLikeASkippedFolderIsStillSearched) {
  quaverlin::testing::TempDir dir;
  touch(dir / "node_modules" / ".nvmrc");
  touch(dir / "node_modules" / "sub" / ".envrc");
  touch(dir / "plain-file");
  EXPECT_EQ(listing(find_version_manager_files(dir / "node_modules"), dir / "node_modules"),
            ".envrc sub/.envrc\n.nvmrc .nvmrc\n");
  EXPECT_TRUE(find_version_manager_files(dir / "missing").empty());
  EXPECT_TRUE(find_version_manager_files(dir / "plain-file").empty());
}

}  // namespace
}  // namespace quaverlin::environments
