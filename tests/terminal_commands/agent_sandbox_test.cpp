// The git folders a sandboxed agent gets bound for its worktree: the ones git
// itself uses there, whatever folder the program runs in and whatever links
// lie on the way.

#include "terminal_commands/agent_sandbox.hpp"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/launch.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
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
    ASSERT_TRUE(folders) << folders.error().display();
    EXPECT_EQ(folders->own, c.own) << c.worktree;
    EXPECT_EQ(folders->shared, c.shared) << c.worktree;
  }
}

// The agent writes its worktree and its git folder: a ".git" it rewrote to
// name another folder (the home, to have it bound writable), or a shared
// folder it named through its own git folder, is never bound.
TEST_F(SandboxGitFolders, AGitFolderTheWorktreeDoesNotOwnIsRefused) {
  fs::create_directories(dir / "home" / ".ssh");
  auto other = quaverlin::testing::RepoBuilder::init(dir / "other");
  other.commit_file("x", "x\n", "x");
  other.git({"worktree", "add", "-q", "-b", "o", (dir / "owt").string()});
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"a .git file naming the home", [&] { std::ofstream(dir / "wt" / ".git", std::ios::trunc) << "gitdir: " << (dir / "home").string() << "\n"; }},
      {"a .git file naming another worktree's folder",
       [&] { std::ofstream(dir / "wt" / ".git", std::ios::trunc) << "gitdir: " << (dir / "other" / ".git" / "worktrees" / "owt").string() << "\n"; }},
      {"a .git link to the home", [&] {
         fs::remove(dir / "wt" / ".git");
         fs::create_directory_symlink(dir / "home", dir / "wt" / ".git");
       }},
      {"a commondir naming the home's .ssh",
       [&] { std::ofstream(dir / "repo" / ".git" / "worktrees" / "wt2" / "commondir", std::ios::trunc) << (dir / "home" / ".ssh").string() << "\n"; }},
  };
  for (const auto& [name, rewrite] : cases) {
    rewrite();
    const fs::path worktree = name.starts_with("a commondir") ? dir / "wt2" : dir / "wt";
    const auto folders = sandbox_git_folders(worktree);
    ASSERT_FALSE(folders) << name << ": " << folders->own;
    EXPECT_NE(folders.error().display().find("is not a git folder of this worktree"), std::string::npos) << name;
  }
}

bool has_bind(const std::vector<std::string>& args, std::string_view flag, const fs::path& path) {
  for (std::size_t i = 0; i + 2 < args.size(); ++i) {
    if (args[i] == flag && args[i + 1] == path.string() && args[i + 2] == path.string()) return true;
  }
  return false;
}

// The launch itself binds those folders, where the sandbox would hide them.
TEST_F(SandboxGitFolders, TheSandboxedLaunchBindsThemBack) {
  if (!sandbox::current_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  quaverlin::testing::ScopedEnv env("QUAVERLIN_SANDBOX_BIN", "/bin/true");
  runtime::Runtime runtime(runtime::RuntimeOptions{2, 8, {}});
  app::AppState state(runtime);
  state.publish_data_dir(dir / "data");
  terminal::PtyCommand command;
  command.program = "/bin/sh";
  command.cwd = dir / "wt";
  auto wrapped = wrap_in_sandbox(state, "sandbox-git-folders", "", dir / "wt", command);
  unregister_sandbox_session("sandbox-git-folders");
  ASSERT_TRUE(wrapped) << wrapped.error().display();
  EXPECT_TRUE(has_bind(wrapped->args, "--bind", fs::canonical(dir / "repo" / ".git" / "worktrees" / "wt")));
  EXPECT_TRUE(has_bind(wrapped->args, "--ro-bind-try", fs::canonical(dir / "repo" / ".git")));
}

}  // namespace
}  // namespace quaverlin::terminal_commands
