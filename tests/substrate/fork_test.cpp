// Forking a session at a point of its recording.
#include "substrate/fork.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/ids.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/substrate_fixture.hpp"
#include "support/lock_waiters.hpp"
#include "substrate/worktree/materialize.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "time/clock.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;

// Pins the process-wide test clock for one scope. The destructor clears the override instead of
// bringing back an earlier one, so a nested instance would end the outer one's hold too.
struct FixedClock {
  explicit FixedClock(std::int64_t ms) { time::set_now_for_testing(time::from_unix_millis(ms)); }
  ~FixedClock() { time::set_now_for_testing(std::nullopt); }
};

TEST(SessionFork, ForksAtTheCheckpointOfARecordingTime) {
  SubstrateProject project;
  const std::string sid = project.create_session("a0a0a0a0-0000-4000-8000-000000000000");
  const fs::path wt = project.worktree(sid);
  // Each call pins its own time and releases it on return, so the fork below runs on the real
  // clock. The text serves as title, file content and scrollback alike, which lets later checks
  // tell which checkpoint they got.
  auto save = [&](const std::string& text, std::int64_t now_ms) {
    FixedClock clock(now_ms);
    write_file(wt / "a.txt", text);
    checkpoint::CheckpointRequest request;
    request.worktree = wt;
    request.session_id = sid;
    request.title = text;
    request.recording_started_at_ms = 1700000000000;
    // The recording's header counts in seconds and the request in milliseconds, but both name the
    // same start: 1700000000 s is 1700000000000 ms. The saves fall 10 s and 20 s after it.
    request.recording = recording_file(wt.parent_path(), "{\"version\": 2, \"timestamp\": 1700000000}\n[1.0, \"o\", \"" + text + "\"]\n");
    request.scrollback = "scrollback " + text;
    return checkpoint::substrate_create_checkpoint(request).value().id;
  };
  const std::string first = save("first", 1700000010000);
  const std::string second = save("second", 1700000020000);

  auto line = resolve_fork_source_line(project.bare, project.home, sid, std::nullopt);
  ASSERT_TRUE(line) << line.error().display();
  EXPECT_EQ(*line, line_ref_name(sid, sid));
  // A time between two checkpoints picks the earlier one: 15 s lies after the save at 10 s and
  // before the one at 20 s, so it gives the first, while 25 s gives the second. A line that does
  // not exist is an empty answer, not an error, or value() would throw.
  EXPECT_EQ(find_fork_target(project.bare, sid, *line, 1700000015000).value(), first);
  EXPECT_EQ(find_fork_target(project.bare, sid, *line, 1700000025000).value(), second);
  EXPECT_EQ(find_fork_target(project.bare, sid, "refs/quaverlin/sessions/other/lines/x", 1700000025000).value(),
            std::nullopt);

  ForkRequest request;
  request.meta.source = "new";
  request.meta.title = "Forked";
  request.new_session_id = "b1b1b1b1-0000-4000-8000-000000000000";
  request.source_short_sid = sid;
  request.fork_commit = first;
  auto refs = write_fork_refs(project.bare, request);
  ASSERT_TRUE(refs) << refs.error().message;
  EXPECT_EQ(refs->line_id, refs->short_sid);
  // The fork makes no commit for its line: the new ref points at the source's own checkpoint.
  EXPECT_EQ(project.git({"rev-parse", refs->line_ref}), first + "\n");
  // The checkpoint's payload is reachable under the new session's name as the very same object.
  EXPECT_EQ(project.git({"rev-parse", payload_ref_name(refs->short_sid, first)}),
            project.git({"rev-parse", payload_ref_name(sid, first)}));
  // Only the end of the raw commit is compared, since the headers before the message hold values
  // that vary from run to run.
  EXPECT_TRUE(project.git({"cat-file", "commit", meta_ref_name(refs->short_sid)})
                  .ends_with("\n\nsession meta (fork)\n\nshort_sid: " + refs->short_sid + "\nsession_id: " +
                             request.new_session_id + "\nforked_from_short_sid: " + sid + "\nforked_at_oid: " + first + "\n"));
  auto forked = worktree::ensure_session_worktree(project.bare, project.home, refs->short_sid);
  ASSERT_TRUE(forked) << forked.error().message;
  // The source has moved on to "second", so "first" here shows that the files come from the fork
  // point and not from the source's tip.
  EXPECT_EQ(read_file(*forked / "a.txt"), "first");
  EXPECT_EQ(read_file(zorv::session_state_dir(*forked) / "scrollback"), "scrollback first");
  project.expect_fsck_clean();
}

// A teammate's commit that an import keeps as a second parent is no point of
// the session's line: a fork at its time lands on the line's own commits.
TEST(SessionFork, AForkByTimeFollowsTheLineAlongFirstParents) {
  SubstrateProject project;
  const std::string sid = project.create_session("a1a1a1a1-0000-4000-8000-000000000000");
  const std::string base = project.git({"rev-parse", "main"}).substr(0, 40);
  project.save_checkpoint(sid, "one");
  const auto [teammate, imported] = project.import_teammate_commit(sid, "teammate.txt", "teammate\n");
  // Git prints the author time in seconds while the lookup takes milliseconds. The time is exactly
  // the teammate's, so a walk that entered second parents would have that commit to offer.
  const std::int64_t teammate_ms = std::stoll(project.git({"log", "-1", "--format=%at", teammate})) * 1000;
  EXPECT_EQ(find_fork_target(project.bare, sid, line_ref_name(sid, sid), teammate_ms).value(), base)
      << "teammate " << teammate << ", imported " << imported;
}

// The new session's refs are written under its lock: while another writer
// of that session holds it, the fork waits, and writes nothing.
TEST(SessionFork, WritesTheNewSessionsRefsUnderItsLock) {
  SubstrateProject project;
  const std::string sid = project.create_session("c2c2c2c2-0000-4000-8000-000000000000");
  write_file(project.worktree(sid) / "a.txt", "one");
  checkpoint::CheckpointRequest save;
  save.worktree = project.worktree(sid);
  save.session_id = sid;
  save.title = "one";
  const std::string commit = checkpoint::substrate_create_checkpoint(save).value().id;

  ForkRequest request;
  request.meta.source = "fork";
  request.meta.title = "Forked";
  request.new_session_id = "d3d3d3d3-0000-4000-8000-000000000000";
  request.source_short_sid = sid;
  request.fork_commit = commit;
  // Deriving the id up front lets the test take the new session's lock before the fork asks for
  // it.
  const std::string forked = derive_short_sid(request.new_session_id);
  auto lock = SessionWriteLock::acquire(project.bare, forked);
  ASSERT_TRUE(lock);
  // Kept in an optional so that the lock can be let go at a chosen point, before the scope ends.
  std::optional<SessionWriteLock> held(std::move(*lock));
  std::atomic<bool> done = false;
  // A placeholder error until the thread assigns its answer; it is read only after the join.
  std::expected<ForkRefs, ForkError> refs = std::unexpected(ForkError{"not run"});
  std::thread fork([&] {
    refs = write_fork_refs(project.bare, request);
    done = true;
  });
  // The done flag ends the wait if the fork finishes without ever queueing for the lock.
  const bool waited = quaverlin::testing::wait_for_lock_waiter(project.bare / "quaverlin-locks" / (forked + ".lock"),
                                                               [&] { return done.load(); });
  // Read while the lock is still held, but judged only after the join: a fatal assertion that
  // returned here would destroy a joinable thread and terminate the process.
  const std::string while_held = project.git({"for-each-ref", session_ref_prefix(forked)});
  // Must come before the join, or the fork would wait for the lock while this thread waits for the
  // fork.
  held.reset();
  fork.join();
  EXPECT_TRUE(waited) << "the fork wrote its refs without the session's lock";
  EXPECT_EQ(while_held, "");
  ASSERT_TRUE(refs) << refs.error().message;
  EXPECT_EQ(project.git({"rev-parse", refs->line_ref}), commit + "\n");
  EXPECT_EQ(project.git({"rev-parse", meta_ref_name(forked)}), refs->meta_commit + "\n");
}

}  // namespace
}  // namespace quaverlin::substrate::testing
