// Publishing a session over the web remote: its current checkpoint becomes
// the branch's tip on origin; a branch moved outside the system is refused.

#include <chrono>
#include <fstream>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "db/handle.hpp"
#include "db/session_state.hpp"
#include "db/sessions.hpp"
#include "environment/credentials.hpp"
#include "environment/remote_deadline.hpp"
#include "paths/paths.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/publish_session.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_create.hpp"
#include "substrate/session_lock.hpp"
#include "support/lock_waiters.hpp"
#include "substrate/worktree/materialize.hpp"
#include "time/clock.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

TEST(PublishSession, PublishesTheCurrentCheckpointAndRefusesToClobberOutsideCommits) {
  ProjectRemote fx;
  const SourceSession source = make_session(fx);
  std::ofstream(source.worktree / "feature.txt") << "feature\n";
  substrate::checkpoint::CheckpointRequest request{source.worktree, kSessionId, "feature done"};
  // The checkpoint's id is a git commit id, which is why it can be compared with `rev-parse`
  // output further down.
  auto checkpoint = substrate::checkpoint::substrate_create_checkpoint(request);
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();

  // Kept as a string because the same request is sent again after the outside push. It leaves out
  // `allow_clobber`, so neither run asks to overwrite origin's branch.
  const std::string publish = R"({"op":"request","conn":"a","command":"publish_session_branch","params":{"session_id":)" +
                              json_string(kSessionId) + R"(,"target_checkpoint_id":)" + json_string(checkpoint->id) +
                              "}}";
  // The first request names a checkpoint that is not the current one and must fail without
  // spoiling the second, which follows on the same connection. The last step collects the event
  // that the successful publish sends.
  auto results = fx.run(R"({"op":"request","conn":"a","command":"publish_session_branch","params":{"session_id":)" +
                        json_string(kSessionId) + R"(,"target_checkpoint_id":"0000000"}},)" + publish + "," +
                        R"({"op":"await_event","conn":"a","event":"session:published"})")
                     .as_array();
  ASSERT_EQ(results.size(), 4U);
  EXPECT_NE(results[1].find("error")->as_string().find("is not the session's current checkpoint"), std::string::npos);
  EXPECT_EQ(text(results[2]), R"({"id":2,"result":null})");
  EXPECT_EQ(text(*results[3].find("payload")),
            R"({"sessionId":)" + json_string(kSessionId) + R"(,"checkpointId":)" + json_string(checkpoint->id) + "}");
  // Origin's branch holds the checkpoint commit itself, under the same id, and not a rewritten or
  // squashed copy.
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"rev-parse", "refs/heads/feature/x"}), checkpoint->id);

  // Someone pushes to the branch outside the system: publishing again refuses.
  auto outside = testing::RepoBuilder::clone(fx.origin->url("acme/widget.git"), fx.root() / "outside");
  // This checkout relies on the publish above, which put the branch on origin before the clone was
  // made.
  outside.checkout("feature/x");
  outside.commit_file("outside.txt", "x", "outside change");
  outside.git({"push", "--quiet", "origin", "feature/x"});
  auto again = fx.run(publish).as_array();
  ASSERT_NE(again.at(1).find("error"), nullptr) << text(again.at(1));
  // The outside commit must still be the tip, so the error was not merely reported after the
  // branch had been replaced.
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"rev-parse", "refs/heads/feature/x"}), outside.rev("HEAD"));
}


TEST(PublishSession, OfflineIsRefusedAfterTheWorktreeCheckAndChangesNothing) {
  ProjectRemote fx;
  const SourceSession source = make_session(fx);
  substrate::checkpoint::CheckpointRequest request{source.worktree, kSessionId, "work"};
  std::ofstream(source.worktree / "work.txt") << "work\n";
  auto checkpoint = substrate::checkpoint::substrate_create_checkpoint(request);
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();
  // The flag lives in the shared state and stays off for both runs below, so the first one shows
  // that the worktree check comes before the network check.
  fx.state().network_online().store(false);
  const std::string publish = R"({"op":"request","conn":"a","command":"publish_session_branch","params":{"session_id":)" +
                              json_string(kSessionId) + R"(,"target_checkpoint_id":)" + json_string(checkpoint->id) +
                              "}}";
  // A worktree without its ".git" is not a worktree: that is reported first.
  std::filesystem::rename(source.worktree / ".git", source.worktree / "git-aside");
  auto missing = fx.run(publish).as_array();
  // Put back before the second run, which would otherwise stop at the worktree check again and
  // never reach the offline refusal.
  std::filesystem::rename(source.worktree / "git-aside", source.worktree / ".git");
  EXPECT_EQ(missing.at(1).find("error")->as_string(),
            "Not found: Session " + std::string(kSessionId) + " has no substrate worktree on this device");
  auto offline = fx.run(publish).as_array();
  EXPECT_EQ(offline.at(1).find("error")->as_string(),
            "Invalid operation: Cannot publish while offline. Your changes are captured locally and will sync when "
            "connectivity returns.");
  // `for-each-ref` succeeds with empty output when the branch does not exist, whereas `rev-parse`
  // would fail, so it suits checks that nothing was pushed.
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"for-each-ref", "refs/heads/feature/x"}), "");
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  auto row = db::fetch_session_transactional_state(*db->pool, kSessionId);
  ASSERT_TRUE(row);
  // The outer result tells whether the query worked, the inner optional whether there is a row. No
  // row, or a row without an anchor, both mean that nothing was recorded.
  EXPECT_FALSE(row->has_value() && (*row)->publish_anchor_oid);
}

// An origin that accepts the connection and then says nothing ends the
// publish at the silence limit with an error the user can read; nothing is
// recorded as published, the session's push turn is free again, and the
// next publish delivers.
TEST(PublishSession, AStalledOriginFailsThePublishClearlyAndTheNextOneDelivers) {
  using namespace std::chrono_literals;
  ProjectRemote fx;
  const SourceSession source = make_session(fx);
  std::ofstream(source.worktree / "work.txt") << "work\n";
  substrate::checkpoint::CheckpointRequest request{source.worktree, kSessionId, "work"};
  auto checkpoint = substrate::checkpoint::substrate_create_checkpoint(request);
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();
  const auto no_account = environment::account_token(std::nullopt);
  // Without clobbering the publish lists origin's branch first; with it,
  // the push is the first thing origin leaves unanswered.
  for (const bool clobber : {false, true}) {
    SCOPED_TRACE(clobber ? "push stalls" : "listing stalls");
    fx.origin->stall(true);
    const auto started = std::chrono::steady_clock::now();
    // Declared outside the block so that the outcome outlives `limits`, whose short silence must
    // not reach the checks or the final publish.
    Result<void> stalled;
    {
      // The caller's shorter silence holds for the publish's own limits;
      // the total limit only keeps a publish that ignores silence from
      // hanging the test.
      const environment::RemoteDeadline limits(60s, {}, 500ms);
      // A direct call returns the error as a value, so its code can be checked below and not just
      // its text.
      stalled = projects::publish_session_branch(fx.state(), kSessionId, checkpoint->id, clobber, no_account);
    }
    // The bound lies between the 500 ms silence and the 60 s total, so a publish that was ended by
    // the total limit fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // Origin answers again before the first assertion that can leave the test, and before the next
    // publish needs it.
    fx.origin->stall(false);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().code(), error::ErrorCode::git) << stalled.error().display();
    // The message gives the limit in seconds: 500 ms reads as "0.5 s".
    EXPECT_NE(stalled.error().text().find("sent nothing for 0.5 s"), std::string::npos) << stalled.error().text();
    EXPECT_NE(stalled.error().text().find("Nothing was recorded as published"), std::string::npos);
    // A successful publish also leaves a ref in the session's own repository. It must be absent
    // after a stall, or the branch would look published when origin never confirmed it.
    EXPECT_EQ(git_out(source.bare, {"for-each-ref", substrate::published_ref_name(source.sid)}), "");
    auto db = fx.state().db().get();
    ASSERT_TRUE(db);
    auto row = db::fetch_session_transactional_state(*db->pool, kSessionId);
    ASSERT_TRUE(row);
    // Both columns must be unset if the row exists: a stalled push may not leave the anchor or the
    // last published checkpoint behind.
    EXPECT_FALSE(row->has_value() && ((*row)->publish_anchor_oid || (*row)->last_published_checkpoint_id));
  }
  auto published = projects::publish_session_branch(fx.state(), kSessionId, checkpoint->id, false, no_account);
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"rev-parse", "refs/heads/feature/x"}), checkpoint->id);
  // The ref that was empty after each stalled round now names the same commit as origin's branch.
  EXPECT_EQ(git_out(source.bare, {"rev-parse", substrate::published_ref_name(source.sid)}), checkpoint->id);
}

// A stored branch the substrate will not publish to comes back as what the
// user does next, never as an internal error; origin gets nothing.
TEST(PublishSession, ABranchTheSubstrateRefusesIsTheUsersToRename) {
  ProjectRemote fx;
  const SourceSession source = make_session(fx);
  std::ofstream(source.worktree / "work.txt") << "work\n";
  substrate::checkpoint::CheckpointRequest request{source.worktree, kSessionId, "work"};
  auto checkpoint = substrate::checkpoint::substrate_create_checkpoint(request);
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();
  // Each case pairs a stored branch name with the reason expected in the message.
  // "quaverlin/config" is well formed but reserved, while git itself forbids ".." inside a ref
  // name.
  const struct {
    const char* branch;
    const char* why;
  } cases[] = {
      {"quaverlin/config", "the program keeps its own records on it"},
      {"feature..x", "it is not a valid git branch name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    {
      auto db = fx.state().db().get();
      ASSERT_TRUE(db);
      // The name is changed directly in the session's row, which bypasses any check a rename
      // command could make; the publish then meets the bad name itself.
      ASSERT_TRUE(db::execute_write(*db, "UPDATE sessions_v2 SET branch_name = ? WHERE id = ?",
                                    {std::string(c.branch), std::string(kSessionId)}));
    }
    // Clobbering is allowed here, so the refusal cannot come from the check for outside commits:
    // the branch name alone stops it.
    auto refused = projects::publish_session_branch(fx.state(), kSessionId, checkpoint->id, true,
                                                    environment::account_token(std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), std::string("Invalid operation: Cannot publish to the branch '") + c.branch +
                                             "': " + c.why + ". Rename the session's branch, then publish again.");
  }
  // Lists all of origin's branches and not just the two refused names, so a push under some other
  // name would show up as well.
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"for-each-ref", "--format=%(refname)", "refs/heads/"}),
            "refs/heads/main");
}

// Only the checkpoint the user picked goes out: a line that moved on while
// the publish waited for the session's lock (a checkpoint being saved, a
// restore) fails the publish, and origin gets nothing.
TEST(PublishSession, ALineThatMovedWhileThePublishWaitedForTheLockIsNotPublished) {
  using namespace std::chrono_literals;
  ProjectRemote fx;
  const SourceSession source = make_session(fx);
  substrate::checkpoint::CheckpointRequest request{source.worktree, kSessionId, "work"};
  std::ofstream(source.worktree / "one.txt") << "one\n";
  auto picked = substrate::checkpoint::substrate_create_checkpoint(request);
  ASSERT_TRUE(picked) << picked.error().display();
  std::ofstream(source.worktree / "two.txt") << "two\n";
  auto later = substrate::checkpoint::substrate_create_checkpoint(request);
  ASSERT_TRUE(later) << later.error().display();
  // The full name of the ref that the worktree's HEAD points to. `run_git` keeps the trailing
  // newline, which has to go before the text can serve as a ref name for `update-ref`.
  std::string line = testing::run_git(source.worktree, {"symbolic-ref", "HEAD"});
  line.pop_back();
  // Both checkpoints now exist, but the line is set back to the first. `picked` is thus the
  // current checkpoint when the publish starts, and `later` is ready to take its place.
  git_out(source.bare, {"update-ref", line, picked->id});
  const auto no_account = environment::account_token(std::nullopt);

  // Declared first: its thread ends only once the lock is let go.
  std::future<Result<void>> publishing;
  auto lock = substrate::SessionWriteLock::acquire(source.bare, source.sid);
  ASSERT_TRUE(lock) << lock.error().display();
  // The optional lets `reset()` free the lock at a chosen moment. If an assertion leaves the test
  // early, `held` is destroyed before `publishing`, whose destructor waits for the thread; the
  // opposite order would hang.
  std::optional<substrate::SessionWriteLock> held(std::move(*lock));
  publishing = std::async(std::launch::async, [&] {
    return projects::publish_session_branch(fx.state(), kSessionId, picked->id, false, no_account);
  });
  // Waits until the publish is seen waiting on the session's lock file. The callback polls without
  // blocking, so a publish that ended early fails the test instead of leaving it to wait.
  ASSERT_TRUE(quaverlin::testing::wait_for_lock_waiter(source.bare / "quaverlin-locks" / (source.sid + ".lock"),
                                                       [&] { return publishing.wait_for(0s) == std::future_status::ready; }))
      << "the publish ended without waiting for the session's lock";
  // The line moves only once the publish is known to be waiting. A look at the current checkpoint
  // taken before the lock would have seen `picked`, so only one made under the lock can notice the
  // change.
  git_out(source.bare, {"update-ref", line, later->id});
  // Must come before `get()`, since the publish cannot finish while this thread holds the lock.
  held.reset();
  auto refused = publishing.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Invalid operation: The session's latest checkpoint changed while publishing: publish again.");
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"for-each-ref", "refs/heads/feature/x"}), "");
  EXPECT_EQ(git_out(source.bare, {"for-each-ref", substrate::published_ref_name(source.sid)}), "");

  // The refusal leaves nothing that blocks a retry: `later` is the current checkpoint now, so
  // naming it succeeds.
  auto published = projects::publish_session_branch(fx.state(), kSessionId, later->id, false, no_account);
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_EQ(git_out(fx.origin_repo("widget"), {"rev-parse", "refs/heads/feature/x"}), later->id);
}

TEST(PublishSession, RecordsThePublishAndKeepsTheStoredCurrentCheckpoint) {
  ProjectRemote fx;
  const SourceSession source = make_session(fx);
  std::ofstream(source.worktree / "work.txt") << "work\n";
  substrate::checkpoint::CheckpointRequest request{source.worktree, kSessionId, "work"};
  auto checkpoint = substrate::checkpoint::substrate_create_checkpoint(request);
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();
  {
    auto db = fx.state().db().get();
    ASSERT_TRUE(db);
    // This value is no commit at all, yet the publish below succeeds. Whether the target is
    // current is therefore not judged by this column.
    ASSERT_TRUE(db::write_session_current_checkpoint(*db, kSessionId, std::string("an-earlier-checkpoint")));
  }
  // An explicit null for `allow_clobber` is accepted, just like leaving the parameter out.
  auto results = fx.run(R"({"op":"request","conn":"a","command":"publish_session_branch","params":{"session_id":)" +
                        json_string(kSessionId) + R"(,"target_checkpoint_id":)" + json_string(checkpoint->id) +
                        R"(,"allow_clobber":null}})")
                     .as_array();
  ASSERT_EQ(text(results.at(1)), R"({"id":1,"result":null})");
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  auto row = db::fetch_session_transactional_state(*db->pool, kSessionId);
  // Here the row itself must exist, unlike in the offline test, where a missing row is also a good
  // outcome.
  ASSERT_TRUE(row && *row);
  // An empty optional never equals a string, so a column that was left unset fails these
  // comparisons.
  EXPECT_EQ((*row)->publish_anchor_oid, checkpoint->id);
  EXPECT_EQ((*row)->last_seen_remote_oid, checkpoint->id);
  EXPECT_EQ((*row)->rewrite_state, "clean");
  EXPECT_EQ((*row)->last_published_checkpoint_id, checkpoint->id);
  // Publishing writes its own columns and leaves this one as it was, even though it differs from
  // the published checkpoint.
  EXPECT_EQ((*row)->current_checkpoint_id, "an-earlier-checkpoint");
}

}  // namespace
}  // namespace quaverlin::project_commands
