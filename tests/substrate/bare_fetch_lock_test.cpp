// A fetch that finds origin's line ahead of the one a worktree is on splits
// the local tip off, moves the worktree onto the split and the line on:
// one step under the session's write lock, undone when the line cannot move.
#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <thread>

#include "environment/credentials.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/substrate_fixture.hpp"
#include "support/lock_waiters.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;

// Builds a session whose line is at one checkpoint locally and further on in origin, then runs the
// real fetch against that gap. One test holds the session's write lock while a second thread
// fetches; the other blocks the line's ref file so that its update fails. Both judge the result by
// the worktree's HEAD, the line's tip and, after a failure, the set of line refs.
class FetchUnderSessionLock : public ::testing::Test {
 protected:
  FetchUnderSessionLock() {
    sid_ = project_.create_session("e4e4e4e4-0000-4000-8000-000000000000");
    line_ = line_ref_name(sid_, sid_);
    tip_ = project_.save_checkpoint(sid_, "one");
    // The push comes before the commit below: origin needs tip_ on this line before it can move
    // ahead of it.
    EXPECT_TRUE(publish::push_session_refs(project_.bare, sid_, tokens_));
    ahead_ = commit_onto_ref(project_.origin, line_, tip_);
  }

  std::expected<void, std::string> fetch() {
    return fetch_substrate_refs(project_.bare, project_.origin.string(), tokens_);
  }
  std::string head() const { return read_file(project_.bare / "worktrees" / sid_ / "HEAD"); }
  // Names alone, without their commits: this shows a ref added or removed, not one that moved.
  std::string lines() const { return project_.git({"for-each-ref", "--format=%(refname)", lines_prefix(sid_)}); }

  SubstrateProject project_;
  environment::ForgeTokenLookup tokens_ = environment::account_token(std::nullopt);
  std::string sid_;
  std::string line_;
  std::string tip_;
  std::string ahead_;
};

TEST_F(FetchUnderSessionLock, WaitsForTheSessionsWriterBeforeMovingTheLineOrTheWorktree) {
  auto lock = SessionWriteLock::acquire(project_.bare, sid_);
  ASSERT_TRUE(lock);
  // The optional lets reset() release the lock at a chosen moment, while the fetching thread is
  // still running.
  std::optional<SessionWriteLock> held(std::move(*lock));
  std::atomic<bool> done = false;
  std::expected<void, std::string> fetched = std::unexpected(std::string("not run"));
  std::thread fetching([&] {
    fetched = fetch();
    done = true;
  });
  const bool waited = quaverlin::testing::wait_for_lock_waiter(project_.bare / "quaverlin-locks" / (sid_ + ".lock"),
                                                               [&] { return done.load(); });
  // Both reads come before the release, since the fetch may move HEAD and the line as soon as it
  // gets the lock.
  const std::string head_while_held = head();
  const auto line_while_held = ref_tip(project_.bare, line_);
  held.reset();
  fetching.join();
  EXPECT_TRUE(waited) << "the fetch moved the session's refs without its lock";
  EXPECT_EQ(head_while_held, "ref: " + line_ + "\n");
  EXPECT_EQ(line_while_held, tip_);

  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(ref_tip(project_.bare, line_), ahead_);
  const std::string after = head();
  ASSERT_TRUE(after.starts_with("ref: " + lines_prefix(sid_))) << after;
  // Cuts the five characters of "ref: " and the final line feed: "ref: abc\n" has 9 characters, so
  // substr(5, 3) gives "abc".
  const std::string split = after.substr(5, after.size() - 6);
  EXPECT_NE(split, line_);
  EXPECT_EQ(ref_tip(project_.bare, split), tip_);
}

TEST_F(FetchUnderSessionLock, ALineThatCannotMovePutsTheWorktreeBackOnIt) {
  const std::string before = lines();
  // A writer outside this program holds the line's own lock file.
  const fs::path ref_lock = project_.bare / (line_ + ".lock");
  // Git creates this file exclusively to update a loose ref, so an existing one makes the update
  // fail.
  write_file(ref_lock, "");
  auto fetched = fetch();
  fs::remove(ref_lock);
  EXPECT_FALSE(fetched);
  EXPECT_EQ(head(), "ref: " + line_ + "\n");
  EXPECT_EQ(ref_tip(project_.bare, line_), tip_);
  EXPECT_EQ(lines(), before) << "the split-off copy of the line's tip was left behind";

  ASSERT_TRUE(fetch()) << "the next fetch does the whole step";
  EXPECT_EQ(ref_tip(project_.bare, line_), ahead_);
  EXPECT_NE(head(), "ref: " + line_ + "\n");
}

}  // namespace
}  // namespace quaverlin::substrate::testing
