// A base update's rewritten line on its way to origin, against an origin
// served on 127.0.0.1 that a test can stall or make hold a pack: the push at
// the end of the update waits a bounded time, and the worker's retry keeps
// what a later push can still deliver, gives up with a note what none can,
// and gives each queued line a limit of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base_update/base_update_fixture.hpp"
#include "base_update/line_push_store.hpp"
#include "environment/credentials.hpp"
#include "db/app_settings.hpp"
#include "environment/repository.hpp"
#include "forge/oauth_refresh.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/held_push_origin.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/publish/push_limit.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::base_update::testing {
namespace {

using namespace std::chrono_literals;
using quaverlin::testing::TempEnv;

const environment::ForgeTokenLookup kNoTokens = environment::account_token(std::nullopt);
constexpr auto kPushLimit = substrate::publish::kSessionPushLimit;
constexpr const char* kOtherSessionId = "6e2d4b3c-9f80-4b7c-8d1e-2f3a4b5c6d7e";

constexpr std::string_view kRetriedNoteEnd = "; it will be retried.";
constexpr std::string_view kGivenUpNoteEnd =
    " and will not be retried: the line moved on origin or on this device since the update. Update from base again "
    "to share it.";
constexpr std::string_view kFailedNoteStart = "The rewritten line could not be pushed to origin (";
constexpr std::string_view kDeletedNote = "The session was deleted; its rewritten line was not pushed.";

// One session's line after an update whose push origin did not take.
struct Updated {
  std::string session_id;
  std::string line;
  std::string old_tip;  // origin's, from before the update
  std::string tip;      // the rewritten one here
};

class LinePushes : public substrate::testing::HeldPushOrigin {
 protected:
  LinePushes() {
    device_ = std::make_unique<DeviceApp>(env_.root() / "device", url_, env_.home_dir());
    records_[kSessionId] = device_->sessions->get_session_state(kSessionId).value();
    device_->sid = add_session(kSessionId, "feature/x");
  }
  ~LinePushes() override {
    // Nothing the test left held may keep the server from ending.
    server_.stall(false);
    end_hold();
  }

  [[nodiscard]] DeviceApp& device() const { return *device_; }
  // Looks at `ready` every millisecond until it holds, for at most 30 s.
  static bool wait_until(const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  [[nodiscard]] app::AppState& state() const { return device_->state; }

  std::string add_session(const std::string& session_id, const std::string& branch) {
    if (session_id != kSessionId) {
      db::SessionRecord record;
      record.id = session_id;
      record.project_id = device_->project_id;
      record.base_branch = "main";
      record.branch_name = branch;
      device_->sessions->put_session(record);
      records_[session_id] = record;
    }
    const std::string sid = create_session_with_worktree(*device_, session_id, branch);
    sids_[session_id] = sid;
    return sid;
  }
  [[nodiscard]] const std::string& sid_of(const std::string& session_id) const { return sids_.at(session_id); }
  [[nodiscard]] fs::path worktree(const std::string& session_id) const { return device_->home / "w" / sid_of(session_id); }
  [[nodiscard]] std::string line_of(const std::string& session_id) const {
    return substrate::line_ref_name(sid_of(session_id), sid_of(session_id));
  }
  void save(const std::string& session_id, const std::string& file, const std::string& text) {
    write_file(worktree(session_id) / file, text);
    substrate::checkpoint::CheckpointRequest request;
    request.worktree = worktree(session_id);
    request.session_id = session_id;
    request.title = "edit " + file;
    if (auto row = substrate::checkpoint::substrate_create_checkpoint(request); !row) {
      throw std::runtime_error(row.error().display());
    }
  }
  // Saves a checkpoint writing `file` and takes the line to origin.
  void share(const std::string& session_id, const std::string& file, const std::string& text) {
    save(session_id, file, text);
    if (auto pushed = substrate::publish::push_session_refs(device_->bare, sid_of(session_id), kNoTokens); !pushed) {
      throw std::runtime_error(pushed.error().message);
    }
  }
  // Origin's main gets a commit writing `file`; the device takes it in.
  void advance_base(const std::string& file, const std::string& text) {
    substrate::testing::push_onto_main(project_.origin.string(),
                                       env_.root() / fmt::format("upstream-{}", ++upstream_clones_), {{file, text}},
                                       "upstream work");
    git_in(device_->bare, {"fetch", "--quiet", "origin"});
    git_in(device_->bare,
           {"update-ref", "refs/heads/main", git_in(device_->bare, {"rev-parse", "refs/remotes/origin/main"})});
  }
  void start(const std::string& session_id) {
    if (auto started = start_session_base_update(state(), session_id); !started) {
      throw std::runtime_error(started.error().display());
    }
  }
  // Runs the started update of `session_id` to its end while origin is out of
  // reach: its push fails and is queued.
  Updated update_while_origin_is_away(const std::string& session_id) {
    Updated out{session_id, line_of(session_id), origin_tip(line_of(session_id)).value_or(""), ""};
    const fs::path away = project_.temp / "origin-away";
    fs::rename(project_.origin, away);
    auto ran = run_session_base_update(state(), session_id);
    const std::string phase = device_->wait_for_phase("completed", session_id);
    fs::rename(away, project_.origin);
    if (!ran) throw std::runtime_error(ran.error().display());
    if (phase != "completed") throw std::runtime_error("the update ended " + phase);
    out.tip = git_in(device_->bare, {"rev-parse", out.line});
    return out;
  }
  // The program on this device ends (`while_down` runs then) and starts
  // again over the same folders, with the sessions of `registered` in its
  // registry: answers how many stored pushes the start queued for the retry,
  // as start-up restores them.
  std::size_t restart(const std::vector<std::string>& registered = {kSessionId},
                      const std::function<void()>& while_down = {}) {
    std::vector<db::SessionRecord> records;
    for (const auto& id : registered) records.push_back(records_.at(id));
    fs::path home = device_->home;
    std::string project = device_->project_id;
    std::string sid = device_->sid;
    device_.reset();
    if (while_down) while_down();
    device_ = std::make_unique<DeviceApp>(DeviceApp::Restart{}, env_.root() / "device", std::move(home),
                                          std::move(project), std::move(sid), records);
    return restore_line_pushes(state());
  }
  // Changes every stored push as `set` says (an SQL assignment list).
  void tamper_with_stored_pushes(const std::string& set) {
    auto db = state().db().get().value();
    if (!db::execute_write(db, "UPDATE base_update_line_pushes SET " + set, {})) throw std::runtime_error("tamper");
  }

  // A session shared with origin and updated onto a new base while origin
  // was out of reach.
  Updated shared_and_updated_while_origin_is_away() {
    share(kSessionId, "notes.txt", "notes\n");
    advance_base("upstream.txt", "from upstream\n");
    start(kSessionId);
    return update_while_origin_is_away(kSessionId);
  }

  // A shared session updated while origin was out of reach, then updated
  // again, that second update stopped on a conflict in notes.txt (origin
  // out of reach during it, back once it stopped): answers the first update.
  Updated updated_then_stopped_on_a_conflict() {
    const Updated first = shared_and_updated_while_origin_is_away();
    advance_base("notes.txt", "theirs\n");
    start(kSessionId);
    const fs::path away = project_.temp / "origin-away";
    fs::rename(project_.origin, away);
    auto ran = run_session_base_update(state(), kSessionId);
    const std::string phase = device_->wait_for_phase("blocked");
    fs::rename(away, project_.origin);
    if (!ran) throw std::runtime_error(ran.error().display());
    if (phase != "blocked") throw std::runtime_error("the second update ended " + phase);
    return first;
  }

  std::optional<std::string> origin_tip(const std::string& ref) { return substrate::testing::ref_tip(project_.origin, ref); }
  [[nodiscard]] std::string last_note(const std::string& session_id = kSessionId) const {
    const auto activity = get_session_base_update_state(state(), session_id).activity;
    return activity.empty() ? std::string() : activity.back().summary;
  }
  // Whether the run said its line could not be pushed, ending with `end`
  // (whether it will be retried).
  [[nodiscard]] bool said_not_pushed(std::string_view end) const {
    for (const auto& entry : get_session_base_update_state(state(), kSessionId).activity) {
      if (entry.summary.starts_with(kFailedNoteStart) && entry.summary.ends_with(end)) return true;
    }
    return false;
  }
  [[nodiscard]] bool said_it_will_be_retried() const { return said_not_pushed(kRetriedNoteEnd); }
  // A shared session's update stopped on a conflict in README.md; answers
  // origin's tip of the line.
  std::string shared_and_blocked_on_a_conflict() {
    share(kSessionId, "README.md", "mine\n");
    const std::string old_tip = origin_tip(line_of(kSessionId)).value();
    advance_base("README.md", "theirs\n");
    start(kSessionId);
    if (auto ran = run_session_base_update(state(), kSessionId); !ran) throw std::runtime_error(ran.error().display());
    if (const std::string phase = device_->wait_for_phase("blocked"); phase != "blocked") {
      throw std::runtime_error("the update ended " + phase + " instead of stopping");
    }
    return old_tip;
  }
  Result<void> take_ours() {
    return apply_base_update_resolutions(state(), kSessionId, {{"README.md", ResolutionChoice::ours, {}}});
  }
  // A checkpoint another device pushes onto origin's line at `tip`.
  std::string push_onto_origin_line(const std::string& line, const std::string& tip) {
    return substrate::testing::commit_onto_ref(project_.origin, line, tip);
  }
  // The project's account: none, the working one, or one whose renewal
  // fails (its token is due and the account service cannot be asked).
  enum class Account { none, working, renewal_fails };
  void set_account(Account account) {
    auto db = state().db().get().value();
    if (account == Account::renewal_fails && !renewal_account_) {
      db::NewForgeToken token{"token-2", "127.0.0.1", "github", "old-token", {}, {}, "refresh-token", {}};
      if (!db::insert_forge_token(db, token)) throw std::runtime_error("token row");
      if (!db::execute_write(db, "UPDATE forge_tokens SET updated_at = '2000-01-01T00:00:00Z' WHERE id = 'token-2'",
                             {})) {
        throw std::runtime_error("token age");
      }
      if (!db::upsert_app_setting(db, forge::kAccountServiceUrlSetting, "http://127.0.0.1:1")) {
        throw std::runtime_error("account service");
      }
      renewal_account_ = true;
    }
    const db::Param params[] = {db::Param(device_->project_id)};
    const char* sql = account == Account::working ? "UPDATE projects SET forge_token_id = 'token-1' WHERE id = ?1"
                      : account == Account::none  ? "UPDATE projects SET forge_token_id = NULL WHERE id = ?1"
                                                  : "UPDATE projects SET forge_token_id = 'token-2' WHERE id = ?1";
    if (!db::execute_write(db, sql, params)) throw std::runtime_error("project account");
  }
  // Origin refuses every push from now on, as a hook of the forge would.
  void refuse_pushes() {
    const fs::path hook = project_.origin / "hooks" / "pre-receive";
    fs::create_directories(hook.parent_path());
    write_file(hook, "#!/bin/sh\necho 'pushes to session lines are turned off here' >&2\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
  }

  TempEnv env_;
  int upstream_clones_ = 0;
  std::map<std::string, std::string> sids_;  // short ids by session id
  std::map<std::string, db::SessionRecord> records_;  // as the registry holds them, by session id
  bool renewal_account_ = false;
  std::unique_ptr<DeviceApp> device_;
};

// Origin stalls once the update is done replaying: the push at its end
// fails at its limit instead of holding the update (and the session's push
// turn) for as long as origin stalls; the run says the line is not shared
// yet, and the retry delivers it once origin answers again.
TEST_F(LinePushes, AStalledOriginFailsTheUpdatesPushAtItsLimitAndTheRetryDeliversIt) {
  const std::string old_tip = shared_and_blocked_on_a_conflict();
  const std::string line = line_of(kSessionId);

  runs_of(state()).line_push_limit = std::chrono::milliseconds{1000};
  server_.stall(true);
  ASSERT_TRUE(take_ours());
  ASSERT_EQ(device().wait_for_phase("completed"), "completed") << "the update's push waited on the stalled origin";
  EXPECT_TRUE(said_it_will_be_retried()) << "the run did not say its line was not shared yet";
  server_.stall(false);
  EXPECT_EQ(origin_tip(line), old_tip);

  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  EXPECT_EQ(origin_tip(line), git_in(device().bare, {"rev-parse", line}));
  EXPECT_EQ(last_note(), "The rewritten line is now on origin.");
}

// Another device pushes onto origin's line while the update waits on a
// conflict: the update's push cannot deliver the line without dropping that
// checkpoint, so it is not queued for a retry that never can either, and the
// run says what to do.
TEST_F(LinePushes, AnUpdateWhoseLineMovedOnOriginMeanwhileIsNotQueued) {
  const std::string old_tip = shared_and_blocked_on_a_conflict();
  const std::string line = line_of(kSessionId);
  const std::string theirs = push_onto_origin_line(line, old_tip);
  ASSERT_TRUE(take_ours());
  ASSERT_EQ(device().wait_for_phase("completed"), "completed");
  EXPECT_FALSE(said_it_will_be_retried());
  EXPECT_TRUE(said_not_pushed(kGivenUpNoteEnd)) << "the run did not say its line was not pushed";
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  EXPECT_EQ(origin_tip(line), theirs);
}

// Origin holds the claim pushed at a run's start: the start waits for it
// only as long as the session's own push would, and the run goes on.
TEST_F(LinePushes, AStalledOriginHoldsARunsStartOnlyForThePushLimit) {
  share(kSessionId, "notes.txt", "notes\n");
  advance_base("upstream.txt", "from upstream\n");
  start(kSessionId);
  runs_of(state()).line_push_limit = std::chrono::milliseconds{1000};
  hold_first_push_until(nullptr);
  auto running = std::async(std::launch::async, [&] { return run_session_base_update(state(), kSessionId); });
  const bool ended = running.wait_for(30s) == std::future_status::ready;
  end_hold();
  ASSERT_TRUE(ended) << "the run's start waited on the stalled origin";
  EXPECT_TRUE(running.get());
  EXPECT_EQ(device().wait_for_phase("completed"), "completed");
}

// A cancel that comes while the update moves and pushes the line, past its
// last look for a cancel, is refused: the update ends as it would have.
TEST_F(LinePushes, ACancelDuringTheLastStepIsRefusedAndTheUpdateCompletes) {
  shared_and_blocked_on_a_conflict();
  hold_first_push_until(nullptr);
  ASSERT_TRUE(take_ours());
  bool held = false;
  {
    std::unique_lock lock(hold_mutex_);
    held = stall_changed_.wait_for(lock, 30s, [&] { return held_; });
  }
  auto cancel = cancel_session_base_update(state(), kSessionId);
  end_hold();
  ASSERT_TRUE(held) << "the update's push never reached origin";
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().text(), "The update is finishing and can no longer be cancelled.");
  ASSERT_EQ(device().wait_for_phase("completed"), "completed");
  for (const auto& entry : get_session_base_update_state(state(), kSessionId).activity) {
    EXPECT_NE(entry.summary, "Update cancelled.");
  }
}

// A cancel whose release of the claim on origin fails says that the other
// devices may have to wait for the claim to go stale.
TEST_F(LinePushes, ACancelThatCannotReleaseTheClaimOnOriginSaysOtherDevicesMayWait) {
  shared_and_blocked_on_a_conflict();
  const fs::path away = project_.temp / "origin-away";
  fs::rename(project_.origin, away);
  const bool cancelled = static_cast<bool>(cancel_session_base_update(state(), kSessionId));
  fs::rename(away, project_.origin);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(last_note().starts_with("The update's claim on origin could not be released (") &&
              last_note().ends_with("other devices may wait up to 10 minutes before they can update this session "
                                    "from base."))
      << last_note();
}

// A project with no account connected: the update's push goes to origin
// without credentials, as the session's own push does, and origin takes it.
TEST_F(LinePushes, AnUpdateWithoutAnAccountPushesItsLineAsTheSessionPushDoes) {
  share(kSessionId, "notes.txt", "notes\n");
  const std::string line = line_of(kSessionId);
  advance_base("upstream.txt", "from upstream\n");
  start(kSessionId);
  set_account(Account::none);
  ASSERT_TRUE(run_session_base_update(state(), kSessionId));
  ASSERT_EQ(device().wait_for_phase("completed"), "completed");
  EXPECT_FALSE(said_not_pushed("")) << last_note();
  EXPECT_EQ(origin_tip(line), git_in(device().bare, {"rev-parse", line}));
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
}

// A project whose account's renewal fails while the update ends: the line
// is not shared, the run says why (not that no account is connected), and
// once the account works again the retry delivers it.
TEST_F(LinePushes, AnUpdateWhoseAccountCannotBeRenewedQueuesItsLineAndSaysWhy) {
  share(kSessionId, "notes.txt", "notes\n");
  const std::string line = line_of(kSessionId);
  const std::string old_tip = origin_tip(line).value();
  advance_base("upstream.txt", "from upstream\n");
  start(kSessionId);
  set_account(Account::renewal_fails);
  ASSERT_TRUE(run_session_base_update(state(), kSessionId));
  ASSERT_EQ(device().wait_for_phase("completed"), "completed");
  EXPECT_TRUE(said_it_will_be_retried()) << "the run did not say its line was not shared yet";
  EXPECT_TRUE(said_not_pushed("")) << last_note();
  bool said_account = false;
  for (const auto& entry : get_session_base_update_state(state(), kSessionId).activity) {
    said_account = said_account || entry.summary.find("account could not be used") != std::string::npos;
  }
  EXPECT_TRUE(said_account) << last_note();
  EXPECT_EQ(origin_tip(line), old_tip);

  set_account(Account::working);
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  EXPECT_EQ(origin_tip(line), git_in(device().bare, {"rev-parse", line}));
  EXPECT_EQ(last_note(), "The rewritten line is now on origin.");
}

// A line origin never had (its checkpoints were saved but not shared): the
// update has nothing on origin to replace, and the run says the line goes
// with the session's next push, which delivers it, instead of asking for
// another update that would end the same way.
TEST_F(LinePushes, AnUpdateOfALineOriginLacksLeavesItToTheSessionsNextPush) {
  save(kSessionId, "notes.txt", "notes\n");
  const std::string line = line_of(kSessionId);
  ASSERT_FALSE(origin_tip(line));
  advance_base("upstream.txt", "from upstream\n");
  start(kSessionId);
  ASSERT_TRUE(run_session_base_update(state(), kSessionId));
  ASSERT_EQ(device().wait_for_phase("completed"), "completed");
  EXPECT_FALSE(said_not_pushed("")) << "the run asked for what does not help";
  bool said_next_push = false;
  for (const auto& entry : get_session_base_update_state(state(), kSessionId).activity) {
    said_next_push = said_next_push || entry.summary ==
                                           "The rewritten line is not on origin yet; it goes there with the "
                                           "session's next push.";
  }
  EXPECT_TRUE(said_next_push) << last_note();
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  ASSERT_TRUE(substrate::publish::push_session_refs(device().bare, device().sid, kNoTokens));
  EXPECT_EQ(origin_tip(line), git_in(device().bare, {"rev-parse", line}));
}

class SecondUpdate : public LinePushes, public ::testing::WithParamInterface<bool> {};

// A second update of the line while the first one's push still waits: its
// own push (with origin back by its end) or its retry (with origin still out
// of reach) replaces the tip origin has from before the first, and the line
// is delivered.
TEST_P(SecondUpdate, OfALineStillQueuedTakesItsPlace) {
  const bool origin_back = GetParam();
  const Updated first = shared_and_updated_while_origin_is_away();
  advance_base("notes.txt", "theirs\n");
  start(kSessionId);
  const fs::path away = project_.temp / "origin-away";
  fs::rename(project_.origin, away);
  const bool ran = static_cast<bool>(run_session_base_update(state(), kSessionId));
  const std::string phase = device().wait_for_phase("blocked");
  if (origin_back) fs::rename(away, project_.origin);
  const bool resumed = ran && phase == "blocked" &&
                       apply_base_update_resolutions(state(), kSessionId, {{"notes.txt", ResolutionChoice::ours, {}}});
  const std::string ended = device().wait_for_phase("completed");
  if (!origin_back) fs::rename(away, project_.origin);
  ASSERT_TRUE(resumed) << phase;
  ASSERT_EQ(ended, "completed") << last_note();
  const std::string tip = git_in(device().bare, {"rev-parse", first.line});
  ASSERT_NE(tip, first.tip);
  if (origin_back) {
    EXPECT_EQ(origin_tip(first.line), tip) << "the second update's own push did not deliver the line";
  }
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  EXPECT_EQ(origin_tip(first.line), tip);
  if (!origin_back) {
    EXPECT_EQ(last_note(), "The rewritten line is now on origin.");
  }
}

INSTANTIATE_TEST_SUITE_P(OriginBack, SecondUpdate, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "OriginBack" : "OriginStillAway");
});

// The second update ends while a retry pass is pushing the first one's line
// (origin holds that pack, and with it the session's push turn): the pass
// puts the first line back after the second one was queued, and still the
// two make one push that delivers the line.
TEST_F(LinePushes, ASecondUpdateEndingDuringTheRetryOfTheFirstTakesItsPlace) {
  const Updated first = updated_then_stopped_on_a_conflict();

  hold_first_push_until(nullptr);
  std::stop_source stopping;
  auto retrying = stall([&] {
    return substrate::publish::PublishResult<std::size_t>(
        retry_pending_line_pushes(state(), stopping.get_token(), kPushLimit));
  });
  ASSERT_TRUE(wait_until_held(retrying));
  // The second update's push fails on a stalled origin, at its limit.
  server_.stall(true);
  runs_of(state()).line_push_limit = std::chrono::milliseconds{1000};
  ASSERT_TRUE(apply_base_update_resolutions(state(), kSessionId, {{"notes.txt", ResolutionChoice::ours, {}}}));
  ASSERT_EQ(device().wait_for_phase("completed"), "completed");
  stopping.request_stop();
  EXPECT_EQ(retrying.get().value(), 1u) << "the two updates of the line wait as two pushes";
  server_.stall(false);

  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  const std::string tip = git_in(device().bare, {"rev-parse", first.line});
  ASSERT_NE(tip, first.tip);
  EXPECT_EQ(origin_tip(first.line), tip);
}

// The second update ends while a retry pass pushes the first one's line
// and origin answers: the second update's push waits for the line, and
// once the retry has settled the first push, the second one is delivered
// instead of being given up on the tip origin had before.
TEST_F(LinePushes, ASecondUpdateEndingWhileTheRetryPushesTheFirstIsDelivered) {
  const Updated first = updated_then_stopped_on_a_conflict();

  hold_first_push_until(nullptr);
  auto retrying = stall([&] {
    return substrate::publish::PublishResult<std::size_t>(retry_pending_line_pushes(state(), {}, kPushLimit));
  });
  ASSERT_TRUE(wait_until_held(retrying));
  runs_of(state()).line_push_limit = std::chrono::milliseconds{1000};
  ASSERT_TRUE(apply_base_update_resolutions(state(), kSessionId, {{"notes.txt", ResolutionChoice::ours, {}}}));
  ASSERT_EQ(device().wait_for_phase("completed"), "completed");
  end_hold();
  ASSERT_TRUE(retrying.get());
  EXPECT_FALSE(said_not_pushed(kGivenUpNoteEnd)) << last_note();

  runs_of(state()).line_push_limit = kPushLimit;
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  const std::string tip = git_in(device().bare, {"rev-parse", first.line});
  ASSERT_NE(tip, first.tip);
  EXPECT_EQ(origin_tip(first.line), tip) << "origin keeps a stale tip of the line";
}

// The second update ends while the retry of the first waits for the
// session's push turn: the retry then finds the line moved on past its
// rewrite and hands origin's old tip on to the second update's push, which
// delivers the line.
TEST_F(LinePushes, ASecondUpdateEndingWhileTheRetryWaitsForTheTurnIsDelivered) {
  const Updated first = updated_then_stopped_on_a_conflict();

  auto repo = environment::open_repository(device().bare);
  ASSERT_TRUE(repo);
  std::optional<substrate::publish::SessionPushTurn> turn =
      substrate::publish::wait_for_push_turn(repo->get(), device().sid);
  ASSERT_TRUE(turn);
  std::atomic<bool> waiting_for_turn{false};
  auto retrying = std::async(std::launch::async, [&] { return retry_pending_line_pushes(state(), {}, kPushLimit); });
  // The turn is let go once the retry waits for it (or has ended).
  ASSERT_TRUE(wait_until([&] {
    return substrate::publish::push_waiters(repo->get(), device().sid) > 0 ||
           retrying.wait_for(0s) == std::future_status::ready;
  }));
  waiting_for_turn = substrate::publish::push_waiters(repo->get(), device().sid) > 0;
  runs_of(state()).line_push_limit = std::chrono::milliseconds{1000};
  const bool resolved =
      static_cast<bool>(apply_base_update_resolutions(state(), kSessionId, {{"notes.txt", ResolutionChoice::ours, {}}}));
  const std::string ended = device().wait_for_phase("completed");
  turn.reset();
  const std::size_t left = retrying.get();
  ASSERT_TRUE(waiting_for_turn) << "the retry never waited for the turn: the case under test is not set up";
  ASSERT_TRUE(resolved);
  ASSERT_EQ(ended, "completed");
  EXPECT_EQ(left, 1u) << "the second update's push was not kept";
  EXPECT_FALSE(said_not_pushed(kGivenUpNoteEnd)) << last_note();

  runs_of(state()).line_push_limit = kPushLimit;
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  const std::string tip = git_in(device().bare, {"rev-parse", first.line});
  ASSERT_NE(tip, first.tip);
  EXPECT_EQ(origin_tip(first.line), tip) << "the line is not delivered";
}

// What happens between the failed push at the update and the retry.
enum class Meanwhile {
  origins_line_moved,    // another device pushed onto origin's old line
  the_line_left_it,      // the line here went back to origin's tip
  the_line_is_gone,      // the line ref was removed here
  session_unregistered,  // the session left this device's registry
  origin_out_of_reach,
  account_unusable,  // the account's renewal fails
  origin_refuses,    // a hook of origin's refuses the push
  turn_held,  // another push of the session holds its turn past the limit
  origin_stalls,
};

struct RetryCase {
  const char* name;
  Meanwhile meanwhile;
  // Whether the line leaves the queue, and the note it leaves on the run.
  bool dropped;
};

void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }

class QueuedLinePush : public LinePushes, public ::testing::WithParamInterface<RetryCase> {};

// A line that no later push can deliver leaves the queue with a note that
// says what to do; one that a later push can stays queued, and once what
// kept it is over, the next retry delivers it.
TEST_P(QueuedLinePush, LeavesTheQueueOnlyWhenNoLaterPushCanDeliverIt) {
  const RetryCase& c = GetParam();
  const Updated updated = shared_and_updated_while_origin_is_away();
  ASSERT_TRUE(said_it_will_be_retried());
  const std::string last_before = last_note();

  std::string expected_origin = updated.old_tip;
  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPushLimit);
  const fs::path away = project_.temp / "origin-away";
  std::optional<std::future<substrate::publish::PublishResult<substrate::publish::PublishOutcome>>> publishing;
  switch (c.meanwhile) {
    case Meanwhile::origins_line_moved: expected_origin = push_onto_origin_line(updated.line, updated.old_tip); break;
    case Meanwhile::the_line_left_it: git_in(device().bare, {"update-ref", updated.line, updated.old_tip}); break;
    case Meanwhile::the_line_is_gone: git_in(device().bare, {"update-ref", "-d", updated.line}); break;
    case Meanwhile::session_unregistered: ASSERT_TRUE(device().sessions->remove_session(kSessionId)); break;
    case Meanwhile::origin_out_of_reach: fs::rename(project_.origin, away); break;
    case Meanwhile::account_unusable: set_account(Account::renewal_fails); break;
    case Meanwhile::origin_refuses: refuse_pushes(); break;
    case Meanwhile::turn_held:
      hold_first_push_until(nullptr);
      publishing.emplace(stall([&] {
        return substrate::publish::publish_session_line(device().bare, device().sid, "feature/x", kNoTokens, false);
      }));
      ASSERT_TRUE(wait_until_held(*publishing));
      limit = 2s;
      break;
    case Meanwhile::origin_stalls:
      server_.stall(true);
      limit = 2s;
      break;
  }

  EXPECT_EQ(retry_pending_line_pushes(state(), {}, limit), c.dropped ? 0u : 1u);
  switch (c.meanwhile) {
    case Meanwhile::origin_out_of_reach: fs::rename(away, project_.origin); break;
    case Meanwhile::account_unusable: set_account(Account::working); break;
    case Meanwhile::turn_held: {
      end_hold();
      auto published = publishing->get();
      ASSERT_TRUE(published) << published.error().message;
      break;
    }
    case Meanwhile::origin_stalls: server_.stall(false); break;
    default: break;
  }
  EXPECT_EQ(origin_tip(updated.line), expected_origin);

  if (c.dropped) {
    const std::string note = last_note();
    if (c.meanwhile == Meanwhile::session_unregistered) {
      EXPECT_EQ(note, kDeletedNote);
    } else if (c.meanwhile == Meanwhile::origin_refuses) {
      EXPECT_TRUE(note.starts_with("The rewritten line could not be pushed to origin and will not be retried: origin "
                                   "refused it (") &&
                  note.find("pushes to session lines are turned off here") != std::string::npos)
          << note;
    } else {
      EXPECT_TRUE(note.starts_with(kFailedNoteStart) && note.ends_with(kGivenUpNoteEnd)) << note;
    }
    EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
    EXPECT_EQ(origin_tip(updated.line), expected_origin) << "a line given up on was pushed";
    return;
  }
  EXPECT_EQ(last_note(), last_before) << "a line still queued was said to be given up or delivered";
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  EXPECT_EQ(origin_tip(updated.line), updated.tip);
  EXPECT_EQ(last_note(), "The rewritten line is now on origin.");
}

INSTANTIATE_TEST_SUITE_P(
    Meanwhile, QueuedLinePush,
    ::testing::Values(RetryCase{"OriginsLineMoved", Meanwhile::origins_line_moved, true},
                      RetryCase{"TheLineLeftTheUpdate", Meanwhile::the_line_left_it, true},
                      RetryCase{"TheLineIsGone", Meanwhile::the_line_is_gone, true},
                      RetryCase{"TheSessionIsUnregistered", Meanwhile::session_unregistered, true},
                      RetryCase{"OriginOutOfReach", Meanwhile::origin_out_of_reach, false},
                      RetryCase{"OriginRefusesIt", Meanwhile::origin_refuses, true},
                      RetryCase{"TheAccountCannotBeRenewed", Meanwhile::account_unusable, false},
                      RetryCase{"AnotherPushHoldsTheTurn", Meanwhile::turn_held, false},
                      RetryCase{"OriginStalls", Meanwhile::origin_stalls, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two lines wait; origin holds the first one's pack past its limit. The
// second gets a limit of its own and is delivered in the same pass.
TEST_F(LinePushes, ALineStalledAtOriginLeavesTheNextLineItsOwnTime) {
  add_session(kOtherSessionId, "feature/y");
  share(kSessionId, "notes.txt", "notes\n");
  share(kOtherSessionId, "other.txt", "other\n");
  advance_base("upstream.txt", "from upstream\n");
  start(kSessionId);
  start(kOtherSessionId);
  const Updated first = update_while_origin_is_away(kSessionId);
  const Updated second = update_while_origin_is_away(kOtherSessionId);

  // Long enough for the second line's whole push on a busy machine.
  constexpr auto kLimit = 10s;
  hold_first_push_until(nullptr);
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kLimit), 1u);
  EXPECT_EQ(origin_tip(second.line), second.tip) << "the stalled first line used up the second one's time";
  EXPECT_EQ(last_note(kOtherSessionId), "The rewritten line is now on origin.");
  EXPECT_EQ(origin_tip(first.line), first.old_tip);
}

// The session is deleted while its retry waits for the session's push turn,
// after the look before it: the retry pushes nothing and says why.
TEST_F(LinePushes, ASessionDeletedWhileItsRetryWaitsForTheTurnGetsNothingPushed) {
  const Updated updated = shared_and_updated_while_origin_is_away();
  auto repo = environment::open_repository(device().bare);
  ASSERT_TRUE(repo);
  std::atomic<bool> deleted{false};
  // The publish holds the turn until the retry waits for it; the session is
  // deleted then, and the turn passes on.
  hold_first_push_until([&] {
    if (substrate::publish::push_waiters(repo->get(), device().sid) == 0) return false;
    deleted = static_cast<bool>(substrate::lifecycle::write_session_tombstone(device().bare, device().sid,
                                                                              std::nullopt, "deleted", false));
    return true;
  });
  auto publishing = stall(
      [&] { return substrate::publish::publish_session_line(device().bare, device().sid, "feature/x", kNoTokens, false); });
  ASSERT_TRUE(wait_until_held(publishing));
  auto retrying = std::async(std::launch::async, [&] { return retry_pending_line_pushes(state(), {}, kPushLimit); });
  const bool retried = retrying.wait_for(2 * kPushLimit) == std::future_status::ready;
  end_hold();
  ASSERT_TRUE(publishing.get());
  ASSERT_TRUE(retried);
  ASSERT_TRUE(deleted) << "the retry never waited for the turn: the case under test is not set up";
  EXPECT_EQ(retrying.get(), 0u);
  EXPECT_EQ(origin_tip(updated.line), updated.old_tip) << "a deleted session's line reached origin";
  EXPECT_EQ(last_note(), kDeletedNote);
}

// How the push of an update that origin did not take came to be queued.
enum class Queued {
  out_of_reach,  // origin could not be reached at the update's end
  silent,        // origin answered nothing within the push's limit
  taken_over,    // a second update of the line, origin away again, took over the first one's push
};

struct RestartCase {
  const char* name;
  Queued queued;
};

void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

class QueuedAcrossARestart : public LinePushes, public ::testing::WithParamInterface<RestartCase> {
 protected:
  // The update (or two) of the case, its push queued as the case says.
  Updated queue_as(Queued queued) {
    Updated updated;
    if (queued == Queued::taken_over) {
      updated = updated_then_stopped_on_a_conflict();
      const fs::path away = project_.temp / "origin-away";
      fs::rename(project_.origin, away);
      const bool resolved = static_cast<bool>(
          apply_base_update_resolutions(state(), kSessionId, {{"notes.txt", ResolutionChoice::ours, {}}}));
      const std::string ended = device().wait_for_phase("completed");
      fs::rename(away, project_.origin);
      if (!resolved || ended != "completed") throw std::runtime_error("the second update ended " + ended);
      updated.tip = git_in(device().bare, {"rev-parse", updated.line});
    } else if (queued == Queued::silent) {
      // Origin falls silent once the update waits on a conflict, before its
      // push at the end.
      updated.session_id = kSessionId;
      updated.line = line_of(kSessionId);
      updated.old_tip = shared_and_blocked_on_a_conflict();
      runs_of(state()).line_push_limit = std::chrono::milliseconds{1000};
      server_.stall(true);
      const bool resolved = static_cast<bool>(take_ours());
      const std::string ended = device().wait_for_phase("completed");
      server_.stall(false);
      runs_of(state()).line_push_limit = kPushLimit;
      if (!resolved || ended != "completed") throw std::runtime_error("the update ended " + ended + ": " + last_note());
      updated.tip = git_in(device().bare, {"rev-parse", updated.line});
    } else {
      updated = shared_and_updated_while_origin_is_away();
    }
    return updated;
  }
};

// The program ends before origin takes the rewritten line, and starts again
// once origin is back: the retry delivers the line (with its archive of the
// tip origin had) as it would have without the restart, and once delivered
// the push is not kept for another start.
TEST_P(QueuedAcrossARestart, TheRetryAfterTheNextStartDeliversTheLine) {
  const Updated updated = queue_as(GetParam().queued);
  ASSERT_TRUE(said_it_will_be_retried());
  ASSERT_EQ(origin_tip(updated.line), updated.old_tip);

  EXPECT_EQ(restart(), 1u) << "the queued push did not outlive the program";
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  EXPECT_EQ(origin_tip(updated.line), updated.tip);
  const auto archive = substrate::publish::base_update_archive_ref_name(updated.line, updated.old_tip);
  ASSERT_TRUE(archive);
  EXPECT_EQ(origin_tip(*archive), updated.old_tip) << "origin's old tip was not archived there";
  EXPECT_EQ(restart(), 0u) << "a delivered push is retried again after the next start";
}

// After a start the worker's repository pass fetches origin before the
// retry's turn comes: the fetch finds origin still at the tip the update
// replaced, and the retry after it still delivers the rewritten line.
TEST_P(QueuedAcrossARestart, AFetchBeforeTheRetryLeavesItTheLine) {
  const Updated updated = queue_as(GetParam().queued);
  ASSERT_EQ(origin_tip(updated.line), updated.old_tip);

  ASSERT_EQ(restart(), 1u);
  ASSERT_TRUE(substrate::fetch_substrate_refs(device().bare, url_, kNoTokens));
  EXPECT_EQ(git_in(device().bare, {"rev-parse", updated.line}), updated.tip) << "the fetch took the line back";
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  EXPECT_EQ(origin_tip(updated.line), updated.tip) << "the retry after the fetch did not deliver the line";
  EXPECT_EQ(restart(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Queued, QueuedAcrossARestart,
                         ::testing::Values(RestartCase{"OriginOutOfReach", Queued::out_of_reach},
                                           RestartCase{"OriginSilent", Queued::silent},
                                           RestartCase{"TakenOverByTheNextUpdate", Queued::taken_over}),
                         [](const auto& info) { return std::string(info.param.name); });

// How a queued push was settled before the program ended.
enum class Settled {
  delivered,   // the retry took it to origin
  given_up,    // another device pushed onto origin's line meanwhile
  taken_over,   // the next update's push, origin back, delivered the line in its stead
};

struct SettledCase {
  const char* name;
  Settled settled;
};

void PrintTo(const SettledCase& c, std::ostream* out) { *out << c.name; }

class SettledBeforeARestart : public LinePushes, public ::testing::WithParamInterface<SettledCase> {};

// A push settled before the program ends is not retried after the next
// start: origin keeps what the settling left there.
TEST_P(SettledBeforeARestart, IsNotRetriedAfterTheNextStart) {
  const SettledCase& c = GetParam();
  const Updated updated = shared_and_updated_while_origin_is_away();
  std::string expected = updated.tip;
  switch (c.settled) {
    case Settled::delivered: ASSERT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u); break;
    case Settled::given_up:
      expected = push_onto_origin_line(updated.line, updated.old_tip);
      ASSERT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
      ASSERT_TRUE(said_not_pushed(kGivenUpNoteEnd)) << last_note();
      break;
    case Settled::taken_over: {
      // The second update stops on a conflict while origin is away, and
      // ends once origin is back.
      advance_base("notes.txt", "theirs\n");
      start(kSessionId);
      const fs::path away = project_.temp / "origin-away";
      fs::rename(project_.origin, away);
      const bool ran = static_cast<bool>(run_session_base_update(state(), kSessionId));
      const std::string phase = device().wait_for_phase("blocked");
      fs::rename(away, project_.origin);
      ASSERT_TRUE(ran && phase == "blocked") << phase;
      ASSERT_TRUE(apply_base_update_resolutions(state(), kSessionId, {{"notes.txt", ResolutionChoice::ours, {}}}));
      ASSERT_EQ(device().wait_for_phase("completed"), "completed") << last_note();
      expected = git_in(device().bare, {"rev-parse", updated.line});
      ASSERT_NE(expected, updated.tip);
      break;
    }
  }
  ASSERT_EQ(origin_tip(updated.line), expected);

  EXPECT_EQ(restart(), 0u) << "a settled push was queued again at the next start";
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  EXPECT_EQ(origin_tip(updated.line), expected);
}

INSTANTIATE_TEST_SUITE_P(Settled, SettledBeforeARestart,
                         ::testing::Values(SettledCase{"Delivered", Settled::delivered},
                                           SettledCase{"GivenUp", Settled::given_up},
                                           SettledCase{"TakenOverByTheNextUpdate", Settled::taken_over}),
                         [](const auto& info) { return std::string(info.param.name); });

// What became of a stored push's session or row while the program was not
// running.
enum class Stale {
  session_deleted,    // the session is no longer registered, nor stored
  line_not_sessions,  // the stored line is no line of the session's
  tip_not_an_oid,     // a stored tip is not a full object id
};

struct StaleCase {
  const char* name;
  Stale stale;
};

void PrintTo(const StaleCase& c, std::ostream* out) { *out << c.name; }

class StaleStoredPush : public LinePushes, public ::testing::WithParamInterface<StaleCase> {};

// A stored push that the next start cannot retry is dropped from the store,
// not queued: it is not tried then, nor after a later start with the
// session registered, and nothing reaches origin.
TEST_P(StaleStoredPush, IsDroppedAtTheNextStart) {
  const StaleCase& c = GetParam();
  const Updated updated = shared_and_updated_while_origin_is_away();
  std::vector<std::string> registered = {kSessionId};
  switch (c.stale) {
    case Stale::session_deleted: registered.clear(); break;
    case Stale::line_not_sessions: tamper_with_stored_pushes("line_ref = 'refs/heads/main'"); break;
    case Stale::tip_not_an_oid: tamper_with_stored_pushes("original_tip = 'HEAD~1'"); break;
  }
  EXPECT_EQ(restart(registered), 0u) << "a stored push that cannot be retried was queued";
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  EXPECT_EQ(restart({kSessionId}), 0u) << "the stale push was kept in the store";
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  EXPECT_EQ(origin_tip(updated.line), updated.old_tip) << "a stale stored push reached origin";
}

INSTANTIATE_TEST_SUITE_P(Stale, StaleStoredPush,
                         ::testing::Values(StaleCase{"SessionDeleted", Stale::session_deleted},
                                           StaleCase{"LineNotTheSessions", Stale::line_not_sessions},
                                           StaleCase{"TipNotAnObjectId", Stale::tip_not_an_oid}),
                         [](const auto& info) { return std::string(info.param.name); });

// What kept a start from telling whether a stored push can be retried.
enum class Unsure {
  session_not_loaded,  // the session is stored, open, but this start did not load it
  repository_missing,  // the project's repository folder is not there for now
};

struct UnsureCase {
  const char* name;
  Unsure unsure;
};

void PrintTo(const UnsureCase& c, std::ostream* out) { *out << c.name; }

class UnsureStoredPush : public LinePushes, public ::testing::WithParamInterface<UnsureCase> {};

// A start that cannot tell whether a stored push can be retried neither
// tries it nor forgets it: the first start after the cause is over queues
// it, and its retry delivers the line.
TEST_P(UnsureStoredPush, IsKeptForTheStartAfter) {
  const UnsureCase& c = GetParam();
  const Updated updated = shared_and_updated_while_origin_is_away();
  const fs::path bare = device().bare;
  const fs::path moved = bare.parent_path() / "moved.git";
  std::vector<std::string> registered = {kSessionId};
  std::function<void()> while_down;
  switch (c.unsure) {
    case Unsure::session_not_loaded: {
      auto db = state().db().get().value();
      const std::string session_id = kSessionId;
      const db::Param params[] = {db::Param(session_id), db::Param(device().project_id)};
      ASSERT_TRUE(db::execute_write(db, "INSERT OR IGNORE INTO agent_configs (id, name, agent_type, executable_path, "
                                        "created_at, updated_at) VALUES ('agent-1', 'agent', 'claude', 'claude', "
                                        "'now', 'now')",
                                    {}));
      ASSERT_TRUE(db::execute_write(db,
                                    "INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, status, "
                                    "created_at, updated_at) "
                                    "VALUES (?1, ?2, 'agent-1', 'claude', 'ready', 'now', 'now')",
                                    params));
      registered.clear();
      break;
    }
    case Unsure::repository_missing: while_down = [&] { fs::rename(bare, moved); }; break;
  }
  EXPECT_EQ(restart(registered, while_down), 0u) << "a stored push that could not be checked was queued";
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  EXPECT_EQ(origin_tip(updated.line), updated.old_tip);
  while_down = [&] {
    if (fs::exists(moved)) fs::rename(moved, bare);
  };
  EXPECT_EQ(restart({kSessionId}, while_down), 1u) << "the stored push was forgotten for good";
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  EXPECT_EQ(origin_tip(updated.line), updated.tip);
}

INSTANTIATE_TEST_SUITE_P(Unsure, UnsureStoredPush,
                         ::testing::Values(UnsureCase{"SessionNotLoaded", Unsure::session_not_loaded},
                                           UnsureCase{"RepositoryMissing", Unsure::repository_missing}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stored push whose repository path reaches the project's folder through
// a link is queued under the project's own path: the next update of the
// line, origin away again, takes it over, and the retry delivers the newest
// rewrite.
TEST_F(LinePushes, AStoredPushThroughALinkIsTakenOverByTheNextUpdate) {
  (void)shared_and_updated_while_origin_is_away();
  const fs::path link = env_.root() / "project-link.git";
  fs::create_directory_symlink(device().bare, link);
  tamper_with_stored_pushes("repo_path = '" + link.string() + "'");
  ASSERT_EQ(restart(), 1u);
  advance_base("later.txt", "later\n");
  start(kSessionId);
  const Updated second = update_while_origin_is_away(kSessionId);
  EXPECT_EQ(retry_pending_line_pushes(state(), {}, kPushLimit), 0u);
  EXPECT_EQ(origin_tip(second.line), second.tip) << "the later update did not take over the restored push";
}

// The store refuses to forget any push; the next update of a queued line,
// origin back, takes the queued push over: while its push is on its way the
// store holds the combined push (the old tip origin has, the newest
// rewrite), so that a program ending then retries that one after its start.
TEST_F(LinePushes, ATakeOverTheStoreCannotReplaceIsStillKept) {
  const Updated first = shared_and_updated_while_origin_is_away();
  auto db = state().db().get().value();
  ASSERT_TRUE(db::execute_write(db,
                                "CREATE TRIGGER refuse_forgetting BEFORE DELETE ON base_update_line_pushes "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                {}));
  // What the store holds as each pack reaches origin, until the test has
  // seen the update end.
  struct Seen {
    std::mutex mutex;
    bool looking = true;
    std::vector<std::string> pushes;
  };
  const auto seen = std::make_shared<Seen>();
  const std::function<void()> arm = [this, seen, db, &arm] {
    hold_first_push([this, seen, db, arm](const HttpRequestRecord&) {
      std::lock_guard lock(seen->mutex);
      if (!seen->looking) return;
      auto rows = db.pool->fetch_all("SELECT original_tip || ' ' || rewritten_tip AS push FROM base_update_line_pushes",
                                     {}, [](db::Row& row) { return row.text("push"); });
      if (rows) seen->pushes.insert(seen->pushes.end(), rows->begin(), rows->end());
      arm();
    });
  };
  // However the test ends, no look re-arms itself after it.
  struct StopLooking {
    std::shared_ptr<Seen> seen;
    ~StopLooking() {
      std::lock_guard lock(seen->mutex);
      seen->looking = false;
    }
  } const stop_looking{seen};
  arm();
  advance_base("later.txt", "later\n");
  start(kSessionId);
  ASSERT_TRUE(run_session_base_update(state(), kSessionId));
  ASSERT_EQ(device().wait_for_phase("completed"), "completed") << last_note();
  std::lock_guard lock(seen->mutex);
  seen->looking = false;
  hold_first_push(nullptr);
  const std::string tip = git_in(device().bare, {"rev-parse", first.line});
  ASSERT_EQ(origin_tip(first.line), tip);
  EXPECT_NE(std::find(seen->pushes.begin(), seen->pushes.end(), first.old_tip + " " + tip), seen->pushes.end())
      << "the push that took over the queued one was not kept while it was tried";
}

}  // namespace
}  // namespace quaverlin::base_update::testing
