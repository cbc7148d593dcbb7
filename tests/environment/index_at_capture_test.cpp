// A checkpoint leaves the user's index behind HEAD; what the user stages
// after it (git add, git rm in the terminal) reads as staged against the
// record of the index the checkpoint's capture saw, and is what the Git
// pane's commit records, on top of HEAD.
#include "environment/index_at_capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "environment/commands/git_commands.hpp"
#include "environment/head_index.hpp"
#include "environment/repository.hpp"
#include "environment/staged_since_capture.hpp"
#include "environment/status.hpp"
#include "files/file_stamp.hpp"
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
  testing::RepoBuilder checkpointed(bool recorded, const std::string& name = "repo") {
    auto builder = make_repo(name);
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

// The answer a status read keeps for the next one holds only while the
// user's index stays as it was: an index rewritten at the same size within
// the same second shows, whether renamed into place (as git writes it) or
// written over where it stands with its mtime set back.
TEST_F(IndexAtCaptureTest, AKeptAnswerGivesWayToTheIndexRewrittenAtTheSameSize) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "written over in place" : "renamed into place");
    auto builder = checkpointed(true, in_place ? "in-place" : "renamed");
    builder.write("a.txt", "two\n");
    builder.git({"add", "a.txt"});
    const fs::path index = builder.path() / ".git/index";
    {
      // Kept, as for a read that began more than a second after the index
      // was written.
      auto repo = open(builder);
      const auto later = std::chrono::system_clock::now() + std::chrono::milliseconds(1100);
      EXPECT_THAT(staged_since_capture_marks(repo.get(), later),
                  ::testing::ElementsAre(::testing::Pair("a.txt", GIT_STATUS_INDEX_MODIFIED)));
    }
    const files::FileStamp kept = files::stamp_of(index);
    // a.txt staged back as HEAD has it: nothing is staged.
    builder.write("a.txt", "one\n");
    if (in_place) {
      const fs::path next = dir("next-index");
      fs::copy_file(index, next);
      {
        quaverlin::testing::ScopedEnv other_index;
        other_index.set("GIT_INDEX_FILE", next.string());
        builder.git({"add", "a.txt"});
      }
      // The write lands on a later tick of the file clock than the kept
      // read, as every write after a settled read does.
      const fs::path probe = dir("probe");
      while (files::stamp_of(probe).ctime_ns <= kept.ctime_ns) std::ofstream(probe, std::ios::trunc) << "tick";
      std::ofstream(index, std::ios::binary | std::ios::trunc) << read_text(next);
      const struct timespec times[2] = {{0, UTIME_OMIT},
                                        {static_cast<time_t>(kept.mtime_ns / 1'000'000'000),
                                         static_cast<long>(kept.mtime_ns % 1'000'000'000)}};
      ASSERT_EQ(::utimensat(AT_FDCWD, index.c_str(), times, 0), 0);
    } else {
      builder.git({"add", "a.txt"});
    }
    const files::FileStamp now = files::stamp_of(index);
    ASSERT_EQ(now.size, kept.size);
    if (in_place) {
      ASSERT_EQ(now.inode, kept.inode);
      ASSERT_EQ(now.mtime_ns, kept.mtime_ns);
    }
    expect_status(builder, "");
  }
}

}  // namespace
}  // namespace quaverlin::environment::test
