#include "environment/git_cli.hpp"

#include <gmock/gmock.h>

#include "git_test.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::environment::test {
namespace {

namespace fs = std::filesystem;

class GitCliTest : public GitTest {
 protected:
  // A "git" that only leaves a mark, first on PATH like the agents' shim.
  fs::path install_fake_git(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path fake = folder / "git";
    std::ofstream(fake) << "#!/bin/sh\ntouch '" << (folder / "shim-was-run").string() << "'\nexit 3\n";
    fs::permissions(fake, fs::perms::owner_all);
    return fake;
  }
};

TEST_F(GitCliTest, RunsTheRealGitMarkedAsTheApplicationsOwn) {
  fs::path shims = env_.home_dir() / "shims";
  install_fake_git(shims);
  const char* path = std::getenv("PATH");
  testing::ScopedEnv env("PATH", shims.string() + ":" + (path ? path : "/usr/bin"));

  auto real = find_real_git();
  ASSERT_TRUE(real);
  EXPECT_NE(real->parent_path(), shims);
  auto output = run_git({.args = {"-c", "alias.marker=!printenv QUAVERLIN_GIT_SHIM_INVOKED", "marker"}});
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->success()) << output->stderr_text;
  EXPECT_EQ(output->stdout_text, "1\n");
  EXPECT_FALSE(fs::exists(shims / "shim-was-run"));
}

TEST_F(GitCliTest, HonoursAShimFolderSetByTheEnvironment) {
  fs::path shims = dir("elsewhere/shims");
  install_fake_git(shims);
  const char* path = std::getenv("PATH");
  testing::ScopedEnv env("PATH", shims.string() + ":" + (path ? path : "/usr/bin"));
  env.set("QUAVERLIN_GIT_SHIM_DIR", shims.string());
  auto output = run_git({.args = {"--version"}});
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->success());
  EXPECT_FALSE(fs::exists(shims / "shim-was-run"));
}

// The agents' shim folder is the home folder's "shims" when the folder named
// holds the shim program rather than a `git`: that is where the shim goes.
TEST_F(GitCliTest, LeavesOutTheInstallFolderOfAShimProgramNamedByTheEnvironment) {
  fs::path offer = dir("offer");
  fs::create_directories(offer);
  std::ofstream(offer / "quaverlin_git_shim") << "#!/bin/sh\nexit 3\n";
  fs::path shims = env_.home_dir() / "shims";
  install_fake_git(shims);
  const char* path = std::getenv("PATH");
  testing::ScopedEnv env("PATH", shims.string() + ":" + (path ? path : "/usr/bin"));
  env.set("QUAVERLIN_GIT_SHIM_DIR", offer.string());
  auto output = run_git({.args = {"--version"}});
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->success()) << output->stderr_text;
  EXPECT_FALSE(fs::exists(shims / "shim-was-run"));
}

// Another home's shim (a build run from a session's terminal, an older
// install's folder on the login PATH) would refuse what the application runs.
TEST_F(GitCliTest, LeavesOutEveryFolderWhoseGitIsAShim) {
  fs::path other = dir("other-home/shims");
  fs::create_directories(other);
  fs::copy_file(GIT_SHIM_PROGRAM, other / "git");
  const char* path = std::getenv("PATH");
  testing::ScopedEnv env("PATH", other.string() + ":" + (path ? path : "/usr/bin"));
  auto real = find_real_git();
  ASSERT_TRUE(real);
  EXPECT_NE(real->parent_path(), other);
  // A command the shim refuses.
  auto output = run_git({.args = {"-c", "alias.marker=!printenv QUAVERLIN_GIT_SHIM_INVOKED", "marker"}});
  ASSERT_TRUE(output);
  EXPECT_TRUE(output->success()) << output->stderr_text;
  EXPECT_EQ(output->stdout_text, "1\n");
}

// The PATH made without shims is kept between runs, yet a shim installed
// later in a folder it kept, or a PATH of other folders, is seen at once.
TEST_F(GitCliTest, SeesAShimInstalledLaterAndAChangedPath) {
  fs::path later = dir("later/shims");
  fs::create_directories(later);
  const char* path = std::getenv("PATH");
  const std::string rest = path ? path : "/usr/bin";
  testing::ScopedEnv env("PATH", later.string() + ":" + rest);
  auto before = find_real_git();
  ASSERT_TRUE(before);
  fs::copy_file(GIT_SHIM_PROGRAM, later / "git");
  auto after = find_real_git();
  ASSERT_TRUE(after);
  EXPECT_NE(after->parent_path(), later);
  EXPECT_EQ(*after, *before);

  fs::path other = dir("other");
  install_fake_git(other);
  env.set("PATH", other.string() + ":" + rest);
  auto changed = find_real_git();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->parent_path(), other);
}

// git runs on the repository of its folder even when the application was
// started with git's variables set (from a hook, say).
TEST_F(GitCliTest, IgnoresGitVariablesOfTheApplicationsEnvironment) {
  auto other = make_repo("other");
  auto repo = make_repo("repo");
  testing::ScopedEnv env("GIT_DIR", (other.path() / ".git").string());
  env.set("GIT_WORK_TREE", other.path().string());
  auto output = run_git({.cwd = repo.path(), .args = {"rev-parse", "--show-toplevel"}});
  ASSERT_TRUE(output);
  EXPECT_EQ(git_output_text(output->stdout_text), repo.path().string());
}

TEST(GitOutput, IsDecodedLenientlyAndTrimmed) {
  EXPECT_EQ(git_output_text("  done\n"), "done");
  EXPECT_EQ(git_output_text("bad \xff byte\n"), "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace quaverlin::environment::test
