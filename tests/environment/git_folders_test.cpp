// The git folder and the shared folder of a work tree are the ones git
// itself finds, resolved: a plain repository, a linked worktree whose
// ".git" file names its git folder by an absolute or a relative path, a
// work tree reached through a link, and pointer files that name nothing.

#include "environment/git_folders.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "git_test.hpp"

namespace quaverlin::environment::test {
namespace {

namespace fs = std::filesystem;

std::string trimmed_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::trunc) << text; }

class GitFolders : public GitTest {};

TEST_F(GitFolders, AreTheOnesGitFinds) {
  auto repo = make_repo();
  repo.git({"worktree", "add", "-q", "-b", "linked", dir("linked").string()});
  // The same worktree, its ".git" file naming its git folder from the top
  // of the work tree, as `git worktree add --relative-paths` writes it.
  repo.git({"worktree", "add", "-q", "-b", "relative", dir("relative").string()});
  const fs::path relative_git_dir = trimmed_line(testing::run_git(dir("relative"), {"rev-parse", "--absolute-git-dir"}));
  write(dir("relative") / ".git", "gitdir: " + fs::relative(relative_git_dir, dir("relative")).string() + "\n");
  fs::create_directory_symlink(dir("linked"), dir("through-link"));
  for (const char* name : {"repo", "linked", "relative", "through-link"}) {
    SCOPED_TRACE(name);
    const fs::path top = dir(name);
    const fs::path git_dir = trimmed_line(testing::run_git(top, {"rev-parse", "--absolute-git-dir"}));
    const fs::path common =
        fs::canonical(top / trimmed_line(testing::run_git(top, {"rev-parse", "--git-common-dir"})));
    const auto found = work_tree_git_dir(top);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, fs::canonical(git_dir));
    const auto shared = git_common_dir(*found);
    ASSERT_TRUE(shared);
    EXPECT_EQ(*shared, common);
  }
}

TEST_F(GitFolders, PointerFilesThatNameNothingGiveNone) {
  fs::create_directories(dir("top"));
  fs::create_directories(dir("gitdir"));
  const std::vector<std::pair<const char*, std::function<void()>>> cases{
      {"no .git at all", [] {}},
      {"a .git file without a gitdir line", [&] { write(dir("top") / ".git", "not a pointer\n"); }},
      {"a .git file naming a missing folder", [&] { write(dir("top") / ".git", "gitdir: ../nowhere\n"); }},
      {"an empty gitdir line", [&] { write(dir("top") / ".git", "gitdir: \n"); }},
  };
  for (const auto& [name, arrange] : cases) {
    SCOPED_TRACE(name);
    fs::remove(dir("top") / ".git");
    arrange();
    EXPECT_FALSE(work_tree_git_dir(dir("top")));
  }
  EXPECT_EQ(git_common_dir(dir("gitdir")), fs::canonical(dir("gitdir"))) << "without commondir it is its own";
  write(dir("gitdir") / "commondir", "../missing\n");
  EXPECT_FALSE(git_common_dir(dir("gitdir")));
}

}  // namespace
}  // namespace quaverlin::environment::test
