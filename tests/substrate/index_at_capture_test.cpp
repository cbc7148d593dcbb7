// A checkpoint's capture records the user's index as it read it: what the
// user stages after the checkpoint reads as staged, and is what the Git
// pane's commit takes, until a checkpoint takes it in turn. A WIP capture,
// which moves nothing, leaves it staged.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "environment/commands/git_commands.hpp"
#include "environment/repository.hpp"
#include "environment/status.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/worktree/restore.hpp"
#include "substrate/worktree/wip.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kSessionId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

TEST(IndexAtCapture, WhatTheUserStagesAfterACheckpointIsStagedUntilACheckpointTakesIt) {
  SubstrateProject project;
  const std::string sid = project.create_session(std::string(kSessionId));
  const fs::path wt = project.worktree(sid);
  std::string last_saved;
  const auto save = [&](const std::string& title) {
    checkpoint::CheckpointRequest request;
    request.worktree = wt;
    request.session_id = std::string(kSessionId);
    request.title = title;
    auto saved = checkpoint::substrate_create_checkpoint(request);
    ASSERT_TRUE(saved) << saved.error().display();
    last_saved = saved->id;
  };
  const auto staged = [&] {
    auto repo = environment::open_repository(wt).value();
    const auto status = environment::get_repo_status(repo.get(), std::nullopt).value();
    std::vector<std::string> paths;
    for (const auto& file : status.files) {
      if (file.staged) paths.push_back(file.path);
    }
    return paths;
  };

  // The agent's work, checkpointed: the user's index stays behind it.
  write_file(wt / "agent.txt", "agent\n");
  save("Agent");
  const std::string first = last_saved;
  EXPECT_THAT(staged(), IsEmpty());
  write_file(wt / "user.txt", "user\n");
  run_git(wt, {"add", "user.txt"});
  EXPECT_THAT(staged(), ElementsAre("user.txt"));
  write_file(wt / "draft.txt", "draft\n");
  ASSERT_TRUE(worktree::capture_session_wip(project.home, sid, std::nullopt, std::nullopt).value());
  EXPECT_THAT(staged(), ElementsAre("user.txt"));

  // The next checkpoint holds user.txt as it is on disk.
  save("Agent again");
  EXPECT_THAT(staged(), IsEmpty());
  write_file(wt / "user.txt", "user, staged\n");
  run_git(wt, {"add", "user.txt"});
  write_file(wt / "user.txt", "user, staged, and more\n");
  EXPECT_THAT(staged(), ElementsAre("user.txt"));
  const std::string commit = environment::commands::git_commit(wt.string(), "The user's", std::nullopt).value();
  EXPECT_EQ(run_git(wt, {"diff-tree", "--no-commit-id", "--name-only", "-r", commit}), "user.txt\n");
  EXPECT_EQ(run_git(wt, {"show", commit + ":user.txt"}), "user, staged\n");
  EXPECT_THAT(staged(), IsEmpty());

  // A restore gives back the index the checkpoint kept: nothing reads as
  // staged against an older record, though the user staged since.
  write_file(wt / "later.txt", "later\n");
  run_git(wt, {"add", "later.txt"});
  EXPECT_THAT(staged(), ElementsAre("later.txt"));
  ASSERT_TRUE(worktree::restore_worktree_to_checkpoint(project.bare, project.home, sid, first));
  EXPECT_THAT(staged(), IsEmpty());
}

}  // namespace
}  // namespace quaverlin::substrate::testing
