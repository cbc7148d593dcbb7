// Restoring a session: the live terminal state is kept in a WIP capture
// (even from a clean worktree), the checkpoint's state comes back, and a WIP
// capture comes back as uncommitted changes.
#include "substrate/checkpoint/restore_checkpoint.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "environment/branch_sync.hpp"
#include "environment/fetch.hpp"
#include "environment/repository.hpp"
#include "json/write.hpp"
#include "substrate/base_update/base_update.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/checkpoint/restore_gate.hpp"
#include "substrate/fake_terminal.hpp"
#include "substrate/fork.hpp"
#include "substrate/refs.hpp"
#include "substrate/worktree/materialize.hpp"
#include "substrate/worktree/wip.hpp"
#include "substrate/substrate_fixture.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "support/lock_waiters.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using checkpoint::CheckpointRestoreContext;

class RestoreFlow : public ::testing::Test {
 protected:
  RestoreFlow() : sid_(project_.create_session("00000000-aaaa-bbbb-cccc-000000000001")), wt_(project_.worktree(sid_)) {}

  std::string save(const std::string& text, const std::string& scrollback) {
    write_file(wt_ / "a.txt", text);
    checkpoint::CheckpointRequest request;
    request.worktree = wt_;
    request.session_id = sid_;
    request.title = text;
    request.scrollback = scrollback;
    return checkpoint::substrate_create_checkpoint(request).value().id;
  }

  Result<checkpoint::RestoreCheckpointResult> restore(const std::string& target) {
    checkpoint::RestoreServices services{
        terminal_,
        [this](std::string_view) { ++stops_; },
        [this](std::string_view, const checkpoint::RestoredTerminalState& s) { restored_.push_back(s); },
        [this](std::string_view, const std::optional<std::string>& c) { current_ = c; },
        [this](std::string_view, std::string_view reason) { pushes_.emplace_back(reason); },
        [this](std::string_view name, const json::Value& payload) {
          events_.push_back(std::string(name) + " " + json::to_string(payload));
        }};
    CheckpointRestoreContext context{target, "main", project_.home, project_.bare, wt_, sid_, target};
    return checkpoint::substrate_restore_checkpoint(services, sid_, context);
  }

  // Origin's main and the project's take a commit writing `files`.
  void advance_base(const std::map<std::string, std::string>& files) {
    push_onto_main(project_.origin.string(), project_.temp / ("upstream-" + files.begin()->first), files, "base work");
    project_.git({"fetch", "-q", "origin"});
    project_.git({"update-ref", "refs/heads/main", project_.git({"rev-parse", "refs/remotes/origin/main"}).substr(0, 40)});
  }

  // The base update of the line the worktree is on, run to its end.
  void update_base() {
    auto plan = base_update::plan_base_update_replay(project_.bare, sid_, "main").value().value();
    std::string tip = plan.new_base;
    for (const auto& source : plan.replay_commits) {
      auto outcome = base_update::rewrite_line_commit(project_.bare, plan, {tip, source, 0, {}, 0, "d"}).value();
      tip = std::get<base_update::Rewritten>(outcome).rewritten_commit;
    }
    ASSERT_TRUE(base_update::finalize_base_update(project_.bare, wt_, plan, tip));
  }

  std::string foresee_status(const std::string& target) {
    CheckpointRestoreContext context{target, "main", project_.home, project_.bare, wt_, sid_, target};
    return checkpoint::foresee_restore_status(context).value();
  }

  std::string staged_names() { return run_git(wt_, {"diff", "--cached", "--name-only"}); }
  std::string unstaged_names() { return run_git(wt_, {"diff", "--name-only"}); }

  SubstrateProject project_;
  std::string sid_;
  fs::path wt_;
  FakeTerminal terminal_;
  int stops_ = 0;
  std::vector<checkpoint::RestoredTerminalState> restored_;
  std::optional<std::string> current_;
  std::vector<std::string> pushes_;
  std::vector<std::string> events_;
};

TEST_F(RestoreFlow, RestoresACheckpointAndKeepsTheLiveTerminalStateOfACleanWorktree) {
  const std::string first = save("one", "scrollback one");
  save("two", "scrollback two");
  terminal_.screen = "live screen since two";
  auto result = restore(first);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->status, "restored");
  EXPECT_EQ(result->checkpoint_id, first);
  EXPECT_EQ(read_file(wt_ / "a.txt"), "one");
  EXPECT_EQ(read_file(zorv::session_state_dir(wt_) / "scrollback"), "scrollback one");
  ASSERT_EQ(restored_.size(), 1u);
  EXPECT_TRUE(restored_[0].hydrated);
  EXPECT_EQ(restored_[0].scrollback, "scrollback one");
  EXPECT_EQ(current_, first);
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(terminal_.released, 1);
  EXPECT_EQ(pushes_, std::vector<std::string>{"substrate_restore_checkpoint"});
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], "session:restore_started {\"session_id\":\"" + sid_ + "\"}");
  EXPECT_EQ(events_[1], "session:restore_complete {\"session_id\":\"" + sid_ + "\"}");
  // The terminal state since the last checkpoint is in a WIP capture.
  const std::string wip = project_.git({"for-each-ref", "--format=%(objectname)", wip_prefix(sid_)}).substr(0, 40);
  ASSERT_EQ(wip.size(), 40u);
  EXPECT_EQ(project_.git({"show", payload_ref_name(sid_, wip) + ":scrollback"}), "live screen since two");
  EXPECT_NE(project_.git({"ls-tree", "--name-only", payload_ref_name(sid_, wip), "recording/"}).find("recording/0001.cast"),
            std::string::npos);
}

TEST_F(RestoreFlow, BringsAWipCaptureBackAsUncommittedChanges) {
  save("one", "s1");
  const std::string second = save("two", "s2");
  write_file(wt_ / "a.txt", "unsaved three");
  write_file(wt_ / "b.txt", "new file");
  const std::string staging = run_git(wt_, {"ls-files", "--stage"});
  const std::string first = project_.git({"rev-parse", second + "^"}).substr(0, 40);
  ASSERT_TRUE(restore(first));
  EXPECT_EQ(read_file(wt_ / "a.txt"), "one");
  const std::string wip = project_.git({"for-each-ref", "--format=%(objectname)", wip_prefix(sid_)}).substr(0, 40);
  auto back = restore(wip);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->status, "restored");
  EXPECT_EQ(back->checkpoint_id, wip);
  // The timeline marks the capture as where the worktree stands; it lies on
  // no line, so a fork or a rebuilt worktree finds a line through its
  // parent, where the worktree's line now ends.
  EXPECT_EQ(current_, wip);
  EXPECT_EQ(run_git(wt_, {"rev-parse", "HEAD"}), second + "\n");
  auto line = find_line_containing(project_.bare, sid_, current_.value_or(""));
  ASSERT_TRUE(line) << line.error().display();
  EXPECT_EQ(project_.git({"rev-parse", *line}), second + "\n");
  EXPECT_EQ(read_file(wt_ / "a.txt"), "unsaved three");
  EXPECT_EQ(read_file(wt_ / "b.txt"), "new file");
  // The index the capture saw, as a stash applied with its index gives it.
  EXPECT_EQ(run_git(wt_, {"ls-files", "--stage"}), staging);
  project_.expect_fsck_clean();
}

// The restore before which the worktree holds the very files of an earlier
// capture reuses that capture, and gives it the terminal state the restore
// has just written (the conversation since, the recording let go of):
// brought back later, the capture holds that state, not the one it was
// first taken with.
TEST_F(RestoreFlow, AReusedWipCaptureTakesTheTerminalStateOfTheRestore) {
  const std::string first = save("one", "s1");
  write_file(wt_ / "a.txt", "unsaved");
  ASSERT_TRUE(zorv::write_history_state(zorv::HistoryKind::agent, wt_, "{\"turn\":1}\n"));
  auto taken = worktree::capture_session_wip(project_.home, sid_, std::string("approach A"), std::nullopt);
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_TRUE(*taken);
  const std::string wip = (*taken)->commit_hex;
  const std::string wip_refs = project_.git({"for-each-ref", "--format=%(refname)", wip_prefix(sid_)});
  ASSERT_EQ(checkpoint::read_checkpoint_agent_history(project_.bare, sid_, wip).value(), "{\"turn\":1}\n");

  // The conversation goes on; no file changes.
  terminal_.agent = "{\"turn\":1}\n{\"turn\":2}\n";
  terminal_.screen = "the screen since";
  ASSERT_TRUE(restore(first));
  EXPECT_EQ(read_file(wt_ / "a.txt"), "one");
  EXPECT_EQ(project_.git({"for-each-ref", "--format=%(refname)", wip_prefix(sid_)}), wip_refs)
      << "the capture was not reused";
  EXPECT_NE(project_.git({"ls-tree", "--name-only", payload_ref_name(sid_, wip), "recording/"}).find("recording/"),
            std::string::npos);

  restored_.clear();
  auto back = restore(wip);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(read_file(wt_ / "a.txt"), "unsaved");
  EXPECT_EQ(checkpoint::read_agent_history_state(wt_).value(), "{\"turn\":1}\n{\"turn\":2}\n");
  ASSERT_EQ(restored_.size(), 1u);
  EXPECT_EQ(restored_[0].scrollback, "the screen since");
  project_.expect_fsck_clean();
}

// A WIP capture that a base update rewrote comes back with the staging its
// capture saw, on the new base: what was staged is staged again (a file
// staged whole as the base update merged it), and the base's own changes
// are neither staged nor undone in the index.
TEST_F(RestoreFlow, ARebasedWipGivesItsStagingBackOnTheNewBase) {
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  advance_base({{"m.txt", ten}});
  update_base();
  const std::string first = save("one", "s1");
  save("two", "s2");
  run_git(wt_, {"read-tree", "HEAD"});
  write_file(wt_ / "f.txt", "staged\n");
  write_file(wt_ / "m.txt", "mine\n" + ten.substr(2));
  run_git(wt_, {"add", "f.txt", "m.txt"});
  write_file(wt_ / "a.txt", "unstaged");
  ASSERT_EQ(staged_names(), "f.txt\nm.txt\n");
  ASSERT_EQ(unstaged_names(), "a.txt\n");
  ASSERT_TRUE(restore(first));
  const std::string wip = project_.git({"for-each-ref", "--format=%(objectname)", wip_prefix(sid_)}).substr(0, 40);
  advance_base({{"c.txt", "from the base\n"}, {"m.txt", ten.substr(0, 18) + "ten\n"}});
  ASSERT_EQ(restore(wip).value().status, "base-update-required");
  update_base();
  auto back = restore(wip);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->status, "restored");
  EXPECT_EQ(read_file(wt_ / "c.txt"), "from the base\n");
  EXPECT_EQ(read_file(wt_ / "a.txt"), "unstaged");
  EXPECT_EQ(read_file(wt_ / "m.txt"), "mine\n" + ten.substr(2, 16) + "ten\n");
  EXPECT_EQ(staged_names(), "f.txt\nm.txt\n");
  EXPECT_EQ(unstaged_names(), "a.txt\n");
}

// A checkpoint that a base update rewrote gives back the staging kept when
// it was made, as the checkpoint itself does.
TEST_F(RestoreFlow, ARebasedCheckpointGivesItsStagingBack) {
  save("one", "s1");
  run_git(wt_, {"read-tree", "HEAD"});
  write_file(wt_ / "f.txt", "staged\n");
  run_git(wt_, {"add", "f.txt"});
  write_file(wt_ / "f.txt", "staged\nand more\n");
  const std::string second = save("two", "s2");
  advance_base({{"c.txt", "from the base\n"}});
  update_base();
  const std::string rewritten = project_.git({"rev-parse", line_ref_name(sid_, sid_)}).substr(0, 40);
  ASSERT_NE(rewritten, second);
  save("three", "s3");
  auto back = restore(rewritten);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(read_file(wt_ / "f.txt"), "staged\nand more\n");
  EXPECT_EQ(run_git(wt_, {"show", ":f.txt"}), "staged\n");
  EXPECT_EQ(run_git(wt_, {"show", ":c.txt"}), "from the base\n");
  EXPECT_EQ(unstaged_names(), "a.txt\nf.txt\n");
}

// The same staging comes back in a fork of the rewritten checkpoint and in
// the session's worktree built again at it: the index its restore gives.
TEST_F(RestoreFlow, ARebasedCheckpointsStagingComesBackInAForkAndARebuiltWorktree) {
  save("one", "s1");
  run_git(wt_, {"read-tree", "HEAD"});
  write_file(wt_ / "f.txt", "staged\n");
  run_git(wt_, {"add", "f.txt"});
  write_file(wt_ / "f.txt", "staged\nand more\n");
  const std::string second = save("two", "s2");
  advance_base({{"c.txt", "from the base\n"}});
  update_base();
  const std::string rewritten = project_.git({"rev-parse", line_ref_name(sid_, sid_)}).substr(0, 40);
  ASSERT_NE(rewritten, second);

  ForkRequest request;
  request.meta.source = "new";
  request.meta.title = "Forked";
  request.new_session_id = "b1b1b1b1-0000-4000-8000-000000000000";
  request.source_short_sid = sid_;
  request.fork_commit = rewritten;
  auto refs = write_fork_refs(project_.bare, request);
  ASSERT_TRUE(refs) << refs.error().message;
  auto forked = worktree::ensure_session_worktree(project_.bare, project_.home, refs->short_sid);
  ASSERT_TRUE(forked) << forked.error().message;
  ASSERT_TRUE(worktree::remove_session_worktree(project_.bare, project_.home, sid_));
  auto rebuilt = worktree::ensure_session_worktree(project_.bare, project_.home, sid_);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message;
  for (const fs::path& built : {*forked, *rebuilt}) {
    SCOPED_TRACE(built.string());
    EXPECT_EQ(read_file(built / "f.txt"), "staged\nand more\n");
    EXPECT_EQ(run_git(built, {"show", ":f.txt"}), "staged\n");
    EXPECT_EQ(run_git(built, {"show", ":a.txt"}), "one");
    EXPECT_EQ(run_git(built, {"show", ":c.txt"}), "from the base\n");
  }
  project_.expect_fsck_clean();
}

// Two restores at once (the desktop and the agent, say): the second waits
// until the first has put back the state that goes with its files, so the
// session ends with the files and the state of one checkpoint.
TEST_F(RestoreFlow, ARestoreWaitsUntilTheOneBeforeHasPutItsStateBack) {
  const std::string first = save("one", "s1");
  const std::string second = save("two", "s2");
  write_file(wt_ / "a.txt", "unsaved three");
  ASSERT_TRUE(restore(first));
  const std::string wip = project_.git({"for-each-ref", "--format=%(objectname)", wip_prefix(sid_)}).substr(0, 40);
  ASSERT_EQ(wip.size(), 40u);
  for (const std::string& earlier : {first, wip}) {
    SCOPED_TRACE(earlier == first ? "a checkpoint first" : "a WIP capture first");
    std::mutex mutex;
    std::optional<std::string> scrollback;
    std::optional<std::string> current;
    auto services = [&](FakeTerminal& terminal, std::function<void()> before_state) {
      return checkpoint::RestoreServices{
          terminal,
          [](std::string_view) {},
          [&, before_state](std::string_view, const checkpoint::RestoredTerminalState& s) {
            before_state();
            const std::lock_guard lock(mutex);
            scrollback = s.scrollback;
          },
          [&](std::string_view, const std::optional<std::string>& c) {
            const std::lock_guard lock(mutex);
            current = c;
          },
          [](std::string_view, std::string_view) {},
          [](std::string_view, const json::Value&) {}};
    };
    auto context = [&](const std::string& target) {
      return CheckpointRestoreContext{target, "main", project_.home, project_.bare, wt_, sid_, target};
    };
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    FakeTerminal first_terminal;
    FakeTerminal second_terminal;
    auto first_services = services(first_terminal, [&] {
      entered.set_value();
      released.wait();
    });
    auto second_services = services(second_terminal, [] {});
    Result<checkpoint::RestoreCheckpointResult> one = fail(AppError::internal("not run"));
    Result<checkpoint::RestoreCheckpointResult> two = fail(AppError::internal("not run"));
    std::atomic<bool> two_done = false;
    std::thread a([&] { one = checkpoint::substrate_restore_checkpoint(first_services, sid_, context(earlier)); });
    entered.get_future().wait();
    std::thread b([&] {
      two = checkpoint::substrate_restore_checkpoint(second_services, sid_, context(second));
      two_done = true;
    });
    const bool waited = quaverlin::testing::wait_for_lock_waiter(project_.bare / "quaverlin-locks" / (sid_ + ".lock"),
                                                                 [&] { return two_done.load(); });
    release.set_value();
    a.join();
    b.join();
    EXPECT_TRUE(waited) << "the second restore ran while the first was putting its state back";
    ASSERT_TRUE(one) << one.error().display();
    ASSERT_TRUE(two) << two.error().display();
    EXPECT_EQ(read_file(wt_ / "a.txt"), "two");
    EXPECT_EQ(current, second);
    EXPECT_EQ(scrollback, "s2");
  }
}

// A kill after the worktree moved (a throw stands in for it) leaves the
// restore owed; the next finish puts the checkpoint's state back once. A
// worktree that moved on since is not given an older state.
TEST_F(RestoreFlow, ARestoreCutShortAfterTheWorktreeMovedIsFinishedLater) {
  const std::string first = save("one", "s1");
  save("two", "s2");
  write_file(wt_ / "a.txt", "unsaved three");
  terminal_.screen = "live screen";
  ASSERT_TRUE(restore(first));
  EXPECT_FALSE(checkpoint::restore_pending(wt_));
  const std::string wip = project_.git({"for-each-ref", "--format=%(objectname)", wip_prefix(sid_)}).substr(0, 40);
  ASSERT_EQ(wip.size(), 40u);
  struct Case {
    std::string target;
    std::string scrollback;
    std::string text;
  };
  for (const Case& c : {Case{first, "s1", "one"}, Case{wip, "live screen", "unsaved three"}}) {
    SCOPED_TRACE(c.target == first ? "a checkpoint" : "a WIP capture");
    restored_.clear();
    current_.reset();
    checkpoint::RestoreServices killed{
        terminal_, [](std::string_view) {},
        [](std::string_view, const checkpoint::RestoredTerminalState&) { throw std::runtime_error("killed"); },
        [this](std::string_view, const std::optional<std::string>& c) { current_ = c; },
        [](std::string_view, std::string_view) {}, [](std::string_view, const json::Value&) {}};
    CheckpointRestoreContext context{c.target, "main", project_.home, project_.bare, wt_, sid_, c.target};
    EXPECT_THROW((void)checkpoint::substrate_restore_checkpoint(killed, sid_, context), std::runtime_error);
    EXPECT_EQ(read_file(wt_ / "a.txt"), c.text);
    EXPECT_FALSE(current_);
    ASSERT_TRUE(checkpoint::restore_pending(wt_));

    checkpoint::RestoreServices services{
        terminal_, [](std::string_view) {},
        [this](std::string_view, const checkpoint::RestoredTerminalState& s) { restored_.push_back(s); },
        [this](std::string_view, const std::optional<std::string>& c) { current_ = c; },
        [](std::string_view, std::string_view) {}, [](std::string_view, const json::Value&) {}};
    auto finished = checkpoint::finish_interrupted_restore(services, sid_, project_.bare, wt_, sid_);
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_TRUE(*finished);
    ASSERT_EQ(restored_.size(), 1u);
    EXPECT_TRUE(restored_[0].hydrated);
    EXPECT_EQ(restored_[0].scrollback, c.scrollback);
    EXPECT_EQ(current_, c.target);
    EXPECT_FALSE(checkpoint::restore_pending(wt_));
    EXPECT_FALSE(checkpoint::finish_interrupted_restore(services, sid_, project_.bare, wt_, sid_).value());
    EXPECT_EQ(restored_.size(), 1u);

    EXPECT_THROW((void)checkpoint::substrate_restore_checkpoint(killed, sid_, context), std::runtime_error);
    save("moved on", "s4");
    EXPECT_FALSE(checkpoint::finish_interrupted_restore(services, sid_, project_.bare, wt_, sid_).value());
    EXPECT_EQ(restored_.size(), 1u);
    EXPECT_FALSE(checkpoint::restore_pending(wt_));
  }
}

// A kill while the checkout writes the target's files leaves part of them
// on disk with HEAD where it was: the next finish puts the worktree and the
// index back as the capture before the checkout found them, keeping what
// the disk held in a WIP of its own first.
TEST_F(RestoreFlow, ARestoreKilledDuringItsCheckoutIsRolledBackLater) {
  write_file(wt_ / "big.txt", std::string(64 * 1024, 'b'));
  const std::string first = save("one", "s1");
  fs::remove(wt_ / "big.txt");
  const std::string second = save("two", "s2");
  write_file(wt_ / "a.txt", "unsaved three");
  write_file(wt_ / "f.txt", "staged\n");
  run_git(wt_, {"add", "f.txt"});
  const std::string index = run_git(wt_, {"ls-files", "--stage"});
  const std::string head = run_git(wt_, {"symbolic-ref", "HEAD"});
  ASSERT_TRUE(killed_while_writing(wt_ / "big.txt", [&] { (void)restore(first); }));
  ASSERT_EQ(read_file(wt_ / "a.txt"), "one") << "the kill came before the checkout had written a.txt";
  ASSERT_TRUE(checkpoint::restore_pending(wt_));
  // What the kill leaves where the pipe stood: the file half written.
  fs::remove(wt_ / "big.txt");
  write_file(wt_ / "big.txt", std::string(4096, 'b'));
  const std::string wips_before = project_.git({"for-each-ref", "--format=%(objectname)", wip_prefix(sid_)});

  checkpoint::RestoreServices services{
      terminal_, [](std::string_view) {},
      [this](std::string_view, const checkpoint::RestoredTerminalState& s) { restored_.push_back(s); },
      [this](std::string_view, const std::optional<std::string>& c) { current_ = c; },
      [](std::string_view, std::string_view) {}, [](std::string_view, const json::Value&) {}};
  auto finished = checkpoint::finish_interrupted_restore(services, sid_, project_.bare, wt_, sid_);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_FALSE(*finished);
  EXPECT_TRUE(restored_.empty());
  EXPECT_FALSE(checkpoint::restore_pending(wt_));
  EXPECT_EQ(read_file(wt_ / "a.txt"), "unsaved three");
  EXPECT_EQ(read_file(wt_ / "f.txt"), "staged\n");
  EXPECT_FALSE(fs::exists(wt_ / "big.txt"));
  EXPECT_EQ(run_git(wt_, {"ls-files", "--stage"}), index);
  EXPECT_EQ(run_git(wt_, {"symbolic-ref", "HEAD"}), head);
  EXPECT_EQ(run_git(wt_, {"rev-parse", "HEAD"}), second + "\n");
  // The mixed worktree is one more WIP capture, the one the restore took stays.
  const std::string wips = project_.git({"for-each-ref", "--format=%(objectname)", wip_prefix(sid_)});
  EXPECT_EQ(std::count(wips.begin(), wips.end(), '\n'), std::count(wips_before.begin(), wips_before.end(), '\n') + 1);
  project_.expect_fsck_clean();
}

// A restore that answers "base-update-required" still moves the worktree,
// to the line that asks for the update (a checkpoint's, or a WIP capture's
// own): a kill during that checkout is rolled back at the next finish as
// any restore's, not left as a mix of both lines.
TEST_F(RestoreFlow, ALineSwitchKilledDuringItsCheckoutIsRolledBackLater) {
  const std::string first = save("one", "s1");
  write_file(wt_ / "big.txt", std::string(64 * 1024, 'b'));
  const std::string second = save("two", "s2");
  // A WIP capture holding big.txt, taken by the restore of the first.
  write_file(wt_ / "a.txt", "wip");
  ASSERT_TRUE(restore(first));
  ASSERT_FALSE(fs::exists(wt_ / "big.txt"));
  const std::string wip = project_.git({"for-each-ref", "--format=%(objectname)", wip_prefix(sid_)}).substr(0, 40);
  ASSERT_EQ(wip.size(), 40u);
  advance_base({{"upstream.txt", "u\n"}});
  for (const std::string& target : {second, wip}) {
    SCOPED_TRACE(target == second ? "a checkpoint" : "a WIP capture");
    ASSERT_EQ(foresee_status(target), "base-update-required");
    write_file(wt_ / "a.txt", "unsaved three");
    const std::string head = run_git(wt_, {"symbolic-ref", "HEAD"});
    const std::string tip = run_git(wt_, {"rev-parse", "HEAD"});
    ASSERT_TRUE(killed_while_writing(wt_ / "big.txt", [&] { (void)restore(target); }));
    ASSERT_NE(read_file(wt_ / "a.txt"), "unsaved three") << "the kill came before the checkout had written a.txt";
    ASSERT_TRUE(checkpoint::restore_pending(wt_)) << "the mix of both lines is left unexplained";
    fs::remove(wt_ / "big.txt");
    write_file(wt_ / "big.txt", std::string(4096, 'b'));

    restored_.clear();
    checkpoint::RestoreServices services{
        terminal_, [](std::string_view) {},
        [this](std::string_view, const checkpoint::RestoredTerminalState& s) { restored_.push_back(s); },
        [this](std::string_view, const std::optional<std::string>& c) { current_ = c; },
        [](std::string_view, std::string_view) {}, [](std::string_view, const json::Value&) {}};
    auto finished = checkpoint::finish_interrupted_restore(services, sid_, project_.bare, wt_, sid_);
    ASSERT_TRUE(finished) << finished.error().display();
    EXPECT_FALSE(*finished);
    EXPECT_TRUE(restored_.empty());
    EXPECT_FALSE(checkpoint::restore_pending(wt_));
    EXPECT_EQ(read_file(wt_ / "a.txt"), "unsaved three");
    EXPECT_FALSE(fs::exists(wt_ / "big.txt"));
    EXPECT_EQ(run_git(wt_, {"symbolic-ref", "HEAD"}), head);
    EXPECT_EQ(run_git(wt_, {"rev-parse", "HEAD"}), tip);
  }
  // Uncut, the switch leaves no mark behind.
  auto switched = restore(second);
  ASSERT_TRUE(switched) << switched.error().display();
  EXPECT_EQ(switched->status, "base-update-required");
  EXPECT_EQ(read_file(wt_ / "big.txt"), std::string(64 * 1024, 'b'));
  EXPECT_FALSE(checkpoint::restore_pending(wt_));
  project_.expect_fsck_clean();
}

// An ignored link where the checkpoint has a folder is in no capture: the
// restore moves it, as a link, to the recovery folder it answers with, and
// leaves what it points to alone.
TEST_F(RestoreFlow, AnIgnoredLinkInTheWayOfAFolderGoesToTheRecoveryFolder) {
  write_file(wt_ / "vendor/x.txt", "tracked");
  const std::string with_folder = save("one", "s1");
  fs::remove_all(wt_ / "vendor");
  write_file(wt_ / ".gitignore", "/vendor\n");
  save("two", "s2");
  const fs::path elsewhere = project_.temp / "elsewhere";
  write_file(elsewhere / "kept.txt", "theirs");
  fs::create_directory_symlink(elsewhere, wt_ / "vendor");
  auto result = restore(with_folder);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->status, "restored");
  EXPECT_EQ(read_file(wt_ / "vendor/x.txt"), "tracked");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(wt_ / "vendor")));
  ASSERT_TRUE(result->recovery_folder) << "the link is gone with no word of it";
  const fs::path moved = fs::path(*result->recovery_folder) / "vendor";
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(moved)));
  EXPECT_EQ(fs::read_symlink(moved), elsewhere);
  EXPECT_EQ(read_file(elsewhere / "kept.txt"), "theirs");
  EXPECT_FALSE(fs::exists(elsewhere / "x.txt"));
}

// A restore that fails once its checkout is done (here HEAD cannot move to
// the new line: a lock left behind) puts the worktree back, and with it the
// ignored file the checkout had moved out of the way, which no capture holds.
TEST_F(RestoreFlow, ARestoreThatFailsAfterItsCheckoutPutsTheIgnoredFilesBack) {
  write_file(wt_ / "cfg", "tracked\n");
  const std::string first = save("one", "s1");
  write_file(wt_ / "a.txt", "unsaved");
  ASSERT_TRUE(restore(first));
  const std::string wip = project_.git({"for-each-ref", "--format=%(objectname)", wip_prefix(sid_)}).substr(0, 40);
  ASSERT_EQ(wip.size(), 40u);
  write_file(wt_ / ".gitignore", "cfg\n");
  std::string git_dir = run_git(wt_, {"rev-parse", "--absolute-git-dir"});
  git_dir.pop_back();
  const fs::path head_lock = fs::path(git_dir) / "HEAD.lock";
  for (const std::string& target : {first, wip}) {
    SCOPED_TRACE(target == first ? "a checkpoint" : "a WIP capture");
    // Each failure starts from a checkpoint the ignored file is in no capture of.
    fs::remove(wt_ / "cfg");
    const std::string saved = "before " + target;
    save(saved, "s");
    write_file(wt_ / "cfg", "mine\n");
    const std::string head = run_git(wt_, {"symbolic-ref", "HEAD"});
    write_file(head_lock, "");
    auto failed = restore(target);
    fs::remove(head_lock);
    ASSERT_FALSE(failed) << "the restore went through";
    EXPECT_EQ(read_file(wt_ / "cfg"), "mine\n");
    EXPECT_EQ(read_file(wt_ / "a.txt"), saved);
    EXPECT_EQ(run_git(wt_, {"symbolic-ref", "HEAD"}), head);
  }
}

TEST_F(RestoreFlow, GateAsksForABaseUpdateWhenTheLineLacksTheBaseTip) {
  const std::string first = save("one", "s1");
  // The base branch moves on; the session's lines do not have its tip.
  auto seed = RepoBuilder::clone(project_.origin.string(), project_.temp / "upstream");
  seed.commit_file("upstream.txt", "u", "upstream work");
  seed.git({"push", "origin", "main"});
  project_.git({"fetch", "origin"});
  project_.git({"update-ref", "refs/heads/main", project_.git({"rev-parse", "refs/remotes/origin/main"}).substr(0, 40)});
  auto gate = checkpoint::check_restore_gate(project_.bare, sid_, "origin/main", first);
  ASSERT_TRUE(gate);
  ASSERT_TRUE(std::holds_alternative<checkpoint::NeedsBaseUpdate>(*gate));
  EXPECT_TRUE(std::get<checkpoint::NeedsBaseUpdate>(*gate).line_ref.starts_with(lines_prefix(sid_)));
  auto unknown_base = checkpoint::check_restore_gate(project_.bare, sid_, "no-such-branch", first);
  ASSERT_TRUE(unknown_base);
  EXPECT_EQ(std::get<checkpoint::Proceed>(*unknown_base).commit, first);
  auto result = restore(first);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->status, "base-update-required");
}

// Origin's base was force-pushed and the update replayed the line onto the
// fetched branch; the local branch, which branch sync only moves forward,
// still holds the history origin gave up. A restore measures the line
// against the base the update replayed onto: its checkpoints and a WIP
// capture on it come back without asking for another update.
TEST_F(RestoreFlow, AfterAForcePushedBaseIsTakenTheLineRestoresWithoutAnotherUpdate) {
  advance_base({{"x.txt", "taken back upstream\n"}});
  update_base();
  const std::string left_behind = project_.git({"rev-parse", "refs/heads/main"}).substr(0, 40);
  save("one", "s1");
  save("two", "s2");
  auto upstream = RepoBuilder::clone(project_.origin.string(), project_.temp / "rewriter");
  upstream.git({"reset", "--quiet", "--hard", "HEAD~1"});
  upstream.commit_file("y.txt", "new upstream\n", "y");
  upstream.git({"push", "--quiet", "--force", "origin", "main"});
  {
    auto repo = environment::open_repository(project_.bare);
    ASSERT_TRUE(repo);
    ASSERT_TRUE(environment::fetch_branches_from_origin(repo->get(), {"main"}, environment::account_token(std::nullopt),
                                                        true));
    ASSERT_TRUE(environment::sync_local_branches_with_remote(repo->get(), {"main"}));
  }
  ASSERT_EQ(project_.git({"rev-parse", "refs/heads/main"}).substr(0, 40), left_behind);
  update_base();
  const std::string two = project_.git({"rev-parse", line_ref_name(sid_, sid_)}).substr(0, 40);
  ASSERT_EQ(read_file(wt_ / "y.txt"), "new upstream\n");
  ASSERT_FALSE(base_update::plan_base_update_replay(project_.bare, sid_, "main").value());

  for (const std::string branch : {"main", "origin/main"}) {
    auto gate = checkpoint::check_restore_gate(project_.bare, sid_, branch, two);
    ASSERT_TRUE(gate) << gate.error().display();
    const auto* proceed = std::get_if<checkpoint::Proceed>(&*gate);
    EXPECT_EQ(proceed ? proceed->commit : "a base update asked for", two) << branch;
  }
  write_file(wt_ / "a.txt", "unsaved");
  const std::string one = project_.git({"rev-parse", two + "^"}).substr(0, 40);
  auto back = restore(one);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->status, "restored");
  EXPECT_EQ(read_file(wt_ / "a.txt"), "one");
  const std::string wip = project_.git({"for-each-ref", "--format=%(objectname)", wip_prefix(sid_)}).substr(0, 40);
  auto unsaved = restore(wip);
  ASSERT_TRUE(unsaved) << unsaved.error().display();
  EXPECT_EQ(unsaved->status, "restored");
  EXPECT_EQ(read_file(wt_ / "a.txt"), "unsaved");
}

}  // namespace
}  // namespace quaverlin::substrate::testing
