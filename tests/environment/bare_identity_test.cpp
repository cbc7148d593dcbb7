#include "environment/bare_repository.hpp"

#include <gmock/gmock.h>

#include "environment/user_identity.hpp"
#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

using BareTest = GitTest;

TEST_F(BareTest, ConvertsAWorkTreeIntoABareRepositoryInPlace) {
  auto builder = make_repo();
  builder.write(".git/custom-note", "kept\n");
  builder.write("hooks", "a work-tree file named like a git folder\n").commit("Hooks file");
  std::string head = builder.rev("HEAD");
  ASSERT_TRUE(convert_to_bare_repository(builder.path()));
  EXPECT_FALSE(fs::exists(builder.path() / "README.md"));
  EXPECT_FALSE(fs::exists(builder.path() / ".git"));
  EXPECT_TRUE(fs::is_directory(builder.path() / "objects"));
  EXPECT_TRUE(fs::is_directory(builder.path() / "hooks"));
  EXPECT_EQ(read_text(builder.path() / "custom-note"), "kept\n");
  EXPECT_EQ(builder.git({"config", "core.bare"}), "true\n");
  EXPECT_EQ(builder.rev("HEAD"), head);
  auto repo = open(builder);
  EXPECT_TRUE(git_repository_is_bare(repo.get()));
}

TEST_F(BareTest, RefusesAWorkTreeWithChangesOfItsOwn) {
  auto builder = make_repo();
  builder.write("notes.txt", "not committed anywhere\n");
  EXPECT_THAT(error_text(convert_to_bare_repository(builder.path())),
              HasSubstr("has 1 uncommitted or untracked change(s)"));
  EXPECT_EQ(read_text(builder.path() / "notes.txt"), "not committed anywhere\n");
  builder.remove("notes.txt");
  builder.write("README.md", "edited\n");
  EXPECT_FALSE(convert_to_bare_repository(builder.path()));
  EXPECT_TRUE(fs::is_directory(builder.path() / ".git"));

  // Ignored files are the work tree's own business.
  builder.write("README.md", "hello\n");
  builder.commit_file(".gitignore", "build/\n", "Ignore build");
  builder.write("build/out.o", "binary");
  EXPECT_TRUE(convert_to_bare_repository(builder.path()));
}

TEST_F(BareTest, LeavesFoldersWithoutAGitFolderAlone) {
  auto builder = make_repo();
  builder.git({"worktree", "add", "-q", dir("linked").string(), "-b", "linked"});
  ASSERT_TRUE(convert_to_bare_repository(dir("linked")));
  EXPECT_TRUE(fs::is_regular_file(dir("linked") / ".git"));
  fs::create_directories(dir("plain"));
  EXPECT_TRUE(convert_to_bare_repository(dir("plain")));
}

using IdentityTest = GitTest;

TEST_F(IdentityTest, ReadsAndWritesOnlyTheRepositorysOwnConfiguration) {
  auto builder = make_repo();
  auto global = dir("global.gitconfig");
  builder.write("../global.gitconfig", "[user]\n\tname = Global Name\n");
  testing::ScopedEnv env("GIT_CONFIG_GLOBAL", global.string());
  auto repo = open(builder);
  EXPECT_EQ(get_local_user_identity(repo.get()).value(), (GitUserConfig{}));

  ASSERT_TRUE(set_local_user_identity(repo.get(), std::string("Jane"), std::string("jane@example.test")));
  EXPECT_EQ(get_local_user_identity(repo.get()).value(), (GitUserConfig{"Jane", "jane@example.test"}));
  ASSERT_TRUE(set_local_user_identity(repo.get(), std::string("Jane"), std::nullopt));
  EXPECT_EQ(get_local_user_identity(repo.get()).value(), (GitUserConfig{"Jane", std::nullopt}));
  ASSERT_TRUE(set_local_user_identity(repo.get(), std::string(""), std::nullopt));
  EXPECT_EQ(get_local_user_identity(repo.get()).value(), (GitUserConfig{}));
  EXPECT_THROW(builder.git({"config", "--local", "user.name"}), std::runtime_error);
}

}  // namespace
}  // namespace quaverlin::environment::test
