/*
 * Runs the conversion of a checked-out repository to a bare one on real folders, then the reading
 * and writing of a repository's own user name and email. The conversion tests compare the folder
 * before and after: the contents of .git move up to the top, committed files go, ignored files
 * stay, and a refusal leaves the folder as it was. The identity tests change one configuration
 * step by step, so each expectation there builds on the write before it.
 */
#include "environment/bare_repository.hpp"

#include <gmock/gmock.h>

#include "environment/user_identity.hpp"
#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

using BareTest = GitTest;

// The note is no file git knows, so finding it at the top shows that .git moves as a whole and not
// by a list of names. The committed file "hooks" has to go before the repository's hooks folder
// can take its place. The head is read beforehand to show that the history came along.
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

// An untracked file and an edit to a committed one each block the conversion, since removing the
// work tree would lose them. The refusal comes before anything is touched: the note and .git are
// still there.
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

// Ignored files (a .env with secrets, local settings) exist nowhere else:
// conversion removes the committed files and keeps those where they are.
TEST_F(BareTest, KeepsIgnoredFilesAndRefusesWhenTheRepositoryWouldOverwriteThem) {
  auto builder = make_repo();
  builder.write(".gitignore", ".env\n*.local\nbuild/\n").write("src/main.c", "int main;\n");
  builder.commit("Sources");
  builder.write(".env", "TOKEN=secret\n").write("src/settings.local", "mine\n").write("build/out.o", "o");
  // Git does not record folders by themselves, so an empty one neither counts as a change nor is
  // kept.
  builder.write("empty-folder/.keep-nothing", "").remove("empty-folder/.keep-nothing");
  ASSERT_TRUE(convert_to_bare_repository(builder.path()));
  EXPECT_EQ(read_text(builder.path() / ".env"), "TOKEN=secret\n");
  // Removal goes file by file: src/main.c is committed and goes, while its folder stays for the
  // ignored file beside it.
  EXPECT_EQ(read_text(builder.path() / "src/settings.local"), "mine\n");
  EXPECT_EQ(read_text(builder.path() / "build/out.o"), "o");
  EXPECT_FALSE(fs::exists(builder.path() / "src/main.c"));
  EXPECT_FALSE(fs::exists(builder.path() / "README.md"));
  EXPECT_FALSE(fs::exists(builder.path() / ".gitignore"));
  EXPECT_FALSE(fs::exists(builder.path() / "empty-folder"));
  EXPECT_TRUE(git_repository_is_bare(open(builder).get()));

  // An ignored "logs" folder would meet the repository's own logs folder.
  auto other = make_repo("other");
  other.commit_file(".gitignore", "logs/\n", "Ignore logs");
  other.write("logs/today.log", "precious\n");
  // The message names the top-level entry that collides, "logs", not the file inside it. The
  // collision is found before the first removal, so README.md and .git survive.
  EXPECT_EQ(error_text(convert_to_bare_repository(other.path())),
            "Cannot convert " + other.path().string() +
                " to a bare repository: ignored files would be overwritten by the repository's own: logs");
  EXPECT_EQ(read_text(other.path() / "logs/today.log"), "precious\n");
  EXPECT_TRUE(fs::is_directory(other.path() / ".git"));
  EXPECT_TRUE(fs::exists(other.path() / "README.md"));
}

// In a linked work tree .git is a small file that points to the main repository, not a folder.
// There is nothing to convert there or in a plain folder, and that counts as success, not as an
// error.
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
  // The global file does set a name, so an empty result shows that the read does not fall through
  // to it.
  EXPECT_EQ(get_local_user_identity(repo.get()).value(), (GitUserConfig{}));

  ASSERT_TRUE(set_local_user_identity(repo.get(), std::string("Jane"), std::string("jane@example.test")));
  EXPECT_EQ(get_local_user_identity(repo.get()).value(), (GitUserConfig{"Jane", "jane@example.test"}));
  // A missing value removes the entry: the email written just before is gone, not left as it was.
  ASSERT_TRUE(set_local_user_identity(repo.get(), std::string("Jane"), std::nullopt));
  EXPECT_EQ(get_local_user_identity(repo.get()).value(), (GitUserConfig{"Jane", std::nullopt}));
  // An empty name is treated like a missing one.
  ASSERT_TRUE(set_local_user_identity(repo.get(), std::string(""), std::nullopt));
  EXPECT_EQ(get_local_user_identity(repo.get()).value(), (GitUserConfig{}));
  // git config fails for a key that is not set, and the helper throws on that. A name stored as an
  // empty string would let the command succeed, so this tells a removed key from an empty one.
  EXPECT_THROW(builder.git({"config", "--local", "user.name"}), std::runtime_error);
}

}  // namespace
}  // namespace quaverlin::environment::test
