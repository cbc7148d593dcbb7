// Keeping ".zorv/logs/" out of a repository's status: the line is added once,
// after what the file holds, and where git reads it for linked worktrees.

#include <gtest/gtest.h>

#include <fstream>

#include "files/read_file.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/logs_exclude.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::project_commands {
namespace {

// A file stream opens no file in a folder that does not exist, so the parents are made first.
// Binary mode keeps the "\r\n" of a case as it stands.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const std::filesystem::path& path) { return files::read_file(path).value(); }

TEST(LogsExclude, AddsTheLineOnceAfterWhatTheFileHolds) {
  testing::TempDir root;
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string after;
  };
  // Without its final newline "target/" would run together with the entry as "target/.zorv/logs/",
  // so a newline is expected between them. An entry with blanks or "\r" around it counts as
  // present and leaves the file byte for byte as it was, while ".zorv/logs/old" does not count.
  const std::vector<Case> cases{
      {"no file", std::nullopt, ".zorv/logs/\n"},
      {"no final newline", "target/", "target/\n.zorv/logs/\n"},
      {"final newline", "target/\n", "target/\n.zorv/logs/\n"},
      {"already there with blanks", "target/\n  .zorv/logs/ \r\nbuild/\n", "target/\n  .zorv/logs/ \r\nbuild/\n"},
      {"a longer name is another entry", ".zorv/logs/old\n", ".zorv/logs/old\n.zorv/logs/\n"},
  };
  for (const auto& c : cases) {
    auto repo = testing::RepoBuilder::init(root / c.name);
    const auto exclude = repo.path() / ".git" / "info" / "exclude";
    // Git may have put its own template here at init. Removing it leaves each case with exactly
    // its own text, or with no file.
    std::filesystem::remove(exclude);
    if (c.before) write(exclude, *c.before);
    projects::ensure_zorv_logs_excluded(repo.path());
    // The second call must find the first one's line; a blind append would leave the entry twice.
    projects::ensure_zorv_logs_excluded(repo.path());
    EXPECT_EQ(read(exclude), c.after) << c.name;
  }
}

TEST(LogsExclude, ALinkedWorktreeWritesWhereGitReadsIt) {
  testing::TempDir root;
  auto bare = testing::RepoBuilder::init_bare(root / "project");
  // A new bare repository has no commit, and the worktree below needs an existing "main" to check
  // out, so the seed pushes one.
  auto seed = testing::RepoBuilder::init(root / "seed");
  seed.commit_file("README.md", "hi\n", "first");
  seed.git({"push", "--quiet", "--", bare.path().string(), "main"});
  testing::run_git(root.path(), {"--git-dir", bare.path().string(), "worktree", "add", "--quiet", "--",
                                 (root / "w").string(), "main"});
  // In a linked worktree ".git" is a file, and git reads info/exclude from the shared repository,
  // here the bare one. That is where the line must appear.
  std::filesystem::remove(bare.path() / "info" / "exclude");
  projects::ensure_zorv_logs_excluded(root / "w");
  EXPECT_EQ(read(bare.path() / "info" / "exclude"), ".zorv/logs/\n");
  write(root / "w" / ".zorv" / "logs" / "env.log", "output\n");
  // An exclude line in the wrong place would let git list the new log as untracked, so empty
  // output shows that git itself honours it.
  EXPECT_EQ(testing::run_git(root / "w", {"status", "--porcelain"}), "") << "the log folder is not a change";
}

TEST(LogsExclude, NeverWritesThroughALink) {
  testing::TempDir root;
  auto repo = testing::RepoBuilder::init(root / "repo");
  write(root / "elsewhere.txt", "keep\n");
  const auto exclude = repo.path() / ".git" / "info" / "exclude";
  std::filesystem::remove(exclude);
  // Opening this path for appending would follow the link and change elsewhere.txt. Only that
  // target is checked, not what becomes of the link.
  std::filesystem::create_symlink(root / "elsewhere.txt", exclude);
  projects::ensure_zorv_logs_excluded(repo.path());
  EXPECT_EQ(read(root / "elsewhere.txt"), "keep\n");
}

}  // namespace
}  // namespace quaverlin::project_commands
