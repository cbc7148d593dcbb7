// The git folders a sandboxed agent gets bound for its worktree: the ones git
// itself uses there, whatever folder the program runs in and whatever links
// lie on the way.

#include "terminal_commands/agent_sandbox.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/repo_builder.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;

class SandboxGitFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = quaverlin::testing::RepoBuilder::init(dir / "repo");
    repo.commit_file("README.md", "hello\n", "Initial import");
    fs::create_directory_symlink(dir / "repo", dir / "link");
    for (const char* name : {"wt", "wt2"}) {
      repo.git({"worktree", "add", "-q", "-b", name, (dir / name).string()});
      // The worktree reaches its repository through a link, as a repository
      // moved or opened through a linked folder leaves it.
      std::ofstream(dir / "repo" / ".git" / "worktrees" / name / "commondir", std::ios::trunc)
          << (dir / "link" / ".git").string() << "\n";
    }
    // This one names its git folder by a path relative to its own top.
    std::ofstream(dir / "wt" / ".git", std::ios::trunc) << "gitdir: ../link/.git/worktrees/wt\n";
  }
  static fs::path git_folder(const fs::path& worktree, const char* which) {
    std::string named = quaverlin::testing::run_git(worktree, {"rev-parse", "--path-format=absolute", which});
    while (!named.empty() && named.back() == '\n') named.pop_back();
    return fs::canonical(named);
  }

  quaverlin::testing::TempDir dir;
};

TEST_F(SandboxGitFolders, ALinkedWorktreeGetsTheFoldersGitUsesResolved) {
  const fs::path own = fs::canonical(dir / "repo" / ".git" / "worktrees" / "wt");
  const fs::path shared = fs::canonical(dir / "repo" / ".git");
  // git itself finds these folders for the worktree as it was rewritten.
  EXPECT_EQ(git_folder(dir / "wt", "--git-dir"), own);
  EXPECT_EQ(git_folder(dir / "wt", "--git-common-dir"), shared);

  struct Case {
    fs::path worktree;
    fs::path own;
    std::optional<fs::path> shared;
  };
  const std::vector<Case> cases = {
      {dir / "wt", own, shared},
      {dir / "wt2", fs::canonical(dir / "repo" / ".git" / "worktrees" / "wt2"), shared},
      {dir / "repo", shared, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto folders = sandbox_git_folders(c.worktree);
    EXPECT_EQ(folders.own, c.own) << c.worktree;
    EXPECT_EQ(folders.shared, c.shared) << c.worktree;
  }
}

}  // namespace
}  // namespace quaverlin::terminal_commands
