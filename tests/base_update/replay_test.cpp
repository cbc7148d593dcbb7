// A session that closes while its update replays checkpoints, or writes the
// user's decisions, keeps the update for its next opening: the replay
// pauses where it stands, with its queue, rewritten tip, progress and claim,
// and a resume being written puts its blocked checkpoint back. Only the
// user's own cancel ends the update.
#include <atomic>
#include <deque>
#include <future>
#include <latch>
#include <map>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base_update/base_update_fixture.hpp"
#include "base_update/one_device_fixture.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"

namespace quaverlin::base_update::testing {
namespace {

using ::testing::Contains;
using ::testing::Field;

// Holds the replay or the resume at `step` (its first time there) until the
// test has done what it does meanwhile; let go at the latest when it ends.
class StepLatch {
 public:
  explicit StepLatch(ReplayStep step) {
    set_replay_step_hook_for_testing([this, step](ReplayStep reached) {
      if (reached != step || held_.exchange(true)) return;
      reached_.set_value();
      release_.wait();
    });
  }
  ~StepLatch() {
    release();
    set_replay_step_hook_for_testing({});
  }
  StepLatch(const StepLatch&) = delete;
  StepLatch& operator=(const StepLatch&) = delete;

  void wait_until_reached() { reached_.get_future().wait(); }
  void release() {
    if (!released_.exchange(true)) release_.count_down();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> released_{false};
  std::promise<void> reached_;
  std::latch release_{1};
};

class SessionEnd : public OneDeviceOrigin {
 protected:
  void replay_until_blocked() {
    ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
    ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
    ASSERT_EQ(a_->wait_for_phase("blocked"), "blocked");
  }
  json::Value phase() { return get_session_base_update_state(a_->state, kSessionId).phase; }
  std::string blocked_on() { return phase().find("blockedCheckpointId")->as_string(); }
  std::vector<ActivityEntry> activity() { return get_session_base_update_state(a_->state, kSessionId).activity; }
  [[nodiscard]] std::string line() const { return substrate::line_ref_name(a_->sid, a_->sid); }
  // The refs of the update this device keeps: its progress and its claim.
  [[nodiscard]] std::string progress_ref() const {
    return substrate::session_ref_prefix(a_->sid) + "base-update-progress";
  }
  [[nodiscard]] std::string claim_ref() const { return substrate::session_ref_prefix(a_->sid) + "base-update-claim"; }
  bool has_ref(const std::string& ref) { return !git_in(a_->bare, {"for-each-ref", ref}).empty(); }
  void end_session() { end_session_base_update_programs(a_->state, kSessionId); }

};

// The session closes while the user's decisions for A are written: the
// resume says so, the run is blocked on A again with its progress and claim,
// and the same decisions, given at the next opening, go on.
TEST_F(SessionEnd, AResumeBeingWrittenPutsItsCheckpointBack) {
  const std::string a = save("f.txt", "f from A\n", "A");
  advance_base({{"f.txt", "f from the base\n"}});
  replay_until_blocked();
  const std::string old_tip = git_in(a_->bare, {"rev-parse", line()});
  const std::string progress = git_in(a_->bare, {"rev-parse", progress_ref()});
  ASSERT_TRUE(has_ref(claim_ref()));

  StepLatch latch(ReplayStep::decisions_written);
  auto resumed = std::async(std::launch::async, [&] {
    return apply_base_update_resolutions(a_->state, kSessionId, {{"f.txt", ResolutionChoice::ours, {}}});
  });
  latch.wait_until_reached();
  end_session();
  latch.release();
  const auto answer = resumed.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "The session closed before the update went on; your decisions were not used.");

  EXPECT_EQ(phase().find("phase")->as_string(), "blocked");
  EXPECT_EQ(blocked_on(), a);
  EXPECT_THAT(activity(), Contains(Field(&ActivityEntry::summary,
                                         fmt::format("The session closed before the update went on; it waits on {} "
                                                     "for your decisions.",
                                                     short_commit_label(a)))));
  EXPECT_EQ(git_in(a_->bare, {"rev-parse", progress_ref()}), progress);
  EXPECT_TRUE(has_ref(claim_ref()));
  EXPECT_EQ(git_in(a_->bare, {"rev-parse", line()}), old_tip);

  // The session's next opening.
  ASSERT_TRUE(apply_base_update_resolutions(a_->state, kSessionId, {{"f.txt", ResolutionChoice::ours, {}}}));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  EXPECT_EQ(git_in(a_->bare, {"show", git_in(a_->bare, {"rev-parse", line()}) + ":f.txt"}), "f from A");
}

// A settled, the replay goes on to B; the session closes while B is
// rewritten. B clean: the new commit is dropped and the run waits to be run
// again from B, with A's resolution as its rewritten tip, its progress and
// its claim; the run then finishes, or the user's cancel ends it as a
// cancel does. B in conflict: the run stops on B as it would have anyway.
enum class Then { run_again, cancel };
struct PauseCase {
  const char* name;
  bool b_conflicts;
  Then then;
};

void PrintTo(const PauseCase& c, std::ostream* out) { *out << c.name; }

class ReplayPause : public SessionEnd, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(ReplayPause, AReplayUnderWayPausesWithWhatItHasDone) {
  const PauseCase& c = GetParam();
  const std::string a = save("f.txt", "f from A\n", "A");
  const std::string b = c.b_conflicts ? save("f.txt", "f from B\n", "B") : save("g.txt", "g from B\n", "B");
  advance_base({{"f.txt", "f from the base\n"}});
  replay_until_blocked();
  ASSERT_EQ(blocked_on(), a);

  StepLatch latch(ReplayStep::checkpoint_rewritten);
  ASSERT_TRUE(apply_base_update_resolutions(a_->state, kSessionId, {{"f.txt", ResolutionChoice::theirs, {}}}));
  latch.wait_until_reached();
  end_session();
  latch.release();

  const std::string tag = c.b_conflicts ? "blocked" : "pre-start";
  ASSERT_EQ(a_->wait_for_phase(tag), tag);
  auto run = lookup_base_update_run(a_->state, kSessionId);
  ASSERT_TRUE(run);
  std::string rewritten;
  {
    std::lock_guard lock(run->mutex);
    EXPECT_EQ(run->run.remaining, (std::deque<std::string>{b}));
    rewritten = run->run.rewritten_tip.value_or("");
  }
  // A's resolution, on the new base.
  EXPECT_EQ(git_in(a_->bare, {"show", rewritten + ":f.txt"}), "f from the base");
  EXPECT_EQ(git_in(a_->bare, {"rev-parse", rewritten + "^"}), git_in(a_->bare, {"rev-parse", "refs/heads/main"}));
  EXPECT_TRUE(has_ref(progress_ref()));
  EXPECT_TRUE(has_ref(claim_ref()));
  if (c.b_conflicts) {
    EXPECT_EQ(blocked_on(), b);
    ASSERT_TRUE(apply_base_update_resolutions(a_->state, kSessionId, {{"f.txt", ResolutionChoice::ours, {}}}));
    ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
    EXPECT_EQ(git_in(a_->bare, {"show", git_in(a_->bare, {"rev-parse", line()}) + ":f.txt"}), "f from B");
    return;
  }
  EXPECT_EQ(phase().find("totalCheckpoints")->as_unsigned(), 1u);
  EXPECT_THAT(activity(), Contains(Field(&ActivityEntry::summary,
                                         "Update paused as the session closed, with 1 commit left to replay.")));
  if (c.then == Then::cancel) {
    ASSERT_TRUE(cancel_session_base_update(a_->state, kSessionId));
    EXPECT_EQ(phase().find("reason")->as_string(), "Cancelled by user");
    EXPECT_FALSE(has_ref(progress_ref()));
    EXPECT_FALSE(has_ref(claim_ref()));
    return;
  }
  // The session's next opening.
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  EXPECT_THAT(activity(), Contains(Field(&ActivityEntry::summary, "Resuming with 1 commit remaining.")));
  const std::string tip = git_in(a_->bare, {"rev-parse", line()});
  EXPECT_EQ(git_in(a_->bare, {"show", tip + ":f.txt"}), "f from the base");
  EXPECT_EQ(git_in(a_->bare, {"show", tip + ":g.txt"}), "g from B");
  EXPECT_EQ(git_in(a_->bare, {"rev-parse", tip + "^"}), rewritten);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplayPause,
                         ::testing::Values(PauseCase{"BCleanReplayedAgain", false, Then::run_again},
                                           PauseCase{"BCleanThenCancelled", false, Then::cancel},
                                           PauseCase{"BInConflict", true, Then::run_again}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin::base_update::testing
