/*
 * Checks how the git shim's folder is chosen and recognised. git_shim_place answers from
 * QUAVERLIN_GIT_SHIM_DIR with a folder and, when the shim has yet to be put there, the program to
 * install from. holds_git_shim judges what a folder's git is. The test folders stand under each
 * test's own TempEnv.
 */
#include "environment/git_shim_folder.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::environment::test {
namespace {

namespace fs = std::filesystem;

class GitShimFolderTest : public ::testing::Test {
 protected:
  fs::path folder_with(const std::string& name, const std::string& file) {
    const fs::path folder = env_.root() / name;
    fs::create_directories(folder);
    std::ofstream(folder / file) << "#!/bin/sh\n";
    return folder;
  }

  testing::TempEnv env_;
};

TEST_F(GitShimFolderTest, TheFolderNamedByTheEnvironment) {
  const fs::path ready = folder_with("ready", "git");
  const fs::path offer = folder_with("offer", "quaverlin_git_shim");
  const fs::path installed = env_.home_dir() / "shims";
  EXPECT_EQ(git_shim_install_folder(), installed);

  // A folder that already holds "git" is used as it stands, with nothing to install.
  testing::ScopedEnv env("QUAVERLIN_GIT_SHIM_DIR", ready.string());
  auto place = git_shim_place();
  ASSERT_TRUE(place);
  EXPECT_EQ(place->folder, ready);
  EXPECT_EQ(place->install_from, std::nullopt);

  // With only the shim program and no "git", the folder is a source: the place becomes the home's
  // shims folder.
  env.set("QUAVERLIN_GIT_SHIM_DIR", offer.string());
  place = git_shim_place();
  ASSERT_TRUE(place);
  EXPECT_EQ(place->folder, installed);
  EXPECT_EQ(place->install_from, offer / "quaverlin_git_shim");

  // Nothing there, or nothing named: the test program's folder offers none.
  for (const std::string& named : {(env_.root() / "empty").string(), std::string()}) {
    env.set("QUAVERLIN_GIT_SHIM_DIR", named);
    EXPECT_FALSE(git_shim_place().has_value()) << named;
  }
}

TEST_F(GitShimFolderTest, FoldersHoldingAShimOfAnyBuild) {
  const fs::path shims = env_.root() / "shims";
  fs::create_directories(shims);
  fs::copy_file(GIT_SHIM_PROGRAM, shims / "git");
  EXPECT_TRUE(holds_git_shim(shims));
  // The same answer from memory, and a new one for the file rewritten.
  EXPECT_TRUE(holds_git_shim(shims));
  fs::remove(shims / "git");
  // A script that merely passes its arguments on to git is no shim, though it has the same path as
  // the copy answered for before.
  std::ofstream(shims / "git") << "#!/bin/sh\nexec /usr/bin/git \"$@\"\n";
  EXPECT_FALSE(holds_git_shim(shims));
  EXPECT_FALSE(holds_git_shim("/usr/bin"));
  EXPECT_FALSE(holds_git_shim(env_.root() / "missing"));
}

}  // namespace
}  // namespace quaverlin::environment::test
