/*
 * Checks that the shim is told from a real git by words inside the file, and that folders and
 * missing paths answer false instead of failing.
 */
#include "git_shim_mark/git_shim_mark.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quaverlin::git_shim {
namespace {

namespace fs = std::filesystem;

TEST(GitShimMark, TellsTheShimFromARealGit) {
  quaverlin::testing::TempDir temp;
  fs::copy_file(GIT_SHIM_PROGRAM, temp / "git");
  EXPECT_TRUE(is_git_shim(GIT_SHIM_PROGRAM));
  EXPECT_TRUE(is_git_shim(temp / "git"));
  EXPECT_FALSE(is_git_shim("/usr/bin/git"));
  // The words across the end of one piece read and the start of the next.
  const std::string words = std::string("quaverlin-git-shim: could not locate") + " the real `git` binary";
  // 65536 - 10 bytes of filler leave "quaverlin-" before the 64 KiB mark and the rest after it, so
  // a search within single pieces would miss the words.
  std::ofstream(temp / "across") << std::string((std::size_t{1} << 16) - 10, 'x') << words;
  EXPECT_TRUE(is_git_shim(temp / "across"));
  std::ofstream(temp / "cut") << words.substr(0, words.size() - 1);
  EXPECT_FALSE(is_git_shim(temp / "cut"));
  fs::create_directories(temp / "folder");
  EXPECT_FALSE(is_git_shim(temp / "folder"));
  EXPECT_FALSE(is_git_shim(temp / "missing"));
}

}  // namespace
}  // namespace quaverlin::git_shim
