// A checkpoint leaves the user's index behind HEAD; what the user stages
// after it (git add, git rm in the terminal) reads as staged against the
// record of the index the checkpoint's capture saw, and is what the Git
// pane's commit records, on top of HEAD.
#include "environment/index_at_capture.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <string>

#include "environment/commands/git_commands.hpp"
#include "environment/head_index.hpp"
#include "environment/repository.hpp"
#include "environment/status.hpp"
#include "git_test.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::environment::test {
namespace {

namespace fs = std::filesystem;
namespace cmd = environment::commands;

class IndexAtCaptureTest : public GitTest {
 protected:
  // A work tree a checkpoint moved past the user's index: HEAD (the
  // checkpoint) changes b.txt, the user's index still holds the commit
  // before it, and the capture index holds HEAD's tree. With `recorded` the
  // capture's record names the user's index as the capture read it.
  testing::RepoBuilder checkpointed(bool recorded) {
    auto builder = make_repo();
    builder.write("a.txt", "one\n").write("b.txt", "one\n");
    builder.commit("files");
    builder.write("b.txt", "the agent's\n");
    builder.commit("Checkpoint");
    auto repo = open(builder);
    fs::copy_file(builder.path() / ".git/index", capture_index_path(repo.get()));
    builder.git({"read-tree", "HEAD~1"});
    if (recorded) {
      auto user = open_index(repo.get()).value();
      EXPECT_EQ(git_index_read(user.get(), 1), 0);
      const auto tree = user_index_tree(repo.get(), user.get());
      EXPECT_EQ(tree ? oid_hex(*tree) : "", builder.rev("HEAD~1^{tree}"));
      record_index_at_capture(repo.get(), tree);
    }
    return builder;
  }

  // The status as lines "<path> <status>", " staged" after a staged one.
  static std::string status(const testing::RepoBuilder& builder) {
    auto repo = open(builder);
    const auto listed = get_repo_status(repo.get(), std::nullopt).value();
    std::string out;
    for (const auto& file : listed.files) {
      out += file.path + " " + file.status + (file.staged ? " staged\n" : "\n");
    }
    return out;
  }

  // With git, then with the library's walk alone.
  void expect_status(const testing::RepoBuilder& builder, const std::string& expected) {
    for (bool with_git : {true, false}) {
      SCOPED_TRACE(with_git ? "git's status" : "the library's status");
      quaverlin::testing::ScopedEnv no_git;
      if (!with_git) no_git.set("PATH", dir("empty-path").string());
      EXPECT_EQ(status(builder), expected);
    }
  }
};

TEST_F(IndexAtCaptureTest, WhatTheUserStagedSinceTheCheckpointIsListedAsStagedAndCommittedOnHead) {
  auto builder = checkpointed(true);
  // The index behind HEAD stages nothing: b.txt is the checkpoint's.
  expect_status(builder, "");

  builder.write("a.txt", "two\n");
  builder.git({"add", "a.txt"});
  builder.write("a.txt", "three, not staged\n");
  builder.write("d.txt", "new\n");
  builder.git({"add", "d.txt"});
  builder.git({"rm", "-q", "--cached", "README.md"});
  builder.write("c.txt", "untracked\n");
  expect_status(builder,
                "README.md deleted staged\n"
                "a.txt modified staged\n"
                "c.txt untracked\n"
                "d.txt added staged\n");

  const std::string checkpoint = builder.rev("HEAD");
  const std::string commit = cmd::git_commit(builder.path().string(), "Staged", std::nullopt).value();
  EXPECT_EQ(builder.rev("HEAD"), commit);
  EXPECT_EQ(builder.rev("HEAD~1"), checkpoint);
  // The staged bytes on HEAD's tree: the checkpoint's b.txt stays, nothing
  // unstaged comes along.
  EXPECT_EQ(builder.git({"ls-tree", "-r", "--name-only", commit}), "a.txt\nb.txt\nd.txt\n");
  EXPECT_EQ(builder.git({"show", commit + ":a.txt"}), "two\n");
  EXPECT_EQ(builder.git({"show", commit + ":b.txt"}), "the agent's\n");
  // The user's index keeps its entries, and what was committed reads as
  // committed.
  EXPECT_EQ(builder.git({"show", ":a.txt"}), "two\n");
  EXPECT_EQ(builder.git({"show", ":b.txt"}), "one\n");
  expect_status(builder, "README.md untracked\na.txt modified\nc.txt untracked\n");
}

// A worktree captured before the record was kept stages nothing, as before:
// the commit records HEAD's tree.
TEST_F(IndexAtCaptureTest, AWorktreeWithoutTheRecordStagesNothing) {
  auto builder = checkpointed(false);
  builder.write("a.txt", "two\n");
  builder.git({"add", "a.txt"});
  expect_status(builder, "a.txt modified\n");
  const std::string commit = cmd::git_commit(builder.path().string(), "Nothing", std::nullopt).value();
  EXPECT_EQ(builder.rev(commit + "^{tree}"), builder.rev(commit + "~1^{tree}"));
  EXPECT_EQ(builder.git({"show", ":a.txt"}), "two\n");
}

}  // namespace
}  // namespace quaverlin::environment::test
