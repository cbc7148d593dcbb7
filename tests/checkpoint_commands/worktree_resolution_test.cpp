// Reaching a session's worktree: a worktree whose HEAD left the session's
// line is put back on it, a missing one is built once however many callers
// ask at the same time, a review-only worktree is refused and never rebuilt
// onto a session line, and a session whose refs are not here says so.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "session_workspace/session_worktree.hpp"
#include "support/repo_builder.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

namespace fs = std::filesystem;
using project_commands::git_out;
using project_commands::text;
using web_remote::json_string;


// git symbolic-ref prints the full name of the ref HEAD points at, with a newline that is cut off
// here so results compare equal to plain ref names.
std::string head_target(const fs::path& worktree) {
  auto out = testing::run_git(worktree, {"symbolic-ref", "-q", "HEAD"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(WorktreeResolution, ADetachedHeadIsPutBackOnTheSessionLine) {
  CheckpointRemote fx;
  const std::string line = head_target(fx.worktree);
  // This guards the comparison at the end of the test: were HEAD already detached here, an empty
  // name could match an empty name and prove nothing.
  ASSERT_TRUE(line.starts_with("refs/quaverlin/sessions/" + fx.sid + "/lines/")) << line;
  testing::run_git(fx.worktree, {"checkout", "-q", "--detach"});

  // No repair is asked for by name. An ordinary listing request has to resolve the worktree first,
  // and that step reattaches HEAD.
  auto listed = fx.steps({CheckpointRemote::request("list_workspace_files")});
  ASSERT_EQ(listed[0].find("error"), nullptr) << text(listed[0]);
  EXPECT_EQ(head_target(fx.worktree), line);
  EXPECT_EQ(fx.fsck_problems(), std::vector<std::string>{});
}

TEST(WorktreeResolution, ConcurrentCallersBuildAMissingWorktreeOnce) {
  CheckpointRemote fx;
  // Removal through git drops both the folder and its registration, so the callers start from a
  // worktree that is absent rather than damaged.
  testing::run_git(fx.bare, {"worktree", "remove", "--force", fx.worktree.string()});
  ASSERT_FALSE(fs::exists(fx.worktree));

  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<Result<fs::path>>> callers;
  for (int i = 0; i < 4; ++i) {
    // std::launch::async gives each caller its own thread. A deferred task would run only inside
    // get(), one after another, and the calls would never overlap. Each lambda copies the shared
    // future, so a single set_value releases all four.
    callers.push_back(std::async(std::launch::async, [&fx, start] {
      start.wait();
      return session_workspace::require_session_worktree(fx.state(), kSessionId);
    }));
  }
  go.set_value();
  for (auto& caller : callers) {
    auto path = caller.get();
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, fx.worktree);
  }
  EXPECT_TRUE(fs::is_regular_file(fx.worktree / "README.md"));
  // One registration, and nothing set aside as stale beside it.
  const std::string worktrees = git_out(fx.bare, {"worktree", "list", "--porcelain"});
  std::size_t count = 0;
  // The path is counted wherever it occurs, so a second entry whose path merely begins with it,
  // such as one with a suffix, also raises the count above 1.
  for (std::size_t at = worktrees.find(fx.worktree.string()); at != std::string::npos;
       at = worktrees.find(fx.worktree.string(), at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1U) << worktrees;
  for (const auto& entry : fs::directory_iterator(fx.worktree.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".stale-"), std::string::npos) << entry.path();
  }
}

TEST(WorktreeResolution, AReviewOnlyWorktreeIsRefusedAndNeverRebuiltOntoASessionLine) {
  CheckpointRemote fx;
  const std::string review = "refs/quaverlin/reviews/" + fx.sid + "/at";
  // symbolic-ref rewrites HEAD alone and leaves index and files as they were, so the ref name is
  // what marks this worktree as review-only.
  testing::run_git(fx.worktree, {"symbolic-ref", "HEAD", review});

  auto replies = fx.steps({CheckpointRemote::request("list_workspace_files"),
                           CheckpointRemote::request("restore_session_to_base"),
                           CheckpointRemote::request("ensure_session_worktree")});
  const std::string refused =
      "Invalid operation: This is a review-only pull request session. Checkpoints are not available until the work "
      "is opened as a full session.";
  EXPECT_EQ(error_of(replies[0]), refused);
  EXPECT_EQ(error_of(replies[1]), refused);
  // Ensuring a worktree answers with a null result where the two commands before it answer with an
  // error.
  EXPECT_EQ(text(*replies[2].find("result")), "null") << text(replies[2]);
  EXPECT_EQ(head_target(fx.worktree), review);
}

TEST(WorktreeResolution, ASessionWhoseRefsAreNotOnThisDeviceSaysSo) {
  CheckpointRemote fx;
  auto sessions = fx.state().sessions();
  auto record = sessions->get_session_state(kSessionId);
  ASSERT_TRUE(record);
  // Storing the copied record under a new id gives a session that has a record but no refs in the
  // repository.
  record->id = "6a0c5f1e-2b3d-4e8f-9a7b-1c2d3e4f5a6b";
  sessions->put_session(*record);

  // The requests are spelled out because they must carry the new id; json_string supplies its
  // quotes.
  auto replies = fx.steps({R"({"op":"request","conn":"a","command":"list_workspace_files","params":{"session_id":)" +
                               json_string(record->id) + "}}",
                           R"({"op":"request","conn":"a","command":"ensure_session_worktree","params":{"session_id":)" +
                               json_string(record->id) + "}}"});
  EXPECT_EQ(error_of(replies[0]), "Not found: Session " + record->id + " has no substrate refs on this device");
  EXPECT_EQ(text(*replies[1].find("result")), "null") << text(replies[1]);
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
