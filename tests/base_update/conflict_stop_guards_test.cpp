// What a base update stopped on a conflict leaves to nobody but the user:
// a file moved or deleted on both sides is not handed to the agent, a file
// the agent left as it was seeded is not taken as settled, and a checkpoint
// the session saved while the update waited is found at the next step, not
// after the last decision.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base_update/base_update_fixture.hpp"
#include "base_update/blocked_files.hpp"
#include "base_update/one_device_fixture.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::base_update::testing {
namespace {

using quaverlin::testing::RepoBuilder;
using ::testing::HasSubstr;

constexpr std::string_view kMovedOnBothSides =
    "Some files of this stop were moved or deleted on both sides: choose which to keep yourself";
constexpr std::string_view kSavedWhileWaiting =
    "The session saved a checkpoint while the base update was waiting: cancel it and run it again.";

class ConflictStopGuards : public OneDeviceOrigin {
 protected:
  [[nodiscard]] std::string line() const { return substrate::line_ref_name(a_->sid, a_->sid); }
  std::string tip() { return git_in(a_->bare, {"rev-parse", line()}); }
  std::string phase() { return get_session_base_update_state(a_->state, kSessionId).phase.find("phase")->as_string(); }
  // The checkpoint the update waits on; none once it no longer waits.
  std::string blocked_on() {
    const auto state = get_session_base_update_state(a_->state, kSessionId);
    const json::Value* id = state.phase.find("blockedCheckpointId");
    return id != nullptr && id->is_string() ? id->as_string() : std::string();
  }
  std::vector<std::string> owned_paths() {
    std::vector<std::string> paths;
    const auto state = get_session_base_update_state(a_->state, kSessionId);
    const json::Value* owned = state.phase.find("ownedFiles");
    if (owned == nullptr || !owned->is_array()) return paths;
    for (const auto& file : owned->as_array()) paths.push_back(file.find("path")->as_string());
    return paths;
  }
  void start_until_blocked() {
    ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
    ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
    ASSERT_EQ(a_->wait_for_phase("blocked"), "blocked");
  }
  // The session's agent is a script that reads its prompt, leaves `ran`
  // behind and writes nothing.
  void use_idle_agent() {
    use_resolver_agent(*a_, env_.root() / "idle-agent.sh",
                       fmt::format("cat >/dev/null\ntouch '{}'\necho looked at the files\n", ran_.string()));
  }
  // Waits (a minute at most) for the agent's turn to let go of the run.
  bool agent_turn_ends() {
    auto run = lookup_base_update_run(a_->state, kSessionId);
    if (!run) return false;
    std::unique_lock lock(run->mutex);
    return run->agent_turn_ended.wait_for(lock, std::chrono::seconds(60), [&] { return !run->agent_turn; });
  }
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    for (const auto& entry : get_session_base_update_state(a_->state, kSessionId).activity) {
      out.push_back(entry.summary);
    }
    return out;
  }
  // A commit on origin's main made with git in a clone (a move, a removal),
  // fetched and made the device's main.
  void change_base(const std::function<void(RepoBuilder&)>& change) {
    auto upstream = RepoBuilder::clone(origin().string(), env_.root() / fmt::format("upstream-{}", ++clones_));
    change(upstream);
    upstream.commit("upstream work");
    upstream.git({"push", "--quiet", "origin", "main"});
    git_in(a_->bare, {"fetch", "--quiet", "origin"});
    git_in(a_->bare, {"update-ref", "refs/heads/main", git_in(a_->bare, {"rev-parse", "refs/remotes/origin/main"})});
  }

  fs::path ran_ = env_.root() / "the-agent-ran";
};

// Both sides moved a file, to different places, or one moved it and the
// other deleted it: the stop's files hold no conflict marker, and only the
// user can say which to keep. The agent is refused before it starts, and the
// user's choice is what the line keeps.
TEST_F(ConflictStopGuards, AFileMovedOrDeletedOnBothSidesIsNotHandedToTheAgent) {
  enum class Side { moves, deletes };
  struct Case {
    const char* name;
    Side session, base;
    ResolutionChoice at_session_place, at_base_place;  // for the places the stop holds
    bool session_place_kept, base_place_kept;
  };
  const Case cases[] = {
      {"moved to two places, the session's kept", Side::moves, Side::moves, ResolutionChoice::ours,
       ResolutionChoice::ours, true, false},
      {"moved in the session, deleted on the base, the deletion kept", Side::moves, Side::deletes,
       ResolutionChoice::theirs, {}, false, false},
      {"deleted in the session, moved on the base, the move kept", Side::deletes, Side::moves, {},
       ResolutionChoice::theirs, false, true},
  };
  use_idle_agent();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string file = fmt::format("f{}.txt", n), session_place = fmt::format("s{}.txt", n),
                      base_place = fmt::format("b{}.txt", n);
    const std::string text = fmt::format("file {}\nas both sides have it\n", n);
    // The line takes in a base that holds the file.
    change_base([&](RepoBuilder& up) { up.write(file, text); });
    ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
    ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
    ASSERT_EQ(a_->wait_for_phase("completed"), "completed");

    fs::remove(a_->worktree() / file);
    if (c.session == Side::moves) {
      save(session_place, text, "move the file");
    } else {
      save(fmt::format("note{}.txt", n), "the file is gone\n", "delete the file");
    }
    change_base([&](RepoBuilder& up) {
      if (c.base == Side::moves) {
        up.git({"mv", file, base_place});
      } else {
        up.git({"rm", "-q", file});
      }
    });
    start_until_blocked();
    std::vector<std::string> places;
    std::vector<FileResolutionChoice> kept;
    if (c.session == Side::moves) {
      places.push_back(session_place);
      kept.push_back({session_place, c.at_session_place, {}});
    }
    if (c.base == Side::moves) {
      places.push_back(base_place);
      kept.push_back({base_place, c.at_base_place, {}});
    }
    std::sort(places.begin(), places.end());
    ASSERT_EQ(owned_paths(), places);
    const std::string before = tip();

    auto sent = send_base_update_conflict_prompt_to_agent(a_->state, kSessionId);
    ASSERT_FALSE(sent) << "the agent was asked";
    EXPECT_EQ(sent.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_EQ(sent.error().text(), fmt::format("{} ({}).", kMovedOnBothSides, fmt::join(places, ", ")));
    EXPECT_FALSE(fs::exists(ran_));
    EXPECT_EQ(phase(), "blocked");
    EXPECT_EQ(tip(), before);

    ASSERT_TRUE(apply_base_update_resolutions(a_->state, kSessionId, kept));
    ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
    const std::string listed = git_in(a_->bare, {"ls-tree", "--name-only", tip(), file, session_place, base_place});
    EXPECT_EQ(listed, c.session_place_kept ? session_place : c.base_place_kept ? base_place : "");
  }
}

// The conflicted file documents conflict markers: the merge marks its block
// with longer ones, which an agent that writes nothing leaves in place. It
// has settled nothing, and the update waits for the user.
TEST_F(ConflictStopGuards, AFileTheAgentLeftAsSeededStaysBlocked) {
  const std::string guide =
      "\nthe lines git marks them with, last first:\n>>>>>>> theirs\n=======\n||||||| base\n<<<<<<< ours\n";
  save("markers.txt", "the session's words" + guide, "markers, the session's way");
  advance_base({{"markers.txt", "the base's words" + guide}});
  start_until_blocked();
  ASSERT_EQ(owned_paths(), std::vector<std::string>{"markers.txt"});
  const std::string before = tip();
  const std::string stop = blocked_on();
  use_idle_agent();

  auto sent = send_base_update_conflict_prompt_to_agent(a_->state, kSessionId);
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(*sent);
  ASSERT_TRUE(agent_turn_ends());
  EXPECT_TRUE(fs::exists(ran_));
  EXPECT_EQ(a_->wait_for_phase("blocked"), "blocked");
  EXPECT_EQ(blocked_on(), stop);
  EXPECT_EQ(tip(), before);
  EXPECT_THAT(activity(), ::testing::Contains(HasSubstr("The agent left conflict markers in: markers.txt.")));
  {
    auto run = lookup_base_update_run(a_->state, kSessionId);
    std::lock_guard lock(run->mutex);
    ASSERT_TRUE(run->run.blocked);
    EXPECT_TRUE(run->run.blocked->hand_merged.empty());
  }

  ASSERT_TRUE(apply_base_update_resolutions(a_->state, kSessionId, {{"markers.txt", ResolutionChoice::ours, {}}}));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  EXPECT_EQ(git_in(a_->bare, {"show", tip() + ":markers.txt"}) + "\n", "the session's words" + guide);
}

// The session saves a checkpoint while its update waits on a conflict: the
// next decision is refused at once, and the stop stays as it was (nothing of
// it is thrown away) for the user to cancel; the update run again takes the
// new checkpoint in.
TEST_F(ConflictStopGuards, ACheckpointSavedWhileTheUpdateWaitsIsFoundAtTheNextDecision) {
  const std::string a = save("f.txt", "f from A\n", "A");
  advance_base({{"f.txt", "f from the base\n"}});
  start_until_blocked();
  ASSERT_EQ(blocked_on(), a);
  const std::string later = save("g.txt", "g, saved while the update waited\n", "later");

  auto refused = apply_base_update_resolutions(a_->state, kSessionId, {{"f.txt", ResolutionChoice::theirs, {}}});
  ASSERT_FALSE(refused) << "the decision was taken";
  EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(refused.error().text(), kSavedWhileWaiting);
  EXPECT_EQ(phase(), "blocked");
  EXPECT_EQ(blocked_on(), a);
  EXPECT_EQ(tip(), later);
  {
    auto run = lookup_base_update_run(a_->state, kSessionId);
    std::lock_guard lock(run->mutex);
    EXPECT_TRUE(run->run.blocked);
    EXPECT_FALSE(run->run.task_running);
  }

  ASSERT_TRUE(cancel_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("cancelled"), "cancelled");
  start_until_blocked();
  ASSERT_TRUE(apply_base_update_resolutions(a_->state, kSessionId, {{"f.txt", ResolutionChoice::theirs, {}}}));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  EXPECT_EQ(git_in(a_->bare, {"show", tip() + ":f.txt"}), "f from the base");
  EXPECT_EQ(git_in(a_->bare, {"show", tip() + ":g.txt"}), "g, saved while the update waited");
}

// A checkpoint saved between the update's start and its run: the run stops
// at its first step with the reason, before it asks for any decision.
TEST_F(ConflictStopGuards, ACheckpointSavedBeforeTheRunEndsItAtItsFirstStep) {
  save("f.txt", "f from A\n", "A");
  advance_base({{"f.txt", "f from the base\n"}});
  ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  const std::string later = save("g.txt", "g\n", "later");
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("cancelled"), "cancelled");
  const auto state = get_session_base_update_state(a_->state, kSessionId);
  EXPECT_THAT(state.phase.find("reason")->as_string(),
              HasSubstr("The session saved a checkpoint while the base update was running: run the update again"));
  EXPECT_EQ(tip(), later);
}

}  // namespace
}  // namespace quaverlin::base_update::testing
