// The retry of a rewritten line's push owes origin that line alone: the
// session's other refs are not its business, and a session deleted while
// the retry waited is owed nothing at all.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "environment/credentials.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/checkpoint/drop_checkpoint.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/substrate_fixture.hpp"
#include "support/git_http_server.hpp"

namespace quaverlin::substrate::testing {
namespace {

using quaverlin::testing::GitHttpServer;
using quaverlin::testing::GitHttpServerOptions;
using quaverlin::testing::HttpRequestRecord;

const environment::ForgeTokenLookup kNoTokens = environment::account_token(std::nullopt);

// What happened to the line between its failed push and the retry.
struct Since {
  const char* name;
  // A new checkpoint moved the line on past the rewrite.
  bool line_moved_on;
  // Another push took the rewritten tip and its payload to origin, without
  // the archive.
  bool origin_holds_rewrite;
};

void PrintTo(const Since& c, std::ostream* out) { *out << c.name; }

class RewrittenLinePush : public ::testing::TestWithParam<Since> {
 protected:
  RewrittenLinePush()
      : server_(GitHttpServerOptions{.project_root = project_.temp / "origin",
                                     .before_answer = [this](const HttpRequestRecord& r) { on_request(r); }}),
        url_(server_.url("project.git")) {
    run_git(project_.bare, {"remote", "set-url", "origin", url_});
  }

  // A session whose line was pushed at `old_tip_` and then rewritten
  // locally to `rewritten_tip_`, as a base update whose push failed leaves it:
  // the rewrite is built on the tip before `old_tip_`, so origin takes it
  // only as a forced update.
  void rewrite_a_pushed_line(const std::string& session_id) {
    sid_ = project_.create_session(session_id);
    ASSERT_FALSE(sid_.empty());
    const std::string head = run_git(project_.worktree(sid_), {"symbolic-ref", "HEAD"});
    line_ = head.substr(0, head.find('\n'));
    base_tip_ = project_.save_checkpoint(sid_, "zero\n");
    ASSERT_TRUE(publish::push_session_refs(project_.bare, sid_, kNoTokens));
    old_tip_ = project_.save_checkpoint(sid_, "one\n");
    ASSERT_TRUE(publish::push_session_refs(project_.bare, sid_, kNoTokens));
    ASSERT_EQ(origin_tip(line_), old_tip_);
    run_git(project_.worktree(sid_), {"reset", "--hard", base_tip_});
    rewritten_tip_ = project_.save_checkpoint(sid_, "rewritten\n");
    ASSERT_NE(run_git(project_.bare, {"merge-base", old_tip_, rewritten_tip_}).substr(0, 40), old_tip_)
        << "the rewrite is a fast-forward: a plain push would pass";
    archive_ = *publish::base_update_archive_ref_name(line_, old_tip_);
  }
  void reach(const Since& c) {
    if (c.origin_holds_rewrite) {
      const std::string payload = payload_ref_name(sid_, rewritten_tip_);
      project_.git({"push", "origin", "+" + line_ + ":" + line_, "+" + payload + ":" + payload});
    }
    if (c.line_moved_on) project_.save_checkpoint(sid_, "after the update\n");
  }
  publish::PublishResult<publish::RewrittenLinePushed> retry() {
    return publish::push_rewritten_line(project_.bare, line_, old_tip_, rewritten_tip_, kNoTokens);
  }
  void on_request(const HttpRequestRecord& request) {
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mutex_);
      if (request.target.find("info/refs?service=" + listing_service_) == std::string::npos) return;
      if (!listing_hook_ || --listings_left_ > 0) return;
      hook = std::exchange(listing_hook_, nullptr);
    }
    hook();
  }
  std::optional<std::string> origin_tip(const std::string& ref) { return ref_tip(project_.origin, ref); }
  std::string origin_session_refs() {
    return run_git(project_.origin, {"for-each-ref", "--format=%(refname) %(objectname)", session_ref_prefix(sid_)});
  }

  // Runs `hook` (on the server's thread) just before origin answers its
  // `nth` listing of refs from now on (1 for the first).
  // The listing of `service`: a fetch's (upload-pack) or a push's own
  // (receive-pack).
  void on_listing(int nth, std::function<void()> hook, std::string service = "git-upload-pack") {
    std::lock_guard lock(hook_mutex_);
    listings_left_ = nth;
    listing_hook_ = std::move(hook);
    listing_service_ = std::move(service);
  }
  // A checkpoint another device pushes onto origin's line at `old_tip_`.
  std::string push_onto_origin_line() { return commit_onto_ref(project_.origin, line_, old_tip_); }

  SubstrateProject project_;
  std::mutex hook_mutex_;
  int listings_left_ = 0;
  std::function<void()> listing_hook_;
  std::string listing_service_;
  GitHttpServer server_;
  std::string url_;
  std::string sid_;
  std::string line_;
  std::string base_tip_;
  std::string old_tip_;
  std::string rewritten_tip_;
  std::string archive_;
};

const auto kEverySince = ::testing::Values(Since{"Nothing", false, false}, Since{"ANewCheckpoint", true, false},
                                           Since{"OriginHoldsTheRewrite", false, true},
                                           Since{"OriginHoldsTheRewriteAndANewCheckpoint", true, true});
const auto kName = [](const auto& info) { return std::string(info.param.name); };

class DeletedSessionRetry : public RewrittenLinePush {};

// Deleted here while the retry waited: pushing its line, meta or payloads
// now would bring the session back on every other device.
TEST_P(DeletedSessionRetry, PushesNothingAndIsDone) {
  rewrite_a_pushed_line("31313131-7777-2222-3333-444444444444");
  reach(GetParam());
  const std::string before = origin_session_refs();
  ASSERT_TRUE(lifecycle::write_session_tombstone(project_.bare, sid_, std::nullopt, "deleted by the user", false));

  auto retried = retry();
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(retried->refs, 0u);
  EXPECT_TRUE(retried->session_deleted);
  EXPECT_EQ(origin_session_refs(), before) << "a deleted session's refs went back to origin";
}

INSTANTIATE_TEST_SUITE_P(Since, DeletedSessionRetry, kEverySince, kName);

class RetryBesideARefusedLine : public RewrittenLinePush {};

// Another line of the session is behind origin's (another device moved it):
// origin refuses that line, and the retry neither sends it nor fails for it.
// It delivers its own line, archive and payloads, and once delivered finds
// nothing owed.
TEST_P(RetryBesideARefusedLine, DeliversItsOwnLineAlone) {
  rewrite_a_pushed_line("32323232-7777-2222-3333-444444444444");
  const std::string other = lines_prefix(sid_) + "elsewhere";
  run_git(project_.origin, {"update-ref", other, old_tip_});
  run_git(project_.bare, {"update-ref", other, base_tip_});
  ASSERT_FALSE(publish::push_session_refs(project_.bare, sid_, kNoTokens))
      << "origin took a line behind its own: the case under test is not set up";
  ASSERT_EQ(origin_tip(line_), old_tip_);
  reach(GetParam());
  const std::string tip = run_git(project_.bare, {"rev-parse", line_}).substr(0, 40);

  auto retried = retry();
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(origin_tip(line_), tip);
  EXPECT_EQ(origin_tip(archive_), old_tip_);
  EXPECT_EQ(origin_tip(other), old_tip_) << "the retry touched another line";
  const std::string payload = payload_ref_name(sid_, tip);
  if (!run_git(project_.bare, {"for-each-ref", payload}).empty()) {
    EXPECT_TRUE(origin_tip(payload).has_value()) << "the line went without its tip's payload";
  }
  auto again = retry();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->refs, 0u);
  EXPECT_FALSE(again->session_deleted);
}

INSTANTIATE_TEST_SUITE_P(Since, RetryBesideARefusedLine, kEverySince, kName);

// Another device pushes onto origin's line while the retry waits for its
// turn (here: after the look before the turn, before the one under it). The
// line must not be forced over a checkpoint no archive keeps.
TEST_F(RewrittenLinePush, RefusesWhenOriginMovesDuringTheWait) {
  rewrite_a_pushed_line("33333333-7777-2222-3333-444444444444");
  std::string theirs;
  on_listing(2, [&] { theirs = push_onto_origin_line(); });

  auto retried = retry();
  ASSERT_FALSE(theirs.empty()) << "the retry listed origin's refs once only: the case under test is not set up";
  ASSERT_FALSE(retried) << "the retry answered " << retried->refs;
  EXPECT_EQ(retried.error().kind, publish::PublishError::Kind::rewrite_race) << retried.error().message;
  EXPECT_EQ(origin_tip(line_), theirs) << "another device's checkpoint was overwritten";
}

// Another device pushes onto origin's line after the retry's last look,
// as its own push connects: the forced push must find origin's line moved
// and send nothing.
TEST_F(RewrittenLinePush, RefusesWhenOriginMovesAsThePushConnects) {
  rewrite_a_pushed_line("36363636-7777-2222-3333-444444444444");
  std::string theirs;
  on_listing(1, [&] { theirs = push_onto_origin_line(); }, "git-receive-pack");

  auto retried = retry();
  ASSERT_FALSE(theirs.empty()) << "the retry never pushed: the case under test is not set up";
  ASSERT_FALSE(retried) << "the retry answered " << retried->refs;
  EXPECT_EQ(retried.error().kind, publish::PublishError::Kind::rewrite_race) << retried.error().message;
  EXPECT_EQ(origin_tip(line_), theirs) << "another device's checkpoint was overwritten";
}

// A fetch finds the local line diverged from origin's, with no archive of
// origin's tip from an update: that is work beside ours, split off to a line
// of its own while this one goes back to origin's tip, nothing lost. A
// rewrite's retry of this line then owes nothing it could deliver: it fails
// rather than report the rewrite delivered.
TEST_F(RewrittenLinePush, AFetchSplitsALineNoUpdateArchivedAndTheRetryFails) {
  rewrite_a_pushed_line("35353535-7777-2222-3333-444444444444");

  ASSERT_TRUE(fetch_substrate_refs(project_.bare, url_, kNoTokens));
  EXPECT_EQ(run_git(project_.bare, {"rev-parse", line_}).substr(0, 40), old_tip_);
  const std::string head = run_git(project_.worktree(sid_), {"symbolic-ref", "HEAD"});
  const std::string moved_to = head.substr(0, head.find('\n'));
  EXPECT_NE(moved_to, line_);
  EXPECT_EQ(run_git(project_.bare, {"rev-parse", moved_to}).substr(0, 40), rewritten_tip_);

  auto retried = retry();
  ASSERT_FALSE(retried) << "a rewrite origin never received was reported delivered";
  EXPECT_EQ(retried.error().kind, publish::PublishError::Kind::rewrite_race);
  EXPECT_EQ(origin_tip(line_), old_tip_);
  EXPECT_FALSE(origin_tip(archive_).has_value());
}

// The session's own push forces a line over origin's tip only while origin
// holds the tip it listed: over an archived tip (a base update rewrote the
// line) or over a dropped one (a drop took the line back while origin was
// out of reach). Another device's checkpoint pushed onto origin's line as
// the push connects is kept, and the push answers a failure its retry can
// get past, keeping what tells it the line is owed.
TEST_F(RewrittenLinePush, TheSessionsPushForcesALineOnlyOverTheTipItListed) {
  struct Forced {
    const char* name;
    const char* session_id;
    bool by_a_drop;
    bool origin_moves;
  };
  for (const Forced c : {Forced{"an archived tip", "37373737-7777-2222-3333-444444444444", false, false},
                         Forced{"an archived tip, origin moved on", "38383838-7777-2222-3333-444444444444", false, true},
                         Forced{"a dropped tip", "39393939-7777-2222-3333-444444444444", true, false},
                         Forced{"a dropped tip, origin moved on", "3a3a3a3a-7777-2222-3333-444444444444", true, true}}) {
    SCOPED_TRACE(c.name);
    rewrite_a_pushed_line(c.session_id);
    std::string kept_by;  // the local ref that makes the line owed
    std::string expected = rewritten_tip_;
    if (c.by_a_drop) {
      // Back at the tip origin holds, which is then dropped here alone.
      project_.git({"update-ref", line_, old_tip_});
      auto dropped = checkpoint::drop_commit_with_cascade(project_.bare, sid_, old_tip_, "main");
      ASSERT_TRUE(dropped) << dropped.error().message;
      ASSERT_EQ(project_.git({"rev-parse", line_}).substr(0, 40), base_tip_);
      kept_by = *publish::dropped_tip_ref_name(line_, old_tip_);
      ASSERT_EQ(ref_tip(project_.bare, kept_by), old_tip_);
      // Until origin gives the dropped tip up, a fetch keeps the line here.
      ASSERT_TRUE(fetch_substrate_refs(project_.bare, url_, kNoTokens));
      EXPECT_EQ(project_.git({"rev-parse", line_}).substr(0, 40), base_tip_) << "a fetch brought a dropped checkpoint back";
      expected = base_tip_;
    } else {
      kept_by = archive_;
      project_.git({"update-ref", archive_, old_tip_});
    }
    std::string theirs;
    if (c.origin_moves) on_listing(1, [&] { theirs = push_onto_origin_line(); }, "git-receive-pack");

    auto pushed = publish::push_session_refs(project_.bare, sid_, kNoTokens);
    if (!c.origin_moves) {
      ASSERT_TRUE(pushed) << pushed.error().message;
      EXPECT_EQ(origin_tip(line_), expected);
      if (c.by_a_drop) {
        EXPECT_FALSE(ref_tip(project_.bare, kept_by)) << "origin took the rewind, still recorded";
      }
    } else {
      ASSERT_FALSE(theirs.empty()) << "the push never reached origin: the case under test is not set up";
      ASSERT_FALSE(pushed) << "a push that sent nothing answered success";
      EXPECT_TRUE(publish::refused_only_as_outdated(pushed.error())) << pushed.error().message;
      EXPECT_EQ(origin_tip(line_), theirs) << "another device's checkpoint was overwritten";
      EXPECT_EQ(ref_tip(project_.bare, kept_by), old_tip_);
    }
    // What keeps a dropped tip here never reaches origin.
    EXPECT_EQ(run_git(project_.origin, {"for-each-ref", session_ref_prefix(sid_) + "dropped/"}), "");
  }
}

}  // namespace
}  // namespace quaverlin::substrate::testing
