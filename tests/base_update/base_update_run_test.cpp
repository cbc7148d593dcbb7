// A base update on real repositories: two devices over one origin, the
// claim between them, a replay that blocks on a conflict and completes with
// the user's decision, cancel, and the state the front end receives.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base_update/base_update_fixture.hpp"
#include "base_update/blocked_files.hpp"
#include "base_update/final_checkout.hpp"
#include "base_update/resolver_workspace.hpp"
#include "db/sessions.hpp"
#include "environment/copied_files.hpp"
#include "environment/credentials.hpp"
#include "environment/repository.hpp"
#include "records/record.hpp"
#include "semantic_diff/semantic_diff.hpp"
#include "semantic_diff/summary.hpp"
#include "support/git_fsck.hpp"
#include "support/scoped_env.hpp"
#include "support/wide_line_import.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/checkpoint/restore_checkpoint.hpp"
#include "substrate/checkpoint/restore_gate.hpp"
#include "substrate/fake_terminal.hpp"
#include "substrate/merge/session_merge.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/worktree/restore.hpp"
#include "time/clock.hpp"

namespace quaverlin::base_update::testing {
namespace {

using quaverlin::testing::GitHttpServer;
using quaverlin::testing::GitHttpServerOptions;
using quaverlin::testing::RepoBuilder;
using quaverlin::testing::TempEnv;

const environment::ForgeTokenLookup kNoTokens = environment::account_token(std::nullopt);

constexpr std::string_view kUtil = "def add(a, b):\n    return a + b\n";

class FixedClock {
 public:
  explicit FixedClock(std::int64_t ms) { set(ms); }
  ~FixedClock() { time::set_now_for_testing(std::nullopt); }
  void set(std::int64_t ms) { time::set_now_for_testing(time::from_unix_millis(ms)); }
};

class TwoDevices : public ::testing::Test {
 protected:
  TwoDevices() {
    fs::create_directories(env_.root() / "origin");
    auto seed = RepoBuilder::init(env_.root() / "seed");
    seed.write("util.py", kUtil);
    seed.commit_file("README.md", "hello\n", "first");
    run_git(env_.root(), {"clone", "--quiet", "--bare", "--", seed.path().string(), origin().string()});
    GitHttpServerOptions options{env_.root() / "origin"};
    options.before_answer = [this](const quaverlin::testing::HttpRequestRecord& request) {
      std::function<void(const quaverlin::testing::HttpRequestRecord&)> hook;
      {
        std::lock_guard lock(on_request_mutex_);
        hook = on_request_;
      }
      if (hook) hook(request);
    };
    server_ = std::make_unique<GitHttpServer>(std::move(options));
    url_ = server_->url("project.git");
    // Device A keeps its worktrees in the home folder the application resolves.
    a_ = std::make_unique<DeviceApp>(env_.root() / "device-a", url_, env_.home_dir());
    a_->sid = create_session_with_worktree(*a_, kSessionId);
  }

  [[nodiscard]] fs::path origin() const { return env_.root() / "origin" / "project.git"; }

  std::string save(const DeviceApp& device, const std::string& file, const std::string& text, const std::string& title) {
    write_file(device.worktree() / file, text);
    substrate::checkpoint::CheckpointRequest request;
    request.worktree = device.worktree();
    request.session_id = kSessionId;
    request.title = title;
    auto row = substrate::checkpoint::substrate_create_checkpoint(request);
    if (!row) throw std::runtime_error(row.error().display());
    return row->id;
  }

  // Device A's line with two checkpoints of case `n`, both on origin: the
  // line, its tip before the second (`kept`) and the second (`dropped`).
  struct TwoCheckpoints {
    std::string line, kept, dropped;
  };
  TwoCheckpoints two_checkpoints_on_origin(const std::string& n) {
    save(*a_, "zero.txt", "0." + n + "\n", "zero");
    TwoCheckpoints made;
    made.line = substrate::line_ref_name(a_->sid, a_->sid);
    made.kept = git_in(a_->bare, {"rev-parse", made.line});
    made.dropped = save(*a_, "one.txt", "1." + n + "\n", "one");
    if (!substrate::publish::push_session_refs(a_->bare, a_->sid, kNoTokens)) {
      throw std::runtime_error("the session's refs did not reach origin");
    }
    return made;
  }

  // Origin's main moves on with a change to README.md; `device` takes it in.
  void advance_base(const std::string& readme) {
    push_base({{"README.md", readme}, {"upstream.txt", "from upstream\n"}}, "upstream work");
  }
  // Origin's main gets one commit writing `files`.
  std::string push_base(const std::map<std::string, std::string>& files, const std::string& message) {
    return substrate::testing::push_onto_main(origin().string(),
                                              env_.root() / fmt::format("upstream-{}", ++upstream_clones_), files,
                                              message);
  }
  // Starts and runs device A's update up to its stop; answers the files it
  // stopped on.
  json::Array replay_until_blocked() {
    if (auto started = start_session_base_update(a_->state, kSessionId); !started) {
      throw std::runtime_error(started.error().display());
    }
    if (auto ran = run_session_base_update(a_->state, kSessionId); !ran) throw std::runtime_error(ran.error().display());
    if (const std::string phase = a_->wait_for_phase("blocked"); phase != "blocked") {
      throw std::runtime_error("the update ended " + phase + " instead of stopping");
    }
    return get_session_base_update_state(a_->state, kSessionId).phase.find("ownedFiles")->as_array();
  }
  // The session's agent is the script `body`, run as the resolver agent.
  void use_resolver_agent(const std::string& body) {
    testing::use_resolver_agent(*a_, env_.root() / "fake-agent.sh", body);
  }
  static void take_base(const DeviceApp& device) {
    git_in(device.bare, {"fetch", "--quiet", "origin"});
    git_in(device.bare, {"update-ref", "refs/heads/main", git_in(device.bare, {"rev-parse", "refs/remotes/origin/main"})});
  }

  // Origin runs `hook` before it answers each request, until it is set again.
  void on_origin_request(std::function<void(const quaverlin::testing::HttpRequestRecord&)> hook) {
    std::lock_guard lock(on_request_mutex_);
    on_request_ = std::move(hook);
  }

  TempEnv env_;
  int upstream_clones_ = 0;
  std::mutex on_request_mutex_;
  std::function<void(const quaverlin::testing::HttpRequestRecord&)> on_request_;
  std::unique_ptr<GitHttpServer> server_;
  std::string url_;
  std::unique_ptr<DeviceApp> a_;
};

TEST_F(TwoDevices, ClaimBlocksTheOtherDeviceUntilStaleAndAConflictResolvedOursCompletes) {
  const std::string c1 = save(*a_, "notes.txt", "notes\n", "add notes");
  const std::string c2 = save(*a_, "README.md", "hello from the session\n", "edit readme");
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  ASSERT_TRUE(substrate::publish::push_session_refs(a_->bare, a_->sid, kNoTokens));
  advance_base("hello from upstream\n");
  take_base(*a_);
  const std::string new_base = git_in(a_->bare, {"rev-parse", "refs/heads/main"});

  // Device B has the session too.
  DeviceApp b(env_.root() / "device-b", url_, env_.root() / "device-b" / "home");
  b.sid = a_->sid;
  ASSERT_TRUE(substrate::fetch_substrate_refs(b.bare, url_, kNoTokens));
  ASSERT_TRUE(substrate::worktree::ensure_session_worktree(b.bare, b.home, b.sid));
  take_base(b);

  const std::int64_t t0 = time::now_unix_millis();
  FixedClock clock(t0);
  {
    auto started = start_session_base_update(a_->state, kSessionId);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(started->phase.find("totalCheckpoints")->as_unsigned(), 2u);
  }
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("blocked"), "blocked");
  // The claim went to origin; the second checkpoint is the one blocked.
  const std::string claim_ref = substrate::session_ref_prefix(a_->sid) + "base-update-claim";
  EXPECT_FALSE(git_in(origin(), {"rev-parse", "--verify", claim_ref}).empty());
  auto blocked = get_session_base_update_state(a_->state, kSessionId);
  EXPECT_EQ(blocked.phase.find("blockedCheckpointId")->as_string(), c2);
  const auto& owned = blocked.phase.find("ownedFiles")->as_array();
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].find("path")->as_string(), "README.md");
  EXPECT_EQ(owned[0].find("oursText")->as_string(), "hello from the session\n");
  EXPECT_TRUE(blocked.phase.find("agentActiveFor")->is_null());

  // B is refused while A's claim is fresh, and takes over once it is stale.
  {
    ASSERT_TRUE(start_session_base_update(b.state, kSessionId));
  }
  clock.set(t0 + 60'000);
  auto refused = run_session_base_update(b.state, kSessionId);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Another device (" + a_->device_id +
                ") is running a base update on this session. Wait for it to finish, or wait 10 minutes for the "
                "stale-claim timeout if the other device crashed.");
  EXPECT_EQ(get_session_base_update_state(b.state, kSessionId).phase.find("phase")->as_string(), "pre-start");
  clock.set(t0 + 600'000);
  {
    ASSERT_TRUE(start_session_base_update(b.state, kSessionId));
  }
  ASSERT_TRUE(run_session_base_update(b.state, kSessionId));
  EXPECT_EQ(b.wait_for_phase("blocked"), "blocked");
  ASSERT_TRUE(cancel_session_base_update(b.state, kSessionId));
  EXPECT_EQ(get_session_base_update_state(b.state, kSessionId).phase.find("reason")->as_string(), "Cancelled by user");

  // A settles the conflict with its own side; the update completes.
  auto skip = apply_base_update_resolutions(a_->state, kSessionId, {{"README.md", ResolutionChoice::skip, {}}});
  ASSERT_FALSE(skip);
  EXPECT_EQ(skip.error().text(), "Cannot skip README.md during base update - pick ours, theirs, or merged.");
  auto wrong = apply_base_update_resolutions(a_->state, kSessionId, {{"other.txt", ResolutionChoice::ours, {}}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "resolution path set does not match blocked file set: missing: [\"README.md\"]; extra: [\"other.txt\"]");
  // Through the web remote, the choice written as an object of one entry.
  commands::CommandTable table;
  base_update_commands::register_base_update_commands(table);
  auto resumed = table.dispatch_web_remote(
      a_->state, "resume_session_base_update",
      json::parse(std::string(R"({"payload":{"sessionId":")") + kSessionId +
                  R"(","resolutions":[{"path":"README.md","choice":{"ours":null}}]}})")
          .value());
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");

  // The line sits on the new base with both checkpoints replayed; the old
  // tip is archived; the worktree follows; the line went to origin.
  const std::string tip = git_in(a_->bare, {"rev-parse", line});
  EXPECT_NE(tip, c2);
  EXPECT_EQ(git_in(a_->bare, {"merge-base", tip, new_base}), new_base);
  EXPECT_EQ(git_in(a_->bare, {"rev-list", "--count", new_base + ".." + tip}), "2");
  EXPECT_EQ(git_in(a_->bare, {"show", tip + ":README.md"}), "hello from the session");
  EXPECT_EQ(git_in(a_->bare, {"show", tip + ":upstream.txt"}), "from upstream");
  auto archive = substrate::publish::base_update_archive_ref_name(line, c2);
  ASSERT_TRUE(archive);
  EXPECT_EQ(git_in(a_->bare, {"rev-parse", *archive}), c2);
  EXPECT_EQ(read_file(a_->worktree() / "upstream.txt"), "from upstream\n");
  EXPECT_EQ(git_in(origin(), {"rev-parse", line}), tip);
  EXPECT_TRUE(git_in(a_->bare, {"for-each-ref", claim_ref}).empty());
  (void)c1;

  EXPECT_EQ(a_->sink->phases(), (std::vector<std::string>{"pre-start", "running", "blocked", "running", "completed"}));
  const auto final_state = get_session_base_update_state(a_->state, kSessionId);
  EXPECT_EQ(final_state.activity.back().summary, "Base update complete.");
  EXPECT_EQ(final_state.activity.front().summary, "Starting base update on 2 commits.");
  for (const auto& repository : {a_->bare, b.bare, origin()}) {
    EXPECT_EQ(quaverlin::testing::git_fsck_problems(repository), std::vector<std::string>{}) << repository;
  }
}

TEST_F(TwoDevices, CommitsPushedToTheBranchFromElsewhereRefuseTheStartWhileOnline) {
  save(*a_, "notes.txt", "notes\n", "add notes");
  ASSERT_TRUE(substrate::publish::publish_session_line(a_->bare, a_->sid, "feature/x", kNoTokens, false));
  advance_base("hello from upstream\n");
  take_base(*a_);
  // Our own published tip on origin is no reason to refuse.
  {
    auto started = start_session_base_update(a_->state, kSessionId);
    ASSERT_TRUE(started) << started.error().display();
  }

  auto elsewhere = RepoBuilder::clone(origin().string(), env_.root() / "elsewhere");
  elsewhere.checkout("feature/x");
  elsewhere.commit_file("hotfix.txt", "pushed by hand\n", "hotfix from a laptop");
  elsewhere.git({"push", "--quiet", "origin", "feature/x"});
  const std::string refused_text =
      "This session's remote branch has commits made outside Quaverlin. Import or discard those remote commits "
      "before updating from base.";
  auto refused = start_session_base_update(a_->state, kSessionId);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), error::ErrorCode::user_message);
  EXPECT_EQ(refused.error().text(), refused_text);
  // The check fetched nothing into the line: it is where the session left it.
  EXPECT_EQ(git_in(a_->bare, {"rev-parse", "refs/quaverlin/sessions/" + a_->sid + "/published"}),
            git_in(a_->bare, {"rev-parse", substrate::line_ref_name(a_->sid, a_->sid)}));

  // Offline the check is skipped and the start goes on.
  a_->state.network_online().store(false);
  {
    auto started = start_session_base_update(a_->state, kSessionId);
    ASSERT_TRUE(started) << started.error().display();
  }
  // Online again, a session without a branch has nowhere to look.
  a_->state.network_online().store(true);
  auto record = a_->sessions->get_session_state(kSessionId);
  ASSERT_TRUE(record);
  record->branch_name.reset();
  a_->sessions->put_session(*record);
  auto no_branch = start_session_base_update(a_->state, kSessionId);
  ASSERT_FALSE(no_branch);
  EXPECT_EQ(no_branch.error().text(),
            std::string("Session ") + kSessionId + " has no branch_name; publish needs a target branch");
}

TEST_F(TwoDevices, CancelWhileBlockedLeavesTheLineAndWorktreeAtTheOldTip) {
  save(*a_, "README.md", "mine\n", "edit readme");
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  const std::string old_tip = git_in(a_->bare, {"rev-parse", line});
  advance_base("theirs\n");
  take_base(*a_);
  {
    ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  }
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("blocked"), "blocked");
  // A second run asked while blocked (a second click) is refused and leaves
  // the blocked update its claim: no other device starts one beside it.
  const std::string claim_ref = substrate::session_ref_prefix(a_->sid) + "base-update-claim";
  ASSERT_FALSE(run_session_base_update(a_->state, kSessionId));
  EXPECT_FALSE(git_in(a_->bare, {"for-each-ref", claim_ref}).empty());
  ASSERT_TRUE(cancel_session_base_update(a_->state, kSessionId));
  const auto state = get_session_base_update_state(a_->state, kSessionId);
  EXPECT_EQ(state.phase.find("phase")->as_string(), "cancelled");
  EXPECT_EQ(state.activity.back().summary, "Update cancelled.");
  EXPECT_EQ(git_in(a_->bare, {"rev-parse", line}), old_tip);
  EXPECT_EQ(read_file(a_->worktree() / "README.md"), "mine\n");
  EXPECT_TRUE(git_in(a_->bare, {"for-each-ref", substrate::session_ref_prefix(a_->sid)}).find("base-update") ==
              std::string::npos);
  // A second cancel has nothing left to cancel; a resume has nothing to
  // resume.
  auto again = cancel_session_base_update(a_->state, kSessionId);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "No base update in progress for this session.");
  auto resume = apply_base_update_resolutions(a_->state, kSessionId, {});
  ASSERT_FALSE(resume);
  EXPECT_EQ(resume.error().text(), "This session isn't blocked - nothing to resume from.");
}

// Another run of the session (another instance of the program on this
// device) took the progress over while this one waited on a conflict: this
// run stops with a clear reason when it would next write, moves nothing, and
// leaves that run's progress and the claim alone.
TEST_F(TwoDevices, ARunWhoseProgressAnotherRunTookOverStopsWithoutOverwritingIt) {
  save(*a_, "README.md", "mine\n", "edit readme");
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  const std::string old_tip = git_in(a_->bare, {"rev-parse", line});
  advance_base("theirs\n");
  take_base(*a_);
  ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("blocked"), "blocked");
  const std::string progress_ref = substrate::session_ref_prefix(a_->sid) + "base-update-progress";
  const std::string claim_ref = substrate::session_ref_prefix(a_->sid) + "base-update-claim";
  auto theirs = substrate::base_update::read_base_update_progress(a_->bare, a_->sid).value().value();
  theirs.started_at_ms += 1;
  ASSERT_TRUE(substrate::base_update::clear_base_update_progress(a_->bare, a_->sid));
  auto other = substrate::base_update::write_base_update_progress(a_->bare, theirs, std::nullopt);
  ASSERT_TRUE(other);

  auto resumed = apply_base_update_resolutions(a_->state, kSessionId, {{"README.md", ResolutionChoice::ours, {}}});
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().text().starts_with("Another base update of this session is running; this one stopped "
                                                 "without moving the line"))
      << resumed.error().text();
  const auto state = get_session_base_update_state(a_->state, kSessionId);
  EXPECT_EQ(state.phase.find("phase")->as_string(), "cancelled");
  EXPECT_EQ(git_in(a_->bare, {"rev-parse", progress_ref}), *other);
  EXPECT_FALSE(git_in(a_->bare, {"rev-parse", "--verify", claim_ref}).empty());
  EXPECT_EQ(git_in(a_->bare, {"rev-parse", line}), old_tip);
  EXPECT_EQ(read_file(a_->worktree() / "README.md"), "mine\n");
}

// The session only indented the line the base edited: taking the base's
// line would drop the session's change, so the replay stops on it.
TEST_F(TwoDevices, AWhiteSpaceEditAgainstABaseEditOfTheSameLineBlocks) {
  save(*a_, "README.md", "  hello\n", "indent readme");
  advance_base("hello world\n");
  take_base(*a_);
  const auto owned = replay_until_blocked();
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].find("path")->as_string(), "README.md");
  ASSERT_TRUE(cancel_session_base_update(a_->state, kSessionId));
}

// "Update from base" asks origin first; out of reach, an "up to date" is
// only as of the last fetch, and says so.
TEST_F(TwoDevices, UpToDateWithOriginOutOfReachSaysItIsAsOfTheLastFetch) {
  server_.reset();
  auto offline = start_session_base_update(a_->state, kSessionId);
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().text().starts_with(
      "This session is up to date with its base branch as last fetched; origin could not be reached to check for "
      "newer commits ("))
      << offline.error().text();
}

TEST_F(TwoDevices, StartRefusalsAndTheIdleState) {
  auto idle = get_session_base_update_state(a_->state, "unknown-session");
  EXPECT_EQ(records::to_json(idle), R"({"sessionId":"unknown-session","phase":{"phase":"idle"},"activity":[]})");
  auto up_to_date = start_session_base_update(a_->state, kSessionId);
  ASSERT_FALSE(up_to_date);
  EXPECT_EQ(up_to_date.error().text(), "This session is already up to date with its base branch.");
  auto missing = start_session_base_update(a_->state, "no-such-session");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Session no-such-session not found");
  advance_base("theirs\n");
  take_base(*a_);
  write_file(a_->worktree() / "dirty.txt", "uncommitted\n");
  auto dirty = start_session_base_update(a_->state, kSessionId);
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error().text(),
            "Capture a checkpoint or discard the uncommitted changes in this session before updating from base.");
  auto not_started = run_session_base_update(a_->state, kSessionId);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().text(),
            "No base update in progress for this session - call start_session_base_update first.");
  auto renew = renew_session_base_update_lease(a_->state, kSessionId);
  ASSERT_FALSE(renew);
  EXPECT_EQ(renew.error().text(), "No base update in progress for this session.");
}

// A cancel answers only for an update under way on this device: an unknown
// session, one with no update here and one whose update has finished are
// refused, and the finished update stays as it ended.
TEST_F(TwoDevices, ACancelWithNoUpdateUnderWayIsRefused) {
  auto unknown = cancel_session_base_update(a_->state, "no-such-session");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), error::ErrorCode::not_found);
  EXPECT_EQ(unknown.error().text(), "Session no-such-session not found");
  auto none = cancel_session_base_update(a_->state, kSessionId);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(none.error().text(), "No base update in progress for this session.");

  advance_base("theirs\n");
  take_base(*a_);
  ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  auto finished = cancel_session_base_update(a_->state, kSessionId);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().text(), "The update has finished and can no longer be cancelled.");
  const auto state = get_session_base_update_state(a_->state, kSessionId);
  EXPECT_EQ(state.phase.find("phase")->as_string(), "completed");
  EXPECT_EQ(state.activity.back().summary, "Base update complete.");
}

// A copy the program placed alone in a folder of its own is no change that
// holds the start, which a checkpoint could not take; another file beside
// it is.
TEST_F(TwoDevices, ACopyAloneInItsFolderDoesNotHoldTheStart) {
  advance_base("theirs\n");
  take_base(*a_);
  write_file(a_->worktree() / "docker/.env", "TOKEN=1\n");
  ASSERT_TRUE(environment::record_copied_file(a_->worktree(), "docker/.env"));
  write_file(a_->worktree() / "docker/notes.txt", "uncommitted\n");
  auto dirty = start_session_base_update(a_->state, kSessionId);
  ASSERT_FALSE(dirty);
  EXPECT_EQ(dirty.error().text(),
            "Capture a checkpoint or discard the uncommitted changes in this session before updating from base.");
  fs::remove(a_->worktree() / "docker/notes.txt");
  auto started = start_session_base_update(a_->state, kSessionId);
  EXPECT_TRUE(started) << started.error().display();
  EXPECT_EQ(read_file(a_->worktree() / "docker/.env"), "TOKEN=1\n");
}

// A renewal asked as the update ends (cancelled while blocked, or finished)
// waits for the claim's turn the release holds, then finds the run ended and
// refuses: neither origin nor this device holds the claim afterwards.
TEST_F(TwoDevices, ARenewalAsTheUpdateEndsWritesNoClaimAfterItsRelease) {
  enum class End { cancel, finish };
  for (const End end : {End::cancel, End::finish}) {
    SCOPED_TRACE(end == End::cancel ? "cancel" : "finish");
    save(*a_, "README.md", end == End::cancel ? "mine\n" : "mine too\n", "edit readme");
    advance_base(end == End::cancel ? "theirs\n" : "theirs too\n");
    take_base(*a_);
    replay_until_blocked();
    const std::string claim_ref = substrate::session_ref_prefix(a_->sid) + "base-update-claim";
    ASSERT_FALSE(git_in(origin(), {"for-each-ref", claim_ref}).empty());
    auto run = lookup_base_update_run(a_->state, kSessionId);
    ASSERT_TRUE(run);

    std::unique_lock turn(run->claim_mutex);
    auto renewal = std::async(std::launch::async, [&] { return renew_session_base_update_lease(a_->state, kSessionId); });
    std::future<Result<void>> ending;
    if (end == End::cancel) {
      ending = std::async(std::launch::async, [&] { return cancel_session_base_update(a_->state, kSessionId); });
    } else {
      ASSERT_TRUE(apply_base_update_resolutions(a_->state, kSessionId, {{"README.md", ResolutionChoice::ours, {}}}));
    }
    const std::string tag = end == End::cancel ? "cancelled" : "completed";
    std::string seen;
    for (int i = 0; i < 400 && seen != tag; ++i) {
      seen = get_session_base_update_state(a_->state, kSessionId).phase.find("phase")->as_string();
      if (seen != tag) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    turn.unlock();
    ASSERT_EQ(seen, tag);
    if (ending.valid()) {
      ASSERT_TRUE(ending.get());
    }
    ASSERT_EQ(a_->wait_for_phase(tag), tag);

    auto renewed = renewal.get();
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().text(), "This session's base update has ended; its claim is released and is not renewed.");
    EXPECT_TRUE(git_in(origin(), {"for-each-ref", claim_ref}).empty());
    EXPECT_TRUE(git_in(a_->bare, {"for-each-ref", claim_ref}).empty());
  }
}

// When the claim in `repo` says it was taken; nothing without one.
std::optional<std::uint64_t> claimed_at(const fs::path& repo, const std::string& sid) {
  auto opened = environment::open_repository(repo);
  if (!opened) throw std::runtime_error(opened.error().display());
  auto claim = substrate::base_update::read_base_update_claim(opened->get(), sid);
  if (!claim) throw std::runtime_error(claim.error().message);
  if (!*claim) return std::nullopt;
  return (*claim)->claimed_at_ms;
}

// A blocked update left with no front end renewing its claim: the worker
// keeps it fresh here and on origin, no more than every three minutes
// counting the front end's renewals, and not at all once the update ended.
TEST_F(TwoDevices, TheWorkerRenewsTheClaimOfABlockedUpdateEveryFewMinutes) {
  save(*a_, "README.md", "mine\n", "edit readme");
  advance_base("theirs\n");
  take_base(*a_);
  const std::int64_t t0 = time::now_unix_millis();
  FixedClock clock(t0);
  replay_until_blocked();
  const auto at = [&](std::int64_t offset) { return static_cast<std::uint64_t>(t0 + offset); };
  ASSERT_EQ(claimed_at(a_->bare, a_->sid), at(0));

  enum class By { worker, front_end };
  struct Step {
    std::int64_t offset_ms;
    By by;
    std::int64_t claimed_offset_ms;  // the claim's time afterwards
  };
  const Step steps[] = {
      {60'000, By::worker, 0},         {180'000, By::worker, 180'000},    {240'000, By::worker, 180'000},
      {300'000, By::front_end, 300'000}, {420'000, By::worker, 300'000}, {480'000, By::worker, 480'000},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.offset_ms);
    clock.set(t0 + step.offset_ms);
    if (step.by == By::worker) {
      renew_base_update_claims(a_->state);
    } else {
      ASSERT_TRUE(renew_session_base_update_lease(a_->state, kSessionId));
    }
    EXPECT_EQ(claimed_at(a_->bare, a_->sid), at(step.claimed_offset_ms));
    EXPECT_EQ(claimed_at(origin(), a_->sid), at(step.claimed_offset_ms));
  }

  ASSERT_TRUE(cancel_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("cancelled"), "cancelled");
  clock.set(t0 + 1'200'000);
  renew_base_update_claims(a_->state);
  EXPECT_EQ(claimed_at(a_->bare, a_->sid), std::nullopt);
  EXPECT_EQ(claimed_at(origin(), a_->sid), std::nullopt);
}

}  // namespace
}  // namespace quaverlin::base_update::testing

namespace quaverlin::base_update::testing {
namespace {

TEST_F(TwoDevices, AResolverAgentThatStripsTheMarkersLetsTheUpdateComplete) {
  save(*a_, "README.md", "mine\n", "edit readme");
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  advance_base("theirs\n");
  take_base(*a_);
  // A stand-in for the agent's command line: reads the prompt, finds its
  // scratch folder there and removes every conflict marker line.
  use_resolver_agent("dir=$(sed -n 's/^- Work only in this temporary resolver workspace: //p')\n"
                     "find \"$dir\" -type f -exec sed -i -e '/^<<<<<<<\\|^>>>>>>>\\|^=======\\|^|||||||/d' {} +\n"
                     "echo resolved the files\n");
  {
    ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  }
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("blocked"), "blocked");
  {
    auto sent = send_base_update_conflict_prompt_to_agent(a_->state, kSessionId);
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_TRUE(*sent);
  }
  const std::string reached = a_->wait_for_phase("completed");
  if (reached != "completed") {
    for (const auto& entry : get_session_base_update_state(a_->state, kSessionId).activity) ADD_FAILURE() << entry.summary;
  }
  ASSERT_EQ(reached, "completed");
  const std::string tip = git_in(a_->bare, {"rev-parse", line});
  EXPECT_EQ(git_in(a_->bare, {"show", tip + ":README.md"}), "mine\nhello\ntheirs");
  const auto state = get_session_base_update_state(a_->state, kSessionId);
  std::vector<std::string> summaries;
  for (const auto& entry : state.activity) summaries.push_back(entry.summary);
  EXPECT_NE(std::find(summaries.begin(), summaries.end(), "resolved the files"), summaries.end());
  EXPECT_NE(std::find(summaries.begin(), summaries.end(), "The agent resolved every conflict - continuing the update."),
            summaries.end());
  // The scratch folder is gone.
  EXPECT_FALSE(fs::exists(a_->home / "tmp" / "base-update-agent"));
}

// Whether the process `pid` has ended (an unreaped zombie counts).
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool gone_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What an agent that gives up leaves running in the background: in its
// group with the output let go, in its group holding the output open, and
// in a session of its own.
struct Leftover {
  const char* name;
  const char* command;
  friend void PrintTo(const Leftover& leftover, std::ostream* out) { *out << leftover.name; }
};

class ResolverAgentLeftovers : public TwoDevices, public ::testing::WithParamInterface<Leftover> {};

TEST_P(ResolverAgentLeftovers, EndWithTheTurnAndTheSession) {
  save(*a_, "README.md", "mine\n", "edit readme");
  advance_base("theirs\n");
  take_base(*a_);
  const fs::path pid_file = env_.root() / "leftover.pid";
  use_resolver_agent(fmt::format("{} &\necho $! > '{}.tmp' && mv '{}.tmp' '{}'\nexit 1\n", GetParam().command,
                                 pid_file.string(), pid_file.string(), pid_file.string()));
  replay_until_blocked();
  auto sent = send_base_update_conflict_prompt_to_agent(a_->state, kSessionId);
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(*sent);

  // The turn comes to its end, whatever the leftover holds open.
  auto run = lookup_base_update_run(a_->state, kSessionId);
  ASSERT_TRUE(run);
  auto agent_running = [&] {
    std::lock_guard lock(run->mutex);
    return run->run.agent_running;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (agent_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t leftover = static_cast<pid_t>(std::stoi(read_file(pid_file)));
  EXPECT_FALSE(agent_running()) << "the agent's turn never ended";

  end_session_base_update_programs(a_->state, kSessionId);
  EXPECT_TRUE(gone_within(leftover, std::chrono::seconds(60))) << "the agent's leftover runs on";
  if (!process_gone(leftover)) ::kill(leftover, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Background, ResolverAgentLeftovers,
    ::testing::Values(Leftover{"OutputLetGo", "sleep 600 >/dev/null 2>&1"}, Leftover{"HoldingTheOutput", "sleep 600"},
                      Leftover{"InASessionOfItsOwn", "setsid sleep 600 >/dev/null 2>&1"}),
    [](const ::testing::TestParamInfo<Leftover>& info) { return std::string(info.param.name); });

// Two checkpoints that both conflict with the base on f.txt and g.txt: the
// first (A) adds both files where the base adds them too, the second (B)
// edits both again.
struct ConflictingPair {
  std::string a, b;
};

// Polls `done` for up to a minute.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The cancel of a run whose agent still works returns once the agent is
// gone: a start right after cannot take what it would have gone on to write.
TEST_F(TwoDevices, ACancelEndsTheResolverAgentBeforeANewStart) {
  save(*a_, "README.md", "mine\n", "edit readme");
  advance_base("theirs\n");
  take_base(*a_);
  const fs::path pid_file = env_.root() / "agent.pid";
  const fs::path release = env_.root() / "release";
  use_resolver_agent(fmt::format("dir=$(sed -n 's/^- Work only in this temporary resolver workspace: //p')\n"
                                 "echo $$ > '{0}.tmp' && mv '{0}.tmp' '{0}'\n"
                                 "while [ ! -e '{1}' ]; do sleep 0.05; done\n"
                                 "find \"$dir\" -type f -exec sed -i -e '/^<<<<<<<\\|^>>>>>>>\\|^=======\\|^|||||||/d' {{}} +\n",
                                 pid_file.string(), release.string()));
  replay_until_blocked();
  auto sent = send_base_update_conflict_prompt_to_agent(a_->state, kSessionId);
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(*sent);
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
  const pid_t agent = static_cast<pid_t>(std::stoi(read_file(pid_file)));

  ASSERT_TRUE(cancel_session_base_update(a_->state, kSessionId));
  EXPECT_TRUE(process_gone(agent)) << "the cancelled run's agent still works";
  write_file(release, "");
  replay_until_blocked();
  EXPECT_TRUE(process_gone(agent));
  auto run = lookup_base_update_run(a_->state, kSessionId);
  ASSERT_TRUE(run);
  {
    std::lock_guard lock(run->mutex);
    ASSERT_TRUE(run->run.blocked);
    EXPECT_TRUE(run->run.blocked->hand_merged.empty());
    EXPECT_FALSE(run->run.agent_running);
  }
  if (!process_gone(agent)) ::kill(agent, SIGKILL);
}

// How the agent leaves A's files: every file settled (the hand-off), or
// f.txt settled and g.txt still marked (the turn's end).
struct AgentOutcome {
  const char* name;
  const char* writes;
  const char* last_word;  // the agent's last word on A
  friend void PrintTo(const AgentOutcome& outcome, std::ostream* out) { *out << outcome.name; }
};

class WorkForAnEarlierCheckpoint : public TwoDevices, public ::testing::WithParamInterface<AgentOutcome> {
 protected:
  ConflictingPair conflicting_pair() {
    write_file(a_->worktree() / "g.txt", "g from A\n");
    ConflictingPair made;
    made.a = save(*a_, "f.txt", "f from A\n", "A");
    write_file(a_->worktree() / "g.txt", "g from B\n");
    made.b = save(*a_, "f.txt", "f from B\n", "B");
    push_base({{"f.txt", "f from the base\n"}, {"g.txt", "g from the base\n"}}, "f and g");
    take_base(*a_);
    return made;
  }
  std::string blocked_on() {
    return get_session_base_update_state(a_->state, kSessionId).phase.find("blockedCheckpointId")->as_string();
  }
  std::map<std::string, std::string> hand_merged() {
    auto run = lookup_base_update_run(a_->state, kSessionId);
    std::lock_guard lock(run->mutex);
    return run->run.blocked ? run->run.blocked->hand_merged : std::map<std::string, std::string>{};
  }
  // Resumes A with the base's side and waits for the stop on B.
  void move_on_to(const ConflictingPair& pair) {
    auto resumed = apply_base_update_resolutions(
        a_->state, kSessionId, {{"f.txt", ResolutionChoice::theirs, {}}, {"g.txt", ResolutionChoice::theirs, {}}});
    ASSERT_TRUE(resumed) << resumed.error().display();
    ASSERT_EQ(a_->wait_for_phase("blocked"), "blocked");
    ASSERT_EQ(blocked_on(), pair.b);
  }
  // B resolved with its own side: its edits are what the line keeps.
  void finish_keeping_b() {
    ASSERT_TRUE(apply_base_update_resolutions(
        a_->state, kSessionId, {{"f.txt", ResolutionChoice::ours, {}}, {"g.txt", ResolutionChoice::ours, {}}}));
    ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
    const std::string tip = git_in(a_->bare, {"rev-parse", substrate::line_ref_name(a_->sid, a_->sid)});
    EXPECT_EQ(git_in(a_->bare, {"show", tip + ":f.txt"}), "f from B");
    EXPECT_EQ(git_in(a_->bare, {"show", tip + ":g.txt"}), "g from B");
  }
};

// The agent asked on A is still at work: a resume is refused. Should the run
// move on all the same (a resume in the moment the agent hands its files
// over), what the agent made for A never lands on B.
TEST_P(WorkForAnEarlierCheckpoint, TheAgentsFilesStayWithTheirCheckpoint) {
  const auto pair = conflicting_pair();
  const fs::path go = env_.root() / "go";
  use_resolver_agent(fmt::format("dir=$(sed -n 's/^- Work only in this temporary resolver workspace: //p')\n"
                                 "while [ ! -e '{}' ]; do sleep 0.05; done\n{}\n",
                                 go.string(), GetParam().writes));
  replay_until_blocked();
  ASSERT_EQ(blocked_on(), pair.a);
  auto sent = send_base_update_conflict_prompt_to_agent(a_->state, kSessionId);
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(*sent);

  auto refused = apply_base_update_resolutions(
      a_->state, kSessionId, {{"f.txt", ResolutionChoice::theirs, {}}, {"g.txt", ResolutionChoice::theirs, {}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "The agent is still resolving this conflict - wait for it to finish, or cancel the update.");
  EXPECT_EQ(blocked_on(), pair.a);

  auto run = lookup_base_update_run(a_->state, kSessionId);
  {
    std::lock_guard lock(run->mutex);
    run->run.agent_running = false;  // as the hand-off lets go of the run
  }
  move_on_to(pair);
  write_file(go, "");
  const std::string last_word = fmt::format(fmt::runtime(GetParam().last_word), short_checkpoint_id(pair.a));
  ASSERT_TRUE(eventually([&] {
    const auto state = get_session_base_update_state(a_->state, kSessionId);
    return std::ranges::any_of(state.activity, [&](const ActivityEntry& e) {
      return e.summary.starts_with("The agent") && e.checkpoint_id == pair.a;
    });
  }));
  ASSERT_EQ(a_->wait_for_phase("blocked"), "blocked");
  for (const auto& entry : get_session_base_update_state(a_->state, kSessionId).activity) {
    if (entry.summary.starts_with("The agent") && entry.checkpoint_id == pair.a) {
      EXPECT_EQ(entry.summary, last_word);
    }
  }
  EXPECT_EQ(blocked_on(), pair.b);
  EXPECT_EQ(hand_merged(), (std::map<std::string, std::string>{}));
  finish_keeping_b();
}

INSTANTIATE_TEST_SUITE_P(
    Agent, WorkForAnEarlierCheckpoint,
    ::testing::Values(
        AgentOutcome{"EveryFileSettled",
                     "printf 'f by the agent\\n' > \"$dir/f.txt\"; printf 'g by the agent\\n' > \"$dir/g.txt\"",
                     "The agent's files for {} were not used: the update has moved on since."},
        AgentOutcome{"AFileLeftMarked", "printf 'f by the agent\\n' > \"$dir/f.txt\"",
                     "The agent left conflict markers in: g.txt. Resolve those files and click Continue update."}),
    [](const ::testing::TestParamInfo<AgentOutcome>& info) { return std::string(info.param.name); });

// A merge tool left open on A while the run moved on to B: its merge is
// not B's.
TEST_F(WorkForAnEarlierCheckpoint, AMergeToolsMergeStaysWithItsCheckpoint) {
  const auto pair = conflicting_pair();
  const fs::path started = env_.root() / "started", go = env_.root() / "go";
  const fs::path tool = env_.root() / "slow-merge-tool.sh";
  write_file(tool, fmt::format("#!/bin/sh\n: > '{}'\nwhile [ ! -e '{}' ]; do sleep 0.05; done\n"
                               "eval last=\\${{$#}}\nprintf 'f by the tool\\n' > \"$last\"\n",
                               started.string(), go.string()));
  fs::permissions(tool, fs::perms::owner_all);
  auto config = a_->state.settings()->current();
  config.merge_tool.linux = tool.string();
  a_->state.publish_settings(config);
  replay_until_blocked();
  ASSERT_EQ(blocked_on(), pair.a);

  auto merged = std::async(std::launch::async, [&] {
    return launch_base_update_merge_tool(a_->state, kSessionId, "f.txt", std::nullopt);
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  move_on_to(pair);
  write_file(go, "");
  const auto answer = merged.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "The update moved on from " + short_commit_label(pair.a) +
                                       " while the merge tool was open; this merge of f.txt was not kept.");
  EXPECT_EQ(hand_merged(), (std::map<std::string, std::string>{}));
  finish_keeping_b();
}

// Taking one side whole takes its mode with its bytes: a file the session
// made a link, whose text the base edited, is a file again with the base's
// side, and the other way round.
TEST_F(TwoDevices, AWholeSideTakenKeepsItsMode) {
  struct Case {
    const char* name;
    bool session_links;
    ResolutionChoice choice;
    std::string kept;
  };
  const Case cases[] = {
      {"the session made it a link, the base's text taken", true, ResolutionChoice::theirs, "the base's text"},
      {"the base made it a link, the session's text kept", false, ResolutionChoice::ours, "the session's text"},
  };
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = fmt::format("doc{}.txt", ++n);
    push_base({{file, "the first text\n"}}, "a doc");
    take_base(*a_);
    ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
    ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
    ASSERT_EQ(a_->wait_for_phase("completed"), "completed");

    if (c.session_links) {
      fs::remove(a_->worktree() / file);
      fs::create_symlink("elsewhere.txt", a_->worktree() / file);
      save(*a_, fmt::format("note{}.txt", n), "note\n", "a link");
    } else {
      save(*a_, file, "the session's text\n", "an edit");
    }
    auto upstream = RepoBuilder::clone(origin().string(), env_.root() / fmt::format("upstream-{}", ++upstream_clones_));
    if (c.session_links) {
      upstream.write(file, "the base's text\n");
    } else {
      upstream.remove(file);
      fs::create_symlink("elsewhere.txt", upstream.path() / file);
    }
    upstream.commit("the base's change");
    upstream.git({"push", "--quiet", "origin", "main"});
    take_base(*a_);

    const auto owned = replay_until_blocked();
    ASSERT_EQ(owned.size(), 1u);
    ASSERT_EQ(owned[0].find("path")->as_string(), file);
    ASSERT_TRUE(apply_base_update_resolutions(a_->state, kSessionId, {{file, c.choice, {}}}));
    ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
    const std::string tip = git_in(a_->bare, {"rev-parse", line});
    EXPECT_EQ(git_in(a_->bare, {"ls-tree", tip, file}).substr(0, 6), "100644");
    EXPECT_EQ(git_in(a_->bare, {"show", tip + ":" + file}), c.kept);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(a_->worktree() / file)));
    EXPECT_EQ(read_file(a_->worktree() / file), c.kept + "\n");
  }
}

}  // namespace
}  // namespace quaverlin::base_update::testing

namespace quaverlin::base_update::testing {
namespace {

std::vector<std::string> merge_scratch_folders() {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("quaverlin-base-update-merge-")) out.push_back(name);
  }
  return out;
}

TEST_F(TwoDevices, MergeToolAndTheCheckpointViewOfABlockedUpdate) {
  const std::string c1 = save(*a_, "README.md", "mine\n", "edit readme");
  advance_base("theirs\n");
  take_base(*a_);
  {
    ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  }
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("blocked"), "blocked");

  auto dag = get_session_dag_merge_state(a_->state, kSessionId);
  ASSERT_TRUE(dag) << dag.error().display();
  ASSERT_TRUE(*dag);
  ASSERT_FALSE((*dag)->nodes.empty());
  EXPECT_EQ((*dag)->nodes[0].checkpoint_id, c1);
  EXPECT_FALSE((*dag)->nodes[0].clean);
  EXPECT_EQ((*dag)->nodes[0].owned_files.size(), 1u);

  auto refused_drop = drop_checkpoint_with_cascade(a_->state, kSessionId, c1);
  ASSERT_FALSE(refused_drop);
  EXPECT_EQ(refused_drop.error().text(), "This session is in the middle of a base update (blocked on commit " + c1 +
                                             "). Cancel or finish the base update before dropping checkpoints.");

  // Only known tools, or the one the user set in Settings, are started.
  // Their scratch folders go to a temporary folder of this test's own, which
  // no test running beside it writes to.
  fs::create_directories(env_.root() / "tmp");
  quaverlin::testing::ScopedEnv own_tmp("TMPDIR", (env_.root() / "tmp").string());
  const auto before = merge_scratch_folders();
  auto unknown = launch_base_update_merge_tool(a_->state, kSessionId, "README.md", std::string("/bin/sh"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Unknown merge tool /bin/sh: pick one of the detected tools, or set its path in Settings.");
  const fs::path tool = env_.root() / "fake-merge-tool.sh";
  write_file(tool, "#!/bin/sh\neval last=\\${$#}\nprintf 'hand merged\\n' > \"$last\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  auto config = a_->state.settings()->current();
  config.merge_tool.linux = tool.string();
  a_->state.publish_settings(config);
  auto not_blocked = launch_base_update_merge_tool(a_->state, kSessionId, "other.txt", std::nullopt);
  ASSERT_FALSE(not_blocked);
  EXPECT_EQ(not_blocked.error().text(), "other.txt is not a blocked file");
  auto merged = launch_checkpoint_merge_tool(a_->state, kSessionId, c1, "README.md", std::nullopt);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(*merged, "hand merged\n");
  EXPECT_EQ(merge_scratch_folders(), before);

  auto stale = apply_checkpoint_resolutions(a_->state, kSessionId, std::string(40, 'a'), {});
  ASSERT_FALSE(stale);
  ASSERT_TRUE(apply_checkpoint_resolutions(a_->state, kSessionId, c1, {{"README.md", ResolutionChoice::merged, "typed"}}));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  const std::string tip = git_in(a_->bare, {"rev-parse", substrate::line_ref_name(a_->sid, a_->sid)});
  // The text typed for the file wins over the tool's merge of it.
  EXPECT_EQ(git_in(a_->bare, {"show", tip + ":README.md"}), "typed");
}

// A side in another encoding (Latin-1 here) reaches the tool as its bytes,
// and the merge the user saves from it is kept as saved.
TEST_F(TwoDevices, TheMergeToolGetsEachSideAsItsBytes) {
  const std::string ours = "caf\xe9 mine\n";
  const std::string theirs = "caf\xe9 theirs\n";
  const std::string c1 = save(*a_, "README.md", ours, "edit readme");
  advance_base(theirs);
  take_base(*a_);
  ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("blocked"), "blocked");
  const fs::path tool = env_.root() / "joining-merge-tool.sh";
  write_file(tool, "#!/bin/sh\neval last=\\${$#}\ncat ./*.BASE ./*.OURS ./*.THEIRS > \"$last\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  auto config = a_->state.settings()->current();
  config.merge_tool.linux = tool.string();
  a_->state.publish_settings(config);

  auto merged = launch_base_update_merge_tool(a_->state, kSessionId, "README.md", std::nullopt);
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(*merged, "hello\n" + ours + theirs);
  ASSERT_TRUE(apply_checkpoint_resolutions(a_->state, kSessionId, c1, {{"README.md", ResolutionChoice::merged, {}}}));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  const std::string tip = git_in(a_->bare, {"rev-parse", substrate::line_ref_name(a_->sid, a_->sid)});
  EXPECT_EQ(git_in(a_->bare, {"show", tip + ":README.md"}) + "\n", "hello\n" + ours + theirs);
}

// A merge tool that quits with an error or is killed may leave a half-saved
// file: it is not taken as the file's merge, and what was settled for the
// file before stays.
TEST_F(TwoDevices, AMergeToolThatDoesNotEndWellKeepsNothing) {
  const std::string c1 = save(*a_, "README.md", "mine\n", "edit readme");
  advance_base("theirs\n");
  take_base(*a_);
  replay_until_blocked();
  const auto hand_merged = [&] {
    auto run = lookup_base_update_run(a_->state, kSessionId);
    std::lock_guard lock(run->mutex);
    return run->run.blocked ? run->run.blocked->hand_merged : std::map<std::string, std::string>{};
  };
  const auto use_tool = [&](const std::string& name, const std::string& body) {
    const fs::path tool = env_.root() / name;
    write_file(tool, "#!/bin/sh\neval last=\\${$#}\n" + body);
    fs::permissions(tool, fs::perms::owner_all);
    auto config = a_->state.settings()->current();
    config.merge_tool.linux = tool.string();
    a_->state.publish_settings(config);
  };
  struct Case {
    const char* tool;
    const char* body;
    const char* refusal;
  };
  const Case cases[] = {
      {"failing-tool.sh", "printf 'partial\\n' > \"$last\"\nexit 1\n",
       "The merge tool ended with exit code 1: the file was not taken as merged."},
      {"killed-tool.sh", "printf 'partial\\n' > \"$last\"\nkill -9 $$\n",
       "The merge tool was stopped by signal 9: the file was not taken as merged."},
  };
  for (const bool merged_before : {false, true}) {
    SCOPED_TRACE(merged_before ? "after a merge" : "with no merge yet");
    if (merged_before) {
      use_tool("good-tool.sh", "printf 'hand merged\\n' > \"$last\"\n");
      ASSERT_TRUE(launch_base_update_merge_tool(a_->state, kSessionId, "README.md", std::nullopt));
    }
    const auto before = hand_merged();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.tool);
      use_tool(c.tool, c.body);
      auto merged = launch_base_update_merge_tool(a_->state, kSessionId, "README.md", std::nullopt);
      ASSERT_FALSE(merged) << *merged;
      EXPECT_EQ(merged.error().text(), c.refusal);
      EXPECT_EQ(hand_merged(), before);
    }
    if (!merged_before) {
      auto nothing = apply_base_update_resolutions(a_->state, kSessionId, {{"README.md", ResolutionChoice::merged, {}}});
      ASSERT_FALSE(nothing);
      EXPECT_TRUE(nothing.error().text().starts_with("README.md has no clean merge to use")) << nothing.error().text();
    }
  }
  ASSERT_TRUE(apply_checkpoint_resolutions(a_->state, kSessionId, c1, {{"README.md", ResolutionChoice::merged, {}}}));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  const std::string tip = git_in(a_->bare, {"rev-parse", substrate::line_ref_name(a_->sid, a_->sid)});
  EXPECT_EQ(git_in(a_->bare, {"show", tip + ":README.md"}), "hand merged");
}

TEST_F(TwoDevices, DroppingACheckpointTakesEverythingBuiltOnIt) {
  const std::string c1 = save(*a_, "one.txt", "1\n", "one");
  const std::string c2 = save(*a_, "two.txt", "2\n", "two");
  auto bad = drop_checkpoint_with_cascade(a_->state, kSessionId, "not-hex");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("checkpoint id not-hex is not a valid git oid: ")) << bad.error().text();
  // The base branch's own commit is no session work: refused as an invalid
  // operation with the substrate's words, nothing dropped.
  const std::string base = git_in(a_->bare, {"rev-parse", "refs/heads/main"});
  auto on_base = drop_checkpoint_with_cascade(a_->state, kSessionId, base);
  ASSERT_FALSE(on_base);
  EXPECT_EQ(on_base.error().code(), error::ErrorCode::invalid_operation) << on_base.error().display();
  EXPECT_EQ(on_base.error().text(), "commit " + base + " is on the base branch (main), not session work; the "
                                    "SessionRecoveryPanel should not have offered it as a drop target");
  auto dropped = drop_checkpoint_with_cascade(a_->state, kSessionId, c1);
  ASSERT_TRUE(dropped) << dropped.error().display();
  std::vector<std::string> expected{c1, c2};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dropped->dropped_checkpoint_ids, expected);
  EXPECT_FALSE(fs::exists(a_->worktree() / "one.txt"));
  EXPECT_FALSE(fs::exists(a_->worktree() / "two.txt"));
  EXPECT_EQ(records::to_json(*dropped).substr(0, 25), R"({"droppedCheckpointIds":[)");
}

// The worktree's way back touches only what the dropped checkpoints
// changed: work no checkpoint holds, in files they left alone, stays as
// the user left it, and a file they changed goes back.
TEST_F(TwoDevices, ADropKeepsUnsavedWorkInFilesItDidNotChange) {
  save(*a_, "kept.txt", "kept\n", "kept");
  save(*a_, "notes.txt", "notes\n", "notes");
  const std::string c1 = save(*a_, "one.txt", "1\n", "one");
  save(*a_, "notes.txt", "notes, then more\n", "more notes");
  write_file(a_->worktree() / "kept.txt", "kept, edited since\n");
  write_file(a_->worktree() / "unsaved.txt", "not in any checkpoint\n");
  auto dropped = drop_checkpoint_with_cascade(a_->state, kSessionId, c1);
  ASSERT_TRUE(dropped) << dropped.error().display();
  EXPECT_FALSE(fs::exists(a_->worktree() / "one.txt"));
  EXPECT_EQ(read_file(a_->worktree() / "notes.txt"), "notes\n") << "a file the dropped checkpoints changed goes back";
  EXPECT_EQ(read_file(a_->worktree() / "kept.txt"), "kept, edited since\n");
  EXPECT_EQ(read_file(a_->worktree() / "unsaved.txt"), "not in any checkpoint\n");
}

// Unsaved work in a file the dropped checkpoints changed would be written
// over as the file goes back: the drop is refused, naming it, and nothing
// moves; once the work is gone, the drop goes ahead.
TEST_F(TwoDevices, ADropThatWouldWriteOverUnsavedWorkIsRefused) {
  save(*a_, "notes.txt", "notes\n", "notes");
  const std::string c1 = save(*a_, "notes.txt", "notes, then more\n", "more notes");
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  const std::string tip = git_in(a_->bare, {"rev-parse", line});
  write_file(a_->worktree() / "notes.txt", "unsaved edit\n");
  auto refused = drop_checkpoint_with_cascade(a_->state, kSessionId, c1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(refused.error().text(), "Dropping this checkpoint would write over unsaved changes to notes.txt. Discard "
                                    "them, or copy them elsewhere, then drop it again.");
  EXPECT_EQ(read_file(a_->worktree() / "notes.txt"), "unsaved edit\n");
  EXPECT_EQ(git_in(a_->bare, {"rev-parse", line}), tip);
  write_file(a_->worktree() / "notes.txt", "notes, then more\n");
  auto dropped = drop_checkpoint_with_cascade(a_->state, kSessionId, c1);
  ASSERT_TRUE(dropped) << dropped.error().display();
  EXPECT_EQ(read_file(a_->worktree() / "notes.txt"), "notes\n");
}

// The worktree follows the rewound line through the screened checkout: a
// folder the agent replaced by a link to somewhere else gets its files
// back in place, and nothing is written through the link.
TEST_F(TwoDevices, TheWorktreeFollowsADropWithoutWritingThroughALink) {
  save(*a_, "dir/kept.txt", "kept\n", "kept");
  const std::string c1 = save(*a_, "one.txt", "1\n", "one");
  const fs::path outside = env_.root() / "outside";
  fs::create_directories(outside);
  write_file(outside / "kept.txt", "not the session's\n");
  fs::remove_all(a_->worktree() / "dir");
  fs::create_symlink(outside, a_->worktree() / "dir");
  auto dropped = drop_checkpoint_with_cascade(a_->state, kSessionId, c1);
  ASSERT_TRUE(dropped) << dropped.error().display();
  EXPECT_EQ(read_file(outside / "kept.txt"), "not the session's\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(a_->worktree() / "dir")));
  EXPECT_EQ(read_file(a_->worktree() / "dir/kept.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(a_->worktree() / "one.txt"));
}

}  // namespace
}  // namespace quaverlin::base_update::testing

namespace quaverlin::base_update::testing {
namespace {

// What happens before the queued retry: the session's own push reaches
// origin, line and archive (the retry then finds the line there and is done,
// not queued again for a line origin has), or the session is deleted (the
// retry pushes nothing, and its note says so).
enum class BeforeTheRetry { nothing, the_sessions_push, a_deletion };

class RewrittenLineRetried : public TwoDevices, public ::testing::WithParamInterface<BeforeTheRetry> {};

TEST_P(RewrittenLineRetried, ARewrittenLineOriginDidNotTakeIsReportedAndRetried) {
  save(*a_, "notes.txt", "notes\n", "add notes");
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  ASSERT_TRUE(substrate::publish::push_session_refs(a_->bare, a_->sid, kNoTokens));
  const std::string pushed_tip = git_in(origin(), {"rev-parse", line});
  advance_base("upstream readme\n");
  take_base(*a_);
  {
    ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  }
  // Origin is out of reach while the update runs.
  const fs::path hidden = env_.root() / "origin-away";
  fs::rename(origin(), hidden);
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  auto state = get_session_base_update_state(a_->state, kSessionId);
  bool reported = false;
  for (const auto& entry : state.activity) {
    reported = reported || entry.summary.starts_with("The rewritten line could not be pushed to origin (");
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(retry_pending_line_pushes(a_->state), 1u);

  fs::rename(hidden, origin());
  const std::string tip = git_in(a_->bare, {"rev-parse", line});
  if (GetParam() == BeforeTheRetry::the_sessions_push) {
    ASSERT_TRUE(substrate::publish::push_session_refs(a_->bare, a_->sid, kNoTokens));
    ASSERT_EQ(git_in(origin(), {"rev-parse", line}), tip);
  }
  // A pass asked to stop tries nothing and keeps the line queued.
  {
    std::stop_source stopping;
    stopping.request_stop();
    EXPECT_EQ(retry_pending_line_pushes(a_->state, stopping.get_token(), std::chrono::seconds(60)), 1u);
  }
  const bool deleted = GetParam() == BeforeTheRetry::a_deletion;
  if (deleted) {
    ASSERT_TRUE(substrate::lifecycle::write_session_tombstone(a_->bare, a_->sid, std::nullopt, "deleted", false));
  }
  EXPECT_EQ(retry_pending_line_pushes(a_->state, {}, std::chrono::seconds(60)), 0u);
  EXPECT_EQ(git_in(origin(), {"rev-parse", line}), deleted ? pushed_tip : tip);
  state = get_session_base_update_state(a_->state, kSessionId);
  EXPECT_EQ(state.activity.back().summary, deleted ? "The session was deleted; its rewritten line was not pushed."
                                                   : "The rewritten line is now on origin.");
}

INSTANTIATE_TEST_SUITE_P(BeforeTheRetry, RewrittenLineRetried,
                         ::testing::Values(BeforeTheRetry::nothing, BeforeTheRetry::the_sessions_push,
                                           BeforeTheRetry::a_deletion),
                         [](const auto& info) {
                           switch (info.param) {
                             case BeforeTheRetry::the_sessions_push: return std::string("TheSessionsPush");
                             case BeforeTheRetry::a_deletion: return std::string("ADeletion");
                             case BeforeTheRetry::nothing: break;
                           }
                           return std::string("Nothing");
                         });

}  // namespace
}  // namespace quaverlin::base_update::testing

namespace quaverlin::base_update::testing {
namespace {

// The limits the agents' tool sets.
constexpr std::uint64_t kFileLimit = 256 * 1024;
constexpr std::uint64_t kReadLimit = 4 << 20;
constexpr std::size_t kTextLimit = 240 * 1024;
FoldInPreviewInput with_limits(FoldInPreviewInput input) {
  input.file_size_limit = kFileLimit;
  input.read_limit = kReadLimit;
  input.text_limit = kTextLimit;
  return input;
}

TEST_F(TwoDevices, FoldInPreviewSummarisesWhatASiblingTipBrings) {
  const std::string c1 = save(*a_, "a.py", "def f():\n    return 1\n", "one");
  const std::string c2 = save(*a_, "b.txt", "b\n", "two");
  // A sibling tip on top of c1, on a line of its own: c1's tree with a.py changed.
  write_file(env_.root() / "sibling.py", "def f():\n    return 2\n");
  const std::string new_blob = git_in(a_->bare, {"hash-object", "-w", (env_.root() / "sibling.py").string()});
  std::string listing = git_in(a_->bare, {"ls-tree", c1}) + "\n";
  const std::string old_blob = git_in(a_->bare, {"rev-parse", c1 + ":a.py"});
  listing.replace(listing.find(old_blob), old_blob.size(), new_blob);
  platform::ProcessSpec mktree;
  mktree.program = "git";
  mktree.args = {"--git-dir", a_->bare.string(), "mktree"};
  mktree.stdin_text = listing;
  auto tree = platform::run_process(mktree);
  ASSERT_TRUE(tree && tree->success());
  const std::string sibling_tree = tree->stdout_text.substr(0, 40);
  const std::string sibling = git_in(a_->bare, {"commit-tree", sibling_tree, "-p", c1, "-m", "sibling"});
  git_in(a_->bare, {"update-ref", substrate::session_ref_prefix(a_->sid) + "lines/sibling", sibling});

  auto preview = [&](const std::string& source) {
    return fold_in_preview_blocking(with_limits({source, a_->bare, a_->sid}));
  };
  // Within the limits, the summary of the whole texts.
  auto summary = preview(sibling);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->text, semantic_diff::format_semantic_diff_summary(semantic_diff::compute_semantic_diff(
                               "a.py", "def f():\n    return 1\n", "def f():\n    return 2\n")));
  EXPECT_TRUE(summary->left_out.empty());
  EXPECT_EQ(preview(c2).value().text, "Source and current tip are the same checkpoint; nothing to fold in.");
  EXPECT_EQ(preview(c1).value().text, "Source is already an ancestor of the current tip; nothing new to fold in.");
  EXPECT_EQ(preview("xyz").error(), "get_checkpoint_semantic_diff: source_checkpoint_id xyz is not a valid git oid: not a "
                                    "hexadecimal object id");
  EXPECT_EQ(preview(std::string(40, 'e')).error(),
            "Checkpoint " + std::string(40, 'e') + " is not reachable from this session's line refs.");
}

// The most memory this process has held at once since reset_peak_resident.
std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A source line far past any answer: one 20 MiB text file, a binary one and
// 2,000 small ones. The large file is measured and never read, the binary
// one is named, and once the read budget is spent the rest are only named.
TEST_F(TwoDevices, FoldInPreviewKeepsToItsLimitsAndNamesWhatItLeftOut) {
  const std::string c1 = save(*a_, "a.py", "def f():\n    return 1\n", "one");
  save(*a_, "b.txt", "b\n", "two");
  // The large blob goes to the repository from a file, never whole in memory here.
  constexpr std::uint64_t kLarge = 20ull << 20;
  const fs::path large_file = env_.root() / "large.txt";
  {
    std::ofstream out(large_file, std::ios::binary);
    const std::string line(64 * 1024 - 1, 'a');
    for (std::uint64_t written = 0; written < kLarge; written += line.size() + 1) out << line << '\n';
  }
  const std::string large_blob = git_in(a_->bare, {"hash-object", "-w", large_file.string()});
  fs::remove(large_file);
  ASSERT_EQ(git_in(a_->bare, {"cat-file", "-s", large_blob}), std::to_string(kLarge));

  // The source: c1 with the three kinds of file added, on a line of its own.
  const std::string line_ref = substrate::session_ref_prefix(a_->sid) + "lines/wide";
  constexpr std::size_t kSmall = 2000;
  std::string stream = quaverlin::testing::wide_line_import(line_ref, c1, large_blob, kSmall);
  run_git(a_->bare, {"--git-dir", a_->bare.string(), "fast-import", "--quiet"}, std::move(stream));
  const std::string wide = git_in(a_->bare, {"rev-parse", line_ref});

  reset_peak_resident();
  const auto before = peak_resident_bytes();
  auto preview = fold_in_preview_blocking(with_limits({wide, a_->bare, a_->sid}));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' own bookkeeping grows with every allocation.
  EXPECT_LT(peak_resident_bytes() - std::min(before, peak_resident_bytes()), 16u << 20) << "the large blob was read";
#else
  (void)before;
#endif
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_LE(preview->text.size(), kTextLimit);
  EXPECT_TRUE(preview->text.starts_with("=== many/f0000.py ===\n")) << preview->text.substr(0, 300);
  EXPECT_EQ(preview->text.find("big.txt"), std::string::npos);
  EXPECT_EQ(preview->text.find("logo.png"), std::string::npos);
  using environment::LeftOutReason;
  ASSERT_GT(preview->left_out.size(), 2u);
  EXPECT_EQ(preview->left_out[0].path, "big.txt");
  EXPECT_EQ(preview->left_out[0].reason, LeftOutReason::too_large);
  EXPECT_EQ(preview->left_out[0].head_size, 0u);
  EXPECT_EQ(preview->left_out[0].worktree_size, kLarge);
  EXPECT_EQ(preview->left_out[1].path, "bin/logo.png");
  EXPECT_EQ(preview->left_out[1].reason, LeftOutReason::binary);
  // Every small file is either summarised or, after them, left out unread.
  std::size_t summarised = 0;
  for (auto at = preview->text.find("=== many/"); at != std::string::npos; at = preview->text.find("=== many/", at + 1)) {
    ++summarised;
  }
  ASSERT_GT(summarised, 0u);
  ASSERT_EQ(preview->left_out.size() - 2, kSmall - summarised);
  EXPECT_EQ(preview->left_out[2].path, fmt::format("many/f{:04}.py", summarised));
  for (std::size_t i = 2; i < preview->left_out.size(); ++i) {
    EXPECT_EQ(preview->left_out[i].reason, LeftOutReason::past_limit) << preview->left_out[i].path;
  }
}

}  // namespace
}  // namespace quaverlin::base_update::testing

namespace quaverlin::base_update::testing {
namespace {

TEST_F(TwoDevices, RestoringClearsTheDeletionMarksOnOrigin) {
  namespace lc = substrate::lifecycle;
  const std::string marker = "refs/quaverlin/users/device-a/deleted/" + a_->sid;
  const std::string tombstone = substrate::tombstone_ref_name(a_->sid);
  ASSERT_TRUE(lc::mark_session_deleted_on_device(a_->bare, a_->sid, "device-a"));
  ASSERT_TRUE(lc::push_deleted_marker(a_->bare, a_->sid, "device-a", kNoTokens));
  ASSERT_TRUE(lc::write_session_tombstone(a_->bare, a_->sid, std::string("device-a"), "deleted", false));
  {
    auto repo = lc::open_bare(a_->bare);
    ASSERT_TRUE(repo);
    ASSERT_TRUE(lc::push_refspecs(repo->get(), {tombstone + ":" + tombstone}, kNoTokens));
  }
  auto on_origin = [&](const std::string& ref) { return !git_in(origin(), {"for-each-ref", ref}).empty(); };
  ASSERT_TRUE(on_origin(marker));
  ASSERT_TRUE(on_origin(tombstone));

  // Origin out of reach: nothing fails, the marks stay.
  const fs::path hidden = env_.root() / "origin-away";
  fs::rename(origin(), hidden);
  lc::clear_remote_deletion_markers(kNoTokens, a_->bare, a_->sid, "device-a", kNoTokens);
  fs::rename(hidden, origin());
  EXPECT_TRUE(on_origin(marker));
  EXPECT_TRUE(on_origin(tombstone));

  lc::clear_remote_deletion_markers(kNoTokens, a_->bare, a_->sid, "device-a", kNoTokens);
  EXPECT_FALSE(on_origin(marker));
  EXPECT_FALSE(on_origin(tombstone));
}

}  // namespace
}  // namespace quaverlin::base_update::testing

namespace quaverlin::base_update::testing {
namespace {

TEST_F(TwoDevices, WebRemoteRowsReadTheirParametersInOrder) {
  commands::CommandTable table;
  base_update_commands::register_base_update_commands(table);
  auto call = [&](std::string_view name, const std::string& params) {
    return table.dispatch_web_remote(a_->state, name, json::parse(params).value());
  };
  auto idle = call("get_session_base_update_state", R"({"session_id":"s-1"})");
  ASSERT_TRUE(idle);
  EXPECT_EQ(json::to_string(*idle), R"({"sessionId":"s-1","phase":{"phase":"idle"},"activity":[]})");
  // The decisions come only from inside `payload`.
  auto top_level = call("resume_session_base_update", R"({"session_id":"s-1","resolutions":[]})");
  ASSERT_FALSE(top_level);
  EXPECT_TRUE(top_level.error().starts_with("param 'payload': invalid type: null")) << top_level.error();
  auto missing = call("resume_session_base_update", R"({"payload":{"resolutions":[]}})");
  EXPECT_EQ(missing.error(), "param 'payload': missing field `sessionId`");
  auto capital = call("resume_session_base_update",
                      R"({"payload":{"sessionId":"s-1","resolutions":[{"path":"a","choice":"Merged"}]}})");
  EXPECT_EQ(capital.error(),
            "param 'payload': unknown variant `Merged`, expected one of `merged`, `ours`, `theirs`, `skip`");
  auto no_run = call("resume_session_base_update", R"({"payload":{"sessionId":"s-1","resolutions":[]}})");
  EXPECT_EQ(no_run.error(), "Invalid operation: No base update in progress for this session.");
  // The payload also reads as the array of its two values, and extra keys are ignored.
  EXPECT_EQ(call("resume_session_base_update", R"({"payload":["s-1",[]]})").error(), no_run.error());
  EXPECT_EQ(call("resume_session_base_update", R"({"payload":{"sessionId":"s-1","resolutions":[],"x":1}})").error(),
            no_run.error());
  EXPECT_EQ(call("resume_session_base_update", R"({"payload":{"sessionId":"s-1"}})").error(),
            "param 'payload': missing field `resolutions`");
  auto path = call("get_session_base_merge_file_diffs", R"({"session_id":"s-1","file_path":"a"})");
  EXPECT_EQ(path.error(), "param 'path': invalid type: null, expected a string");
  auto list = call("apply_checkpoint_resolutions", R"({"session_id":"s-1","checkpoint_id":"c"})");
  EXPECT_EQ(list.error(), "param 'resolutions': invalid type: null, expected a sequence");
  auto cancel = call("cancel_session_base_update", R"({"session_id":"s-1"})");
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error(), "Not found: Session s-1 not found");
}

}  // namespace
}  // namespace quaverlin::base_update::testing

namespace quaverlin::base_update::testing {
namespace {

// The session adds two lines at the end of util.py, the base one line
// there: the merge proposes both sides' lines, which "Use the merge" takes;
// a text that still holds conflict markers is never committed as resolved.
TEST_F(TwoDevices, UseTheMergeTakesTheCleanProposalAndNeverCommitsMarkers) {
  save(*a_, "util.py", std::string(kUtil) + "X = 1\nY = 2\n", "add two lines");
  push_base({{"util.py", std::string(kUtil) + "Z = 3\n"}}, "add one line");
  take_base(*a_);
  const auto owned = replay_until_blocked();
  ASSERT_EQ(owned.size(), 1u);
  const std::string proposal = owned[0].find("mergedText")->as_string();
  EXPECT_EQ(proposal.find("<<<<<<<"), std::string::npos) << proposal;
  EXPECT_EQ(proposal, std::string(kUtil) + "X = 1\nY = 2\nZ = 3\n");
  // Both sides' changes are shown.
  for (const char* side : {"baseOursDiff", "baseTheirsDiff"}) {
    const json::Value* diff = owned[0].find(side);
    ASSERT_TRUE(diff != nullptr && diff->is_object()) << side;
    EXPECT_GT(diff->find("additions")->as_unsigned(), 0u) << side;
  }

  commands::CommandTable table;
  base_update_commands::register_base_update_commands(table);
  auto resume = [&](const std::string& resolution) {
    return table.dispatch_web_remote(a_->state, "resume_session_base_update",
                                     json::parse(std::string(R"({"payload":{"sessionId":")") + kSessionId +
                                                 R"(","resolutions":[)" + resolution + "]}}")
                                         .value());
  };
  const std::string marked = "<<<<<<< ours\nx\n=======\ny\n>>>>>>> theirs\n";
  struct Refused {
    std::string resolution;
    std::optional<std::string> hand_merge;  // what a merge tool left
    std::string message;
  };
  const Refused refused[] = {
      {R"({"path":"util.py","choice":"merged","customMergedText":)" + json::to_string(json::Value(marked)) + "}",
       std::nullopt,
       "util.py still holds conflict markers (the text written for it); it was not used. Keep the session's version, "
       "take the base's, or write the merge."},
      {R"({"path":"util.py","choice":"merged"})", marked,
       "util.py still holds conflict markers (the hand merge); it was not used. Keep the session's version, take the "
       "base's, or write the merge."},
  };
  auto set_hand_merge = [&](const std::optional<std::string>& text) {
    auto run = lookup_base_update_run(a_->state, kSessionId);
    std::lock_guard lock(run->mutex);
    run->run.blocked->hand_merged.erase("util.py");
    if (text) run->run.blocked->hand_merged["util.py"] = *text;
  };
  for (const auto& c : refused) {
    set_hand_merge(c.hand_merge);
    auto answer = resume(c.resolution);
    ASSERT_FALSE(answer) << c.resolution;
    EXPECT_EQ(answer.error(), c.message);
    EXPECT_EQ(get_session_base_update_state(a_->state, kSessionId).phase.find("phase")->as_string(), "blocked");
  }
  set_hand_merge(std::nullopt);

  auto resumed = resume(R"({"path":"util.py","choice":"merged"})");
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  const std::string tip = git_in(a_->bare, {"rev-parse", substrate::line_ref_name(a_->sid, a_->sid)});
  EXPECT_EQ(git_in(a_->bare, {"show", tip + ":util.py"}) + "\n", proposal);
  EXPECT_EQ(read_file(a_->worktree() / "util.py"), proposal);
}


// A file one side moved and both sides edited blocks at its new place with
// its three real versions: the side that kept it is read at its old path,
// and either whole side taken keeps the file (once, at its new place).
TEST_F(TwoDevices, AMovedFileBlocksWithEverySideAndKeepsTheChosenOne) {
  std::string lines;
  for (int i = 1; i <= 20; ++i) lines += fmt::format("line {}\n", i);
  auto edited = [&](const std::string& line5) {
    std::string out = lines;
    const std::string at = "line 5\n";
    return out.replace(out.find(at), at.size(), line5 + "\n");
  };
  const std::string session_text = edited("line 5 as the session has it");
  const std::string upstream_text = edited("line 5 as upstream has it");
  struct Case {
    const char* name;
    bool session_moves;
    ResolutionChoice choice;
    std::string kept;
  };
  const Case cases[] = {
      {"upstream moved it, the session's kept", false, ResolutionChoice::ours, session_text},
      {"the session moved it, the base's taken", true, ResolutionChoice::theirs, upstream_text},
  };
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string guide = fmt::format("guide{}.txt", ++n), manual = fmt::format("manual{}.txt", n);
    // The session starts from a base that holds the guide.
    push_base({{guide, lines}}, "a guide");
    take_base(*a_);
    ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
    ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
    ASSERT_EQ(a_->wait_for_phase("completed"), "completed");

    if (c.session_moves) fs::remove(a_->worktree() / guide);
    save(*a_, c.session_moves ? manual : guide, session_text, "edit line 5");
    auto upstream = RepoBuilder::clone(origin().string(), env_.root() / fmt::format("upstream-{}", ++upstream_clones_));
    if (!c.session_moves) upstream.git({"mv", guide, manual});
    upstream.write(c.session_moves ? guide : manual, upstream_text);
    upstream.commit("edit line 5 upstream");
    upstream.git({"push", "--quiet", "origin", "main"});
    take_base(*a_);

    const auto owned = replay_until_blocked();
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0].find("path")->as_string(), manual);
    const auto text = [&](const char* side) {
      const json::Value* value = owned[0].find(side);
      return value && value->is_string() ? std::optional(value->as_string()) : std::nullopt;
    };
    EXPECT_EQ(text("baseText"), lines);
    EXPECT_EQ(text("oursText"), session_text);
    EXPECT_EQ(text("theirsText"), upstream_text);
    ASSERT_TRUE(apply_base_update_resolutions(a_->state, kSessionId, {{manual, c.choice, {}}}));
    ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
    const std::string tip = git_in(a_->bare, {"rev-parse", line});
    ASSERT_EQ(git_in(a_->bare, {"ls-tree", "--name-only", tip, guide, manual}), manual);
    EXPECT_EQ(git_in(a_->bare, {"show", tip + ":" + manual}) + "\n", c.kept);
  }
}

// A repository nested in the worktree (its own commit recorded on the line,
// its own unsaved work on disk) is left as it is by every step of an update
// that stops: the stop, a cancel, the decisions and the final checkout; the
// rewritten line records the nested repository's commit as the line did.
TEST_F(TwoDevices, ANestedRepositoryStaysAsItIsThroughAnUpdateThatStops) {
  const fs::path nested = a_->worktree() / "vendor" / "x";
  const std::string nested_head = RepoBuilder::init(nested).commit_file("lib.txt", "lib\n", "lib");
  save(*a_, "README.md", "mine\n", "edit readme beside a nested repository");
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  ASSERT_EQ(git_in(a_->bare, {"ls-tree", line, "vendor/x"}), "160000 commit " + nested_head + "\tvendor/x");
  write_file(nested / "lib.txt", "lib, unsaved\n");
  write_file(nested / "scratch.txt", "scratch\n");
  const auto nested_as_it_was = [&] {
    EXPECT_EQ(read_file(nested / "lib.txt"), "lib, unsaved\n");
    EXPECT_EQ(read_file(nested / "scratch.txt"), "scratch\n");
    EXPECT_EQ(run_git(nested, {"rev-parse", "HEAD"}), nested_head + "\n");
  };
  advance_base("theirs\n");
  take_base(*a_);

  auto owned = replay_until_blocked();
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].find("path")->as_string(), "README.md");
  nested_as_it_was();
  ASSERT_TRUE(cancel_session_base_update(a_->state, kSessionId));
  nested_as_it_was();

  owned = replay_until_blocked();
  ASSERT_EQ(owned.size(), 1u);
  ASSERT_TRUE(apply_base_update_resolutions(a_->state, kSessionId, {{"README.md", ResolutionChoice::ours, {}}}));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  nested_as_it_was();
  EXPECT_EQ(git_in(a_->bare, {"ls-tree", line, "vendor/x"}), "160000 commit " + nested_head + "\tvendor/x");
  EXPECT_EQ(git_in(a_->bare, {"show", line + ":README.md"}), "mine");
  EXPECT_EQ(git_in(a_->bare, {"show", line + ":upstream.txt"}), "from upstream");
}

// A line the file had all along that looks like a marker (a heading's
// underline) keeps no settled merge out: the clean proposal, a hand merge
// and a typed text are taken, and the resolver agent's files count as
// resolved by the same check the update applies; the file's record says it
// has a proposal, which the front end offers. New markers stay out; the
// user who keeps them keeps those of the merge shown for the file, no
// others.
TEST_F(TwoDevices, AHeadingUnderlineKeepsNoSettledMergeOut) {
  save(*a_, "README.md", "Intro\n=======\nhello\nsession line\n", "a heading and a line");
  push_base({{"README.md", "hello\nupstream line\n"}}, "a line");
  take_base(*a_);
  const auto owned = replay_until_blocked();
  ASSERT_EQ(owned.size(), 1u);
  const std::string proposal = "Intro\n=======\nhello\nsession line\nupstream line\n";
  EXPECT_EQ(owned[0].find("mergedText")->as_string(), proposal);
  const json::Value* offered = owned[0].find("hasProposal");
  EXPECT_TRUE(offered != nullptr && offered->is_bool() && offered->as_bool()) << json::to_string(owned[0]);

  const std::string settled = "Intro\n=======\nhello\nboth lines\n";
  const std::string marked = "Intro\n=======\nhello\n<<<<<<< ours\nx\n=======\ny\n>>>>>>> theirs\n";
  const std::string new_base_marker = "Intro\n=======\nhello\n||||||| base\nboth lines\n";
  const std::string marked_more = marked + "<<<<<<< mine\n";
  struct Case {
    const char* name;
    std::optional<std::string> hand_merge;  // a merge tool's or the agent's
    std::optional<std::string> typed;
    bool kept;
    std::optional<std::string> taken;  // absent: refused
    std::optional<std::string> shown = {};  // the merge the file's record shows, when not the proposal
  };
  const Case cases[] = {
      {"the clean proposal", {}, {}, false, proposal},
      {"a hand merge", settled, {}, false, settled},
      {"a typed text", {}, settled, false, settled},
      {"a hand merge with new markers", marked, {}, false, {}},
      {"a hand merge with a new base marker", new_base_marker, {}, false, {}},
      {"a hand merge with new markers kept that no merge shown held", marked, {}, true, {}},
      {"a typed text with new markers kept that no merge shown held", {}, marked, true, {}},
      {"a typed text keeping the markers of the merge shown", {}, marked, true, marked, marked},
      {"a hand merge keeping the markers of the merge shown", marked, {}, true, marked, marked},
      {"a typed text keeping more markers than the merge shown", {}, marked_more, true, {}, marked},
      {"a typed text with the shown merge's markers not kept", {}, marked, false, {}, marked},
      {"a typed text with new markers", {}, marked, false, {}},
      {"a typed text over a hand merge", settled, proposal, false, proposal},
  };
  auto run = lookup_base_update_run(a_->state, kSessionId);
  ASSERT_TRUE(run);
  BlockedState blocked;
  {
    std::lock_guard lock(run->mutex);
    blocked = *run->run.blocked;
  }
  // Each hand merge is written by the agent over the file as it was seeded.
  std::optional<std::string> seeded;
  for (const auto& file : blocked.prepared.files) {
    if (file.path == "README.md") seeded = file.merged;
  }
  std::vector<ResolverSeed> seeds;
  for (const auto& c : cases) {
    if (c.hand_merge) seeds.push_back({c.name, seeded, blocked.sides.at("README.md")});
  }
  auto scratch = prepare_resolver_scratch(a_->home, a_->sid, blocked.checkpoint_id, seeds);
  ASSERT_TRUE(scratch) << scratch.error().display();
  std::size_t at = 0;
  for (const auto& c : cases) {
    if (c.hand_merge) write_file(scratch->entries()[at++].file, *c.hand_merge);
  }
  const auto scan = collect_agent_resolutions(scratch->entries());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockedState state = blocked;
    if (c.hand_merge) state.hand_merged["README.md"] = *c.hand_merge;
    if (c.shown) state.file_merges.at(0).merged_text = *c.shown;
    const std::vector<std::string> keep = c.kept ? std::vector<std::string>{"README.md"} : std::vector<std::string>{};
    auto resolved = resolve_file_choices(state, {{"README.md", ResolutionChoice::merged, c.typed}}, keep);
    EXPECT_EQ(resolved ? resolved->at(0).content : std::nullopt, c.taken)
        << (resolved ? "" : resolved.error().display());
    if (c.hand_merge && !c.kept) {
      const bool agent_resolved = std::ranges::any_of(scan.resolved, [&](const auto& r) { return r.first == c.name; });
      EXPECT_EQ(agent_resolved, c.taken.has_value());
    }
  }

  ASSERT_TRUE(apply_base_update_resolutions(a_->state, kSessionId, {{"README.md", ResolutionChoice::merged, {}}}));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  const std::string tip = git_in(a_->bare, {"rev-parse", substrate::line_ref_name(a_->sid, a_->sid)});
  EXPECT_EQ(git_in(a_->bare, {"show", tip + ":README.md"}) + "\n", proposal);
}

// A file's record offers "merged" exactly when the update takes it with
// nothing written for the file: a file both sides added lines to has its
// clean proposal; a file the session moved unedited, which the new base
// deleted, holds the moved bytes until the user keeps one, but no merge.
TEST_F(TwoDevices, ARecordOffersAMergeExactlyWhenTheUpdateTakesOne) {
  std::string lines;
  for (int i = 1; i <= 20; ++i) lines += fmt::format("line {}\n", i);
  push_base({{"guide.txt", lines}}, "a guide");
  take_base(*a_);
  ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  fs::remove(a_->worktree() / "guide.txt");
  write_file(a_->worktree() / "util.py", std::string(kUtil) + "X = 1\n");
  save(*a_, "manual.txt", lines, "move the guide, add a line");
  auto upstream = RepoBuilder::clone(origin().string(), env_.root() / fmt::format("upstream-{}", ++upstream_clones_));
  upstream.git({"rm", "--quiet", "guide.txt"});
  upstream.write("util.py", std::string(kUtil) + "Z = 3\n");
  upstream.commit("drop the guide, add a line");
  upstream.git({"push", "--quiet", "origin", "main"});
  take_base(*a_);

  const auto owned = replay_until_blocked();
  ASSERT_EQ(owned.size(), 2u) << json::to_string(json::Value(owned));
  auto run = lookup_base_update_run(a_->state, kSessionId);
  ASSERT_TRUE(run);
  BlockedState blocked;
  {
    std::lock_guard lock(run->mutex);
    blocked = *run->run.blocked;
  }
  std::map<std::string, bool> offered;
  for (const auto& file : owned) {
    const std::string path = file.find("path")->as_string();
    SCOPED_TRACE(path);
    const json::Value* flag = file.find("hasProposal");
    offered[path] = flag != nullptr && flag->as_bool();
    // The record shows a text either way: the proposal, or the moved bytes.
    ASSERT_TRUE(file.find("mergedText")->is_string());
    auto taken = resolve_file_choices(blocked, {{path, ResolutionChoice::merged, {}}});
    EXPECT_EQ(taken.has_value(), offered[path]) << (taken ? "" : taken.error().display());
  }
  EXPECT_EQ(offered, (std::map<std::string, bool>{{"manual.txt", false}, {"util.py", true}}));
  auto merged = apply_base_update_resolutions(
      a_->state, kSessionId, {{"manual.txt", ResolutionChoice::merged, {}}, {"util.py", ResolutionChoice::merged, {}}});
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().text(),
            "manual.txt has no clean merge to use: keep the session's version, take the base's, or write the merge.");
  ASSERT_TRUE(apply_base_update_resolutions(
      a_->state, kSessionId, {{"manual.txt", ResolutionChoice::ours, {}}, {"util.py", ResolutionChoice::merged, {}}}));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
}

// A merge typed for a file keeps the file's bytes: a CRLF file gets its
// line ends back from a text box's LF text, and a file that is not UTF-8
// refuses typed text (its record says so; the merge tool or a side keeps
// its bytes).
TEST_F(TwoDevices, ATypedMergeKeepsTheFilesBytes) {
  const std::string latin = "caf\xE9\nmenu\n";
  push_base({{"win.txt", "a\r\nb\r\n"}, {"messages.properties", latin}}, "two files");
  take_base(*a_);
  ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  write_file(a_->worktree() / "win.txt", "a\r\nc\r\n");
  const std::string latin_ours = "caf\xE9\nmenu du jour\n";
  save(*a_, "messages.properties", latin_ours, "edit both");
  push_base({{"win.txt", "a\r\nd\r\n"}, {"messages.properties", "caf\xE9\nla carte\n"}}, "edit both upstream");
  take_base(*a_);

  const auto owned = replay_until_blocked();
  ASSERT_EQ(owned.size(), 2u) << json::to_string(json::Value(owned));
  for (const auto& file : owned) {
    const std::string path = file.find("path")->as_string();
    const json::Value* not_utf8 = file.find("notUtf8");
    EXPECT_EQ(not_utf8 != nullptr && not_utf8->as_bool(), path == "messages.properties") << json::to_string(file);
  }

  struct Case {
    const char* name;
    std::string typed;
    std::optional<std::string> content;  // absent: refused
  };
  const Case cases[] = {
      {"a text with LF line ends", "a\nx\n", "a\r\nx\r\n"},
      {"a text with a CR of its own", "a\r\nx\n", "a\r\nx\n"},
  };
  auto run = lookup_base_update_run(a_->state, kSessionId);
  ASSERT_TRUE(run);
  BlockedState blocked;
  {
    std::lock_guard lock(run->mutex);
    blocked = *run->run.blocked;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_file_choices(blocked, {{"win.txt", ResolutionChoice::merged, c.typed}});
    ASSERT_TRUE(resolved) << resolved.error().display();
    EXPECT_EQ(resolved->at(0).content, c.content);
  }

  auto typed = apply_base_update_resolutions(
      a_->state, kSessionId,
      {{"win.txt", ResolutionChoice::merged, "a\nx\n"}, {"messages.properties", ResolutionChoice::merged, "caf\u00e9\n"}});
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().text(),
            "messages.properties is not UTF-8 text, so a merge written as text would change its bytes; it was not "
            "used. Merge it in the merge tool, keep the session's version, or take the base's.");
  ASSERT_TRUE(apply_base_update_resolutions(
      a_->state, kSessionId,
      {{"win.txt", ResolutionChoice::merged, "a\nx\n"}, {"messages.properties", ResolutionChoice::ours, {}}}));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  const std::string tip = git_in(a_->bare, {"rev-parse", substrate::line_ref_name(a_->sid, a_->sid)});
  auto blob = [&](const std::string& path) {
    return run_git(a_->bare, {"--git-dir", a_->bare.string(), "cat-file", "blob", tip + ":" + path});
  };
  EXPECT_EQ(blob("win.txt"), "a\r\nx\r\n");
  EXPECT_EQ(blob("messages.properties"), latin_ours);
}

// Origin's base was force-pushed: the commit it took back leaves the
// session too, and the replay lands where `git rebase --onto` of the
// fetched branch does. "Update from base" fetches first: the local branch
// still holds the old history.
TEST_F(TwoDevices, AForcePushedBaseReplaysOntoTheFetchedBranchAsGitRebaseOnto) {
  save(*a_, "a.txt", "session a\n", "add a");
  const std::string dropped = push_base({{"x.txt", "taken back upstream\n"}}, "x");
  take_base(*a_);
  ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  save(*a_, "b.txt", "session b\n", "add b");

  auto upstream = RepoBuilder::clone(origin().string(), env_.root() / "rewriter");
  upstream.git({"reset", "--quiet", "--hard", "HEAD~1"});
  upstream.commit_file("y.txt", "new upstream\n", "y");
  upstream.git({"push", "--quiet", "--force", "origin", "main"});
  ASSERT_EQ(git_in(a_->bare, {"rev-parse", "refs/heads/main"}), dropped);

  auto started = start_session_base_update(a_->state, kSessionId);
  ASSERT_TRUE(started) << started.error().display();
  const json::Value* dropped_count = started->phase.find("droppedBaseCommits");
  ASSERT_TRUE(dropped_count != nullptr) << json::to_string(started->phase);
  EXPECT_EQ(dropped_count->as_unsigned(), 1u);
  EXPECT_EQ(started->phase.find("totalCheckpoints")->as_unsigned(), 2u);
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  const std::string before = git_in(a_->bare, {"rev-parse", line});
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");

  const fs::path scratch = env_.root() / "reference";
  run_git(env_.root(), {"clone", "--quiet", "--", a_->bare.string(), scratch.string()});
  run_git(scratch, {"checkout", "--quiet", "--detach", before});
  run_git(scratch, {"-c", "user.name=T", "-c", "user.email=t@example.test", "rebase", "-q", "--onto",
                    git_in(a_->bare, {"rev-parse", "refs/remotes/origin/main"}), dropped});
  const std::string tip = git_in(a_->bare, {"rev-parse", line});
  EXPECT_EQ(git_in(a_->bare, {"rev-parse", tip + "^{tree}"}), quaverlin::testing::run_git(scratch, {"rev-parse", "HEAD^{tree}"}).substr(0, 40));
  EXPECT_TRUE(git_in(a_->bare, {"ls-tree", "--name-only", tip, "x.txt"}).empty());
  EXPECT_EQ(read_file(a_->worktree() / "y.txt"), "new upstream\n");
  EXPECT_FALSE(fs::exists(a_->worktree() / "x.txt"));
}

// Once the force-pushed base is taken, every view of the session agrees
// with the update that it is on its base, though the local branch still
// holds the history origin gave up: a restore does not ask for another
// update, no line is shown behind the base, and no file has a base change
// left to merge.
TEST_F(TwoDevices, AfterAForcePushedBaseIsTakenNothingAsksForAnotherUpdate) {
  // The session's stored row, where the update records the base it took.
  auto db = a_->state.db().get().value();
  ASSERT_TRUE(db::execute_write(db, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                    "updated_at) VALUES ('agent', 'Agent', 'claude-code', 'claude', 'now', 'now')",
                                {}));
  auto record = *a_->sessions->get_session_state(kSessionId);
  record.agent_config_id = "agent";
  ASSERT_TRUE(db::insert_session_row(db, record));
  const std::string left_behind = push_base({{"x.txt", "taken back upstream\n"}}, "x");
  take_base(*a_);
  save(*a_, "a.txt", "session a\n", "add a");
  auto upstream = RepoBuilder::clone(origin().string(), env_.root() / "rewriter");
  upstream.git({"reset", "--quiet", "--hard", "HEAD~1"});
  upstream.commit_file("y.txt", "new upstream\n", "y");
  upstream.git({"push", "--quiet", "--force", "origin", "main"});
  ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  ASSERT_EQ(git_in(a_->bare, {"rev-parse", "refs/heads/main"}), left_behind);
  const std::string tip = git_in(a_->bare, {"rev-parse", substrate::line_ref_name(a_->sid, a_->sid)});

  auto again = start_session_base_update(a_->state, kSessionId);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "This session is already up to date with its base branch.");
  auto gate = substrate::checkpoint::check_restore_gate(a_->bare, a_->sid, "main", tip);
  ASSERT_TRUE(gate) << gate.error().display();
  const auto* proceed = std::get_if<substrate::checkpoint::Proceed>(&*gate);
  EXPECT_EQ(proceed ? proceed->commit : "a base update asked for", tip);
  auto dag = get_session_dag_merge_state(a_->state, kSessionId);
  ASSERT_TRUE(dag) << dag.error().display();
  EXPECT_FALSE(*dag) << (*dag)->nodes.size() << " line(s) shown behind the base";
  auto diffs = get_session_base_merge_file_diffs(a_->state, kSessionId, "y.txt");
  ASSERT_TRUE(diffs) << diffs.error().display();
  EXPECT_FALSE(*diffs);
}

}  // namespace
}  // namespace quaverlin::base_update::testing

namespace quaverlin::base_update::testing {
namespace {

// A drop takes the session's line back on origin too, which holds it at the
// dropped checkpoints (or at the first of them, when the push of the later
// ones had not caught up): a push that only goes forward would be refused,
// and the next fetch would bring them back. A line another device moved on
// since is theirs, and stays as it is.
TEST_F(TwoDevices, ADropTakesTheLineBackOnOriginOnlyFromTheDroppedTips) {
  enum class Origin { at_the_dropped_tip, behind_the_dropped_tip, moved_on };
  for (const Origin at : {Origin::at_the_dropped_tip, Origin::behind_the_dropped_tip, Origin::moved_on}) {
    const std::string n = std::to_string(static_cast<int>(at));
    SCOPED_TRACE("case " + n);
    const auto [line, kept, c1] = two_checkpoints_on_origin(n);
    std::string expected = kept;
    if (at == Origin::behind_the_dropped_tip) save(*a_, "two.txt", "2." + n + "\n", "two");
    if (at == Origin::moved_on) {
      expected = git_in(origin(), {"commit-tree", c1 + "^{tree}", "-p", c1, "-m", "theirs"});
      git_in(origin(), {"update-ref", line, expected, c1});
    }

    auto dropped = drop_checkpoint_with_cascade(a_->state, kSessionId, c1);
    ASSERT_TRUE(dropped) << dropped.error().display();
    ASSERT_EQ(git_in(a_->bare, {"rev-parse", line}), kept);
    EXPECT_EQ(git_in(origin(), {"rev-parse", line}), expected)
        << (at == Origin::moved_on ? "another device's checkpoint was overwritten" : "origin kept a dropped checkpoint");
    const std::vector<std::string> warned =
        at == Origin::moved_on ? std::vector<std::string>{"Another device moved 1 line(s) of this session on from the "
                                                          "dropped checkpoints; those lines were left as they are on "
                                                          "origin."}
                               : std::vector<std::string>{};
    EXPECT_EQ(dropped->warnings, warned);
  }
}

}  // namespace
}  // namespace quaverlin::base_update::testing

namespace quaverlin::base_update::testing {
namespace {

// A drop made while origin is out of reach stands here and says so; until
// origin gives the dropped checkpoints up, no fetch brings them back, and
// the session's next push takes the line back on origin, unless another
// device moved origin's line on meanwhile: that work is theirs, left as it
// is, and the line then goes as any other.
TEST_F(TwoDevices, ADropOriginDidNotTakeHoldsUntilTheSessionsNextPush) {
  enum class Meanwhile { nothing, another_device_moved_on };
  for (const Meanwhile meanwhile : {Meanwhile::nothing, Meanwhile::another_device_moved_on}) {
    const std::string n = std::to_string(static_cast<int>(meanwhile));
    SCOPED_TRACE("case " + n);
    const auto [line, kept, c1] = two_checkpoints_on_origin(n);
    const std::string record = *substrate::publish::dropped_tip_ref_name(line, c1);

    const fs::path hidden = env_.root() / "origin-away";
    fs::rename(origin(), hidden);
    auto dropped = drop_checkpoint_with_cascade(a_->state, kSessionId, c1);
    fs::rename(hidden, origin());
    ASSERT_TRUE(dropped) << dropped.error().display();
    ASSERT_EQ(dropped->warnings.size(), 1u);
    EXPECT_TRUE(dropped->warnings[0].starts_with(
        "The checkpoints were dropped on this device only: origin could not be updated ("))
        << dropped->warnings[0];
    EXPECT_TRUE(dropped->warnings[0].ends_with(
        "). The drop is kept here and goes to origin with the session's next push."))
        << dropped->warnings[0];
    EXPECT_NE(records::to_json(*dropped).find(R"("warnings":["The checkpoints were dropped)"), std::string::npos);
    ASSERT_EQ(git_in(origin(), {"rev-parse", line}), c1);

    if (meanwhile == Meanwhile::nothing) {
      ASSERT_TRUE(substrate::fetch_substrate_refs(a_->bare, url_, kNoTokens));
      EXPECT_EQ(git_in(a_->bare, {"rev-parse", line}), kept) << "a fetch brought the dropped checkpoint back";
      ASSERT_TRUE(substrate::publish::push_session_refs(a_->bare, a_->sid, kNoTokens));
      EXPECT_EQ(git_in(origin(), {"rev-parse", line}), kept) << "origin kept the dropped checkpoint";
    } else {
      const std::string theirs = git_in(origin(), {"commit-tree", c1 + "^{tree}", "-p", c1, "-m", "theirs"});
      git_in(origin(), {"update-ref", line, theirs, c1});
      // Sent as any line: origin refuses to go back, and keeps their work.
      EXPECT_FALSE(substrate::publish::push_session_refs(a_->bare, a_->sid, kNoTokens));
      EXPECT_EQ(git_in(origin(), {"rev-parse", line}), theirs) << "another device's checkpoint was overwritten";
    }
    EXPECT_EQ(git_in(a_->bare, {"for-each-ref", record}), "") << "origin no longer holds the dropped tip";
    EXPECT_EQ(git_in(origin(), {"for-each-ref", substrate::session_ref_prefix(a_->sid) + "dropped/"}), "");
  }
}

// A kill while the update's last checkout writes the rewritten files leaves
// HEAD on the old tip over a mix of both lines' files: the next start puts
// the worktree back as it stood before the checkout, and the update can
// then run again.
TEST_F(TwoDevices, AnUpdateKilledDuringItsLastCheckoutIsRolledBackAtTheNextStart) {
  save(*a_, "README.md", "mine\n", "edit readme");
  push_base({{"a.txt", "from base\n"}, {"upstream.txt", std::string(64 * 1024, 'u')}}, "upstream work");
  take_base(*a_);
  const fs::path wt = a_->worktree();
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  const std::string old_tip = git_in(a_->bare, {"rev-parse", line});
  namespace bu = substrate::base_update;
  auto plan = bu::plan_base_update_replay(a_->bare, a_->sid, "main");
  ASSERT_TRUE(plan && *plan);
  std::string tip = (*plan)->new_base;
  for (const auto& source : (*plan)->replay_commits) {
    bu::RewriteRequest request;
    request.rewritten_tip = tip;
    request.source_commit = source;
    auto outcome = bu::rewrite_line_commit(a_->bare, **plan, request);
    ASSERT_TRUE(outcome && std::holds_alternative<bu::Rewritten>(*outcome));
    tip = std::get<bu::Rewritten>(*outcome).rewritten_commit;
  }
  const std::string index = run_git(wt, {"ls-files", "--stage"});
  const std::string status = run_git(wt, {"status", "--porcelain"});
  ASSERT_TRUE(substrate::testing::killed_while_writing(
      wt / "upstream.txt", [&] { (void)finalize_marked(kSessionId, a_->bare, wt, a_->sid, **plan, tip); }));
  ASSERT_EQ(read_file(wt / "a.txt"), "from base\n") << "the kill came before the checkout had written a.txt";
  // What the kill leaves where the pipe stood: the file half written.
  fs::remove(wt / "upstream.txt");
  write_file(wt / "upstream.txt", std::string(4096, 'u'));
  ASSERT_EQ(git_in(a_->bare, {"rev-parse", line}), old_tip);
  ASSERT_TRUE(substrate::checkpoint::restore_pending(wt)) << "the mix of both lines is left unexplained";

  substrate::testing::FakeTerminal terminal;
  std::vector<substrate::checkpoint::RestoredTerminalState> restored;
  substrate::checkpoint::RestoreServices services{
      terminal, [](std::string_view) {},
      [&](std::string_view, const substrate::checkpoint::RestoredTerminalState& s) { restored.push_back(s); },
      [](std::string_view, const std::optional<std::string>&) {}, [](std::string_view, std::string_view) {},
      [](std::string_view, const json::Value&) {}};
  auto finished = substrate::checkpoint::finish_interrupted_restore(services, kSessionId, a_->bare, wt, a_->sid);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_FALSE(substrate::checkpoint::restore_pending(wt));
  EXPECT_TRUE(restored.empty());
  EXPECT_FALSE(fs::exists(wt / "a.txt"));
  EXPECT_FALSE(fs::exists(wt / "upstream.txt"));
  EXPECT_EQ(read_file(wt / "README.md"), "mine\n");
  EXPECT_EQ(run_git(wt, {"rev-parse", "HEAD"}), old_tip + "\n");
  EXPECT_EQ(run_git(wt, {"ls-files", "--stage"}), index);
  EXPECT_EQ(run_git(wt, {"status", "--porcelain"}), status);

  ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  EXPECT_EQ(read_file(wt / "a.txt"), "from base\n");
  EXPECT_EQ(read_file(wt / "upstream.txt").size(), 64u * 1024);
  EXPECT_FALSE(substrate::checkpoint::restore_pending(wt));
}


// The session's stored row, as a closed or a deleted session keeps it.
void store_session_row(DeviceApp& device) {
  auto db = device.state.db().get().value();
  auto record = device.sessions->get_session_state(kSessionId);
  if (!record || !db::insert_session_row(db, *record)) throw std::runtime_error("session row");
}

// What works on the blocked update as the session closes: nothing, the
// resolver agent, or a merge tool on one of its files.
struct AtTheClose {
  const char* name;
  bool agent;
  bool merge_tool;
  friend void PrintTo(const AtTheClose& at, std::ostream* out) { *out << at.name; }
};

class ClosedWhileBlocked : public TwoDevices, public ::testing::WithParamInterface<AtTheClose> {};

// A closed session's blocked update waits for it: what ran on it ends with
// the session, and once the session is open again the user's decisions
// carry the update through to the end.
TEST_P(ClosedWhileBlocked, TheUpdateGoesOnOnceTheSessionIsOpenAgain) {
  const AtTheClose at = GetParam();
  const fs::path pid_file = env_.root() / "worker.pid";
  const std::string wait_forever =
      fmt::format("echo $$ > '{0}.tmp' && mv '{0}.tmp' '{0}'\nwhile :; do sleep 0.05; done\n", pid_file.string());
  save(*a_, "README.md", "mine\n", "edit readme");
  advance_base("theirs\n");
  take_base(*a_);
  use_resolver_agent(wait_forever);
  store_session_row(*a_);
  replay_until_blocked();
  const std::string claim_ref = substrate::session_ref_prefix(a_->sid) + "base-update-claim";
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  const std::string old_tip = git_in(a_->bare, {"rev-parse", line});

  std::future<Result<std::string>> tool;
  std::optional<quaverlin::testing::ScopedEnv> own_tmp;
  if (at.agent) {
    auto sent = send_base_update_conflict_prompt_to_agent(a_->state, kSessionId);
    ASSERT_TRUE(sent) << sent.error().display();
    ASSERT_TRUE(*sent);
  }
  if (at.merge_tool) {
    fs::create_directories(env_.root() / "tmp");
    own_tmp.emplace("TMPDIR", (env_.root() / "tmp").string());
    const fs::path script = env_.root() / "waiting-merge-tool.sh";
    write_file(script, "#!/bin/sh\n" + wait_forever);
    fs::permissions(script, fs::perms::owner_all);
    auto config = a_->state.settings()->current();
    config.merge_tool.linux = script.string();
    a_->state.publish_settings(config);
    tool = std::async(std::launch::async,
                      [&] { return launch_base_update_merge_tool(a_->state, kSessionId, "README.md", std::nullopt); });
  }
  std::optional<pid_t> worker;
  if (at.agent || at.merge_tool) {
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
    worker = static_cast<pid_t>(std::stoi(read_file(pid_file)));
  }

  // The session closes: out of the registry, its row kept.
  const auto record = a_->sessions->get_session_state(kSessionId);
  ASSERT_TRUE(record);
  a_->sessions->remove_session(kSessionId);
  end_session_base_update_programs(a_->state, kSessionId);
  if (at.agent) {
    EXPECT_TRUE(process_gone(*worker)) << "the agent outlived its session";
  }
  if (tool.valid()) {
    if (tool.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the merge tool outlived its session";
      ::kill(*worker, SIGKILL);
    }
    auto closed = tool.get();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(),
              "The merge tool was closed because the update was cancelled or its session ended: the file was not "
              "taken as merged.");
    EXPECT_TRUE(gone_within(*worker, std::chrono::seconds(60))) << "the merge tool outlived its session";
  }
  if (worker && !process_gone(*worker)) ::kill(*worker, SIGKILL);
  {
    const auto state = get_session_base_update_state(a_->state, kSessionId);
    EXPECT_EQ(state.phase.find("phase")->as_string(), "blocked");
    EXPECT_TRUE(state.phase.find("agentActiveFor")->is_null());
  }
  EXPECT_FALSE(git_in(a_->bare, {"for-each-ref", claim_ref}).empty());

  // Open again under its row: the user's decision completes the update.
  a_->sessions->put_session(*record);
  auto resumed = apply_base_update_resolutions(a_->state, kSessionId, {{"README.md", ResolutionChoice::ours, {}}});
  ASSERT_TRUE(resumed) << resumed.error().display();
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  const std::string tip = git_in(a_->bare, {"rev-parse", line});
  EXPECT_NE(tip, old_tip);
  EXPECT_EQ(git_in(a_->bare, {"show", tip + ":README.md"}), "mine");
  for (const auto& entry : get_session_base_update_state(a_->state, kSessionId).activity) {
    EXPECT_NE(entry.summary, "Update cancelled.");
  }
  EXPECT_TRUE(git_in(a_->bare, {"for-each-ref", claim_ref}).empty());
}

INSTANTIATE_TEST_SUITE_P(
    WhatRuns, ClosedWhileBlocked,
    ::testing::Values(AtTheClose{"Nothing", false, false}, AtTheClose{"TheAgent", true, false},
                      AtTheClose{"AMergeTool", false, true}),
    [](const ::testing::TestParamInfo<AtTheClose>& info) { return std::string(info.param.name); });

// Whether the session's end saw its deletion, or only the worker's next
// renewal finds it.
class DeletedWhileBlocked : public TwoDevices, public ::testing::WithParamInterface<bool> {};

// A deleted session's blocked update ends: its claim is never written again
// once its refs went.
TEST_P(DeletedWhileBlocked, TheUpdateEndsAndItsClaimIsNotRenewed) {
  const bool ended_at_the_deletion = GetParam();
  save(*a_, "README.md", "mine\n", "edit readme");
  advance_base("theirs\n");
  take_base(*a_);
  use_resolver_agent("exit 0\n");
  store_session_row(*a_);
  const std::int64_t t0 = time::now_unix_millis();
  FixedClock clock(t0);
  replay_until_blocked();
  const std::string claim_ref = substrate::session_ref_prefix(a_->sid) + "base-update-claim";
  ASSERT_FALSE(git_in(a_->bare, {"for-each-ref", claim_ref}).empty());

  // Deleted: marked so in its row, out of the registry, its refs gone.
  auto db = a_->state.db().get().value();
  ASSERT_TRUE(db::execute_write(db, "UPDATE sessions_v2 SET deleted_at = 'now' WHERE id = ?1", {db::Param(kSessionId)}));
  a_->sessions->remove_session(kSessionId);
  if (ended_at_the_deletion) end_session_base_update_programs(a_->state, kSessionId);
  ASSERT_TRUE(substrate::lifecycle::delete_session_refs(a_->bare, a_->sid));

  clock.set(t0 + 240'000);
  renew_base_update_claims(a_->state);
  EXPECT_TRUE(git_in(a_->bare, {"for-each-ref", claim_ref}).empty());
  const auto state = get_session_base_update_state(a_->state, kSessionId);
  ASSERT_EQ(state.phase.find("phase")->as_string(), "cancelled");
  EXPECT_EQ(state.phase.find("reason")->as_string(), "The session was deleted");
}

INSTANTIATE_TEST_SUITE_P(Ends, DeletedWhileBlocked, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "AtTheDeletion" : "AtTheNextRenewal");
});

// A cancel that comes in while the decisions are written wins, and the
// resume says so rather than answering as if the update went on.
TEST_F(TwoDevices, AResumeThatACancelOvertookAnswersAnError) {
  save(*a_, "README.md", "mine\n", "edit readme");
  advance_base("theirs\n");
  take_base(*a_);
  replay_until_blocked();
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  const std::string old_tip = git_in(a_->bare, {"rev-parse", line});
  auto run = lookup_base_update_run(a_->state, kSessionId);
  ASSERT_TRUE(run);
  {
    // As a cancel asked while the resume's task runs leaves the run.
    std::lock_guard lock(run->mutex);
    run->run.cancel_requested = true;
  }
  auto resumed = apply_base_update_resolutions(a_->state, kSessionId, {{"README.md", ResolutionChoice::ours, {}}});
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().text(), "The update was cancelled; your decisions were not used.");
  EXPECT_EQ(get_session_base_update_state(a_->state, kSessionId).phase.find("phase")->as_string(), "cancelled");
  EXPECT_EQ(git_in(a_->bare, {"rev-parse", line}), old_tip);
  const std::string claim_ref = substrate::session_ref_prefix(a_->sid) + "base-update-claim";
  EXPECT_TRUE(git_in(a_->bare, {"for-each-ref", claim_ref}).empty());
  EXPECT_TRUE(git_in(origin(), {"for-each-ref", claim_ref}).empty());
}

// A cancel while the run fetches origin, before it takes the claim: the run
// takes none, here or on origin, and says why.
TEST_F(TwoDevices, ACancelDuringTheRunsFetchLeavesNoClaimOnOrigin) {
  save(*a_, "README.md", "mine\n", "edit readme");
  advance_base("theirs\n");
  take_base(*a_);
  ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  std::optional<Result<void>> cancelled;
  on_origin_request([&](const quaverlin::testing::HttpRequestRecord& request) {
    if (request.target.find("git-upload-pack") == std::string::npos) return;
    on_origin_request(nullptr);
    cancelled = cancel_session_base_update(a_->state, kSessionId);
  });
  auto ran = run_session_base_update(a_->state, kSessionId);
  on_origin_request(nullptr);
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(*cancelled) << cancelled->error().display();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "The update was cancelled; start it again to update this session from base.");
  const std::string claim_ref = substrate::session_ref_prefix(a_->sid) + "base-update-claim";
  EXPECT_TRUE(git_in(a_->bare, {"for-each-ref", claim_ref}).empty());
  EXPECT_TRUE(git_in(origin(), {"for-each-ref", claim_ref}).empty());
  EXPECT_EQ(get_session_base_update_state(a_->state, kSessionId).phase.find("phase")->as_string(), "cancelled");
}

// The claim of another device (B) that origin holds refuses this device's
// run, and this device's cancel of the refused update leaves B's claim where
// it is, here and on origin: B's update goes on alone. Once B has released
// its claim on origin, the next run here goes on, without waiting for the
// copy fetched before to go stale.
TEST_F(TwoDevices, AnotherDevicesClaimOutlastsACancelHereAndGoesWithItsReleaseOnOrigin) {
  save(*a_, "notes.txt", "notes\n", "add notes");
  ASSERT_TRUE(substrate::publish::push_session_refs(a_->bare, a_->sid, kNoTokens));
  advance_base("hello from upstream\n");
  take_base(*a_);
  const std::string claim_ref = substrate::session_ref_prefix(a_->sid) + "base-update-claim";
  auto theirs = substrate::base_update::acquire_base_update_claim(origin(), a_->sid, "B",
                                                                  static_cast<std::uint64_t>(time::now_unix_millis()));
  ASSERT_TRUE(theirs && std::holds_alternative<substrate::base_update::Acquired>(*theirs));
  const std::string b_claim = std::get<substrate::base_update::Acquired>(*theirs).commit;
  const auto claim_here = [&] {
    auto local = substrate::base_update::local_base_update_claim(a_->bare, a_->sid);
    return local && *local && (*local)->claim ? (*local)->commit + " " + (*local)->claim->device_id : std::string();
  };

  ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  auto refused = run_session_base_update(a_->state, kSessionId);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Another device (B) is running a base update on this session."))
      << refused.error().text();
  ASSERT_EQ(claim_here(), b_claim + " B") << "the run weighed B's claim as fetched from origin";
  ASSERT_TRUE(cancel_session_base_update(a_->state, kSessionId));
  EXPECT_EQ(get_session_base_update_state(a_->state, kSessionId).phase.find("phase")->as_string(), "cancelled");
  EXPECT_EQ(claim_here(), b_claim + " B");
  EXPECT_EQ(git_in(origin(), {"rev-parse", claim_ref}), b_claim);

  // B's update ends, and B releases its claim on origin.
  git_in(origin(), {"update-ref", "-d", claim_ref});
  ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
  auto ran = run_session_base_update(a_->state, kSessionId);
  ASSERT_TRUE(ran) << ran.error().display();
  ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
  EXPECT_TRUE(git_in(a_->bare, {"for-each-ref", claim_ref}).empty());
  EXPECT_TRUE(git_in(origin(), {"for-each-ref", claim_ref}).empty());
}

// A device that took the claim over on origin once it went stale keeps it:
// the cancel here deletes this device's claim, and on origin only the claim
// it pushed itself, which origin no longer holds.
TEST_F(TwoDevices, ACancelLeavesOnOriginTheClaimAnotherDeviceTookOver) {
  save(*a_, "README.md", "mine\n", "edit readme");
  advance_base("theirs\n");
  take_base(*a_);
  replay_until_blocked();
  const std::string claim_ref = substrate::session_ref_prefix(a_->sid) + "base-update-claim";
  const std::string ours = git_in(origin(), {"rev-parse", claim_ref});
  ASSERT_EQ(git_in(a_->bare, {"rev-parse", claim_ref}), ours);
  auto taken = substrate::base_update::acquire_base_update_claim(
      origin(), a_->sid, "B",
      static_cast<std::uint64_t>(time::now_unix_millis()) + substrate::base_update::kClaimStaleAfterMs);
  ASSERT_TRUE(taken && std::holds_alternative<substrate::base_update::Acquired>(*taken));
  const std::string b_claim = std::get<substrate::base_update::Acquired>(*taken).commit;
  ASSERT_NE(b_claim, ours);

  ASSERT_TRUE(cancel_session_base_update(a_->state, kSessionId));
  EXPECT_EQ(get_session_base_update_state(a_->state, kSessionId).phase.find("phase")->as_string(), "cancelled");
  EXPECT_TRUE(git_in(a_->bare, {"for-each-ref", claim_ref}).empty());
  EXPECT_EQ(git_in(origin(), {"rev-parse", claim_ref}), b_claim);
}

// A checkpoint merge being settled in the worktree refuses the start, even
// one whose only conflict (a deletion against an edit) leaves every file as
// the line's tip has it, so that no uncommitted change refuses it: the
// update would move the line off the tip the merge was written on. Once the
// merge is cancelled, the update starts.
TEST_F(TwoDevices, ACheckpointMergeBeingSettledRefusesTheStart) {
  const std::string base = save(*a_, "old.cfg", "base\n", "add old.cfg");
  fs::remove(a_->worktree() / "old.cfg");
  substrate::checkpoint::CheckpointRequest deletion;
  deletion.worktree = a_->worktree();
  deletion.session_id = kSessionId;
  deletion.title = "drop old.cfg";
  auto dropped = substrate::checkpoint::substrate_create_checkpoint(deletion);
  ASSERT_TRUE(dropped) << dropped.error().display();
  const std::string source = dropped->id;
  ASSERT_TRUE(substrate::worktree::restore_worktree_to_checkpoint(a_->bare, a_->home, a_->sid, base));
  const std::string target = save(*a_, "old.cfg", "edited\n", "edit old.cfg");
  auto written = substrate::merge::write_session_merge({a_->bare, a_->worktree(), a_->sid, target, base, source, false});
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(read_file(a_->worktree() / "old.cfg"), "edited\n");
  advance_base("theirs\n");
  take_base(*a_);

  auto refused = start_session_base_update(a_->state, kSessionId);
  ASSERT_FALSE(refused) << "started with the merge unsettled";
  EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(refused.error().text(), "A merge of checkpoint " + source.substr(0, 8) +
                                        " is being settled in the worktree: save it as the merge or cancel it first.");
  EXPECT_EQ(get_session_base_update_state(a_->state, kSessionId).phase.find("phase")->as_string(), "idle");

  ASSERT_TRUE(substrate::merge::abandon_session_merge(a_->worktree(), a_->sid).value());
  auto started = start_session_base_update(a_->state, kSessionId);
  ASSERT_TRUE(started) << started.error().display();
}

// A file both sides moved to different places, each side editing it: the
// replay merged both edits, and that merge is the file's at either place.
// "Use the merge" where the file is kept, with the other place's deletion
// taken, keeps the file once, with both sides' edits.
TEST_F(TwoDevices, AFileBothSidesMovedKeepsBothEditsWhereTheMergeIsUsed) {
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += fmt::format("line {}\n", i);
  auto edited = [&](std::initializer_list<int> at) {
    std::string text;
    for (int i = 0; i < 20; ++i) {
      text += fmt::format("line {}{}\n", i, std::find(at.begin(), at.end(), i) != at.end() ? " edited" : "");
    }
    return text;
  };
  struct Case {
    const char* name;
    bool session_place_kept;
  };
  const Case cases[] = {{"the session's place kept", true}, {"the base's place kept", false}};
  const std::string line = substrate::line_ref_name(a_->sid, a_->sid);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string from = fmt::format("src/util{}.go", n), ours_to = fmt::format("src/strutil{}.go", n),
                      theirs_to = fmt::format("pkg/util{}.go", n);
    // The session starts from a base that holds the file.
    push_base({{from, lines}}, "a util file");
    take_base(*a_);
    ASSERT_TRUE(start_session_base_update(a_->state, kSessionId));
    ASSERT_TRUE(run_session_base_update(a_->state, kSessionId));
    ASSERT_EQ(a_->wait_for_phase("completed"), "completed");

    fs::remove(a_->worktree() / from);
    save(*a_, ours_to, edited({3}), "move util, edit line 3");
    auto upstream = RepoBuilder::clone(origin().string(), env_.root() / fmt::format("upstream-{}", ++upstream_clones_));
    upstream.remove(from).write(theirs_to, edited({10}));
    upstream.commit("move util, edit line 10");
    upstream.git({"push", "--quiet", "origin", "main"});
    take_base(*a_);

    const auto owned = replay_until_blocked();
    ASSERT_EQ(owned.size(), 2u);
    for (const auto& file : owned) {
      const std::string path = file.find("path")->as_string();
      const json::Value* proposed = file.find("hasProposal");
      EXPECT_TRUE(proposed != nullptr && proposed->is_bool() && proposed->as_bool()) << path;
      EXPECT_EQ(file.find("mergedText")->as_string(), edited({3, 10})) << path;
      EXPECT_NE(file.find("description")->as_string().find("the merge keeps both sides' edits"), std::string::npos)
          << path;
    }
    const std::string kept = c.session_place_kept ? ours_to : theirs_to;
    const std::string gone = c.session_place_kept ? theirs_to : ours_to;
    // At the other place, the side that lacks the file there.
    const ResolutionChoice without_it = c.session_place_kept ? ResolutionChoice::ours : ResolutionChoice::theirs;
    auto resumed =
        apply_base_update_resolutions(a_->state, kSessionId, {{kept, ResolutionChoice::merged, {}}, {gone, without_it, {}}});
    ASSERT_TRUE(resumed) << resumed.error().display();
    ASSERT_EQ(a_->wait_for_phase("completed"), "completed");
    const std::string tip = git_in(a_->bare, {"rev-parse", line});
    EXPECT_EQ(git_in(a_->bare, {"ls-tree", "-r", "--name-only", tip, from, ours_to, theirs_to}), kept);
    EXPECT_EQ(git_in(a_->bare, {"show", tip + ":" + kept}) + "\n", edited({3, 10}));
    EXPECT_EQ(read_file(a_->worktree() / kept), edited({3, 10}));
    EXPECT_FALSE(fs::exists(a_->worktree() / gone));
  }
}

}  // namespace
}  // namespace quaverlin::base_update::testing
