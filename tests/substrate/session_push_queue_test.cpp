// A session's pushes take turns. One waiting behind a push that origin does
// not answer gives up at its caller's deadline, or when its caller asks it
// to stop: it fails, and what it was to deliver is delivered by the next
// push, as after any failed push.
#include "substrate/publish/session_push_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>

#include "environment/remote_deadline.hpp"
#include "substrate/held_push_origin.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::substrate::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const environment::ForgeTokenLookup kNoTokens = environment::account_token(std::nullopt);
constexpr std::string_view kBranch = "shared-work";

// What a push claimed: its error text, or nothing for a success.
using Answer = std::optional<std::string>;

template <class Result>
Answer answer_of(const Result& result) {
  if (result) return std::nullopt;
  return result.error().message;
}

// What the failed push leaves for a later one.
enum class Leaves {
  refs_to_push,        // the session's new checkpoint; the next push sends it
  refs_for_the_sync,   // the same, sent by the next sync of every session
  branch_to_publish,   // nothing published, here or on origin
  deletions_queued,    // the refs and their queued deletion; the next flush
};

struct WaitingPush {
  const char* name;
  const char* session_id;
  // The caller's limit, and whether it asks the push to stop (shutting down).
  std::chrono::milliseconds deadline;
  bool stopped;
  Leaves leaves;
  std::function<Answer(const fs::path& bare, const std::string& sid)> push;
};

void PrintTo(const WaitingPush& c, std::ostream* out) { *out << c.name; }

class SessionPushes : public HeldPushOrigin {
 protected:
  std::string line_of(const std::string& sid) {
    const std::string head = run_git(project_.worktree(sid), {"symbolic-ref", "HEAD"});
    return head.substr(0, head.find('\n'));
  }
  static std::string tip_at(const fs::path& repo, const std::string& ref) {
    return run_git(repo, {"rev-parse", ref}).substr(0, 40);
  }
};

class SessionPushTurn : public SessionPushes, public ::testing::WithParamInterface<WaitingPush> {};

// A publish whose pack origin takes and never answers ends at its silence
// limit, with a message that says so, while origin still holds it: its turn
// goes to the push waiting behind it, which delivers. Nothing is recorded as
// published.
TEST_F(SessionPushes, AStalledPublishEndsAtTheSilenceLimitAndThePushBehindItDelivers) {
  const std::string sid = project_.create_session("34343434-7777-2222-3333-444444444444");
  ASSERT_FALSE(sid.empty());
  const std::string line = line_of(sid);
  project_.save_checkpoint(sid, "one\n");
  ASSERT_TRUE(publish::push_session_refs(project_.bare, sid, kNoTokens));
  project_.save_checkpoint(sid, "two\n");

  hold_first_push_until(nullptr);
  auto staller = stall([&] {
    const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, {}, 3s);
    return publish::publish_session_line(project_.bare, sid, kBranch, kNoTokens, true);
  });
  ASSERT_TRUE(wait_until_held(staller));
  auto waiting = std::async(std::launch::async, [&] {
    const environment::RemoteDeadline limit(30s);
    return publish::push_session_refs(project_.bare, sid, kNoTokens);
  });
  const bool stall_ended = staller.wait_for(30s) == std::future_status::ready;
  const bool waiter_ended = waiting.wait_for(30s) == std::future_status::ready;
  // What origin holds before it lets the held pack go.
  const std::string branch_on_origin = refs_at(project_.origin, "refs/heads/" + std::string(kBranch));
  const std::string line_on_origin = refs_at(project_.origin, line);
  end_hold();
  ASSERT_TRUE(stall_ended) << "the publish went on waiting for a silent origin";
  ASSERT_TRUE(waiter_ended) << "the push behind the stalled publish never had its turn";
  const Answer stalled = answer_of(staller.get());
  ASSERT_TRUE(stalled.has_value()) << "a publish origin never answered claimed success";
  EXPECT_NE(stalled->find("sent nothing for 3 s"), std::string::npos) << *stalled;
  const Answer delivered = answer_of(waiting.get());
  EXPECT_FALSE(delivered) << *delivered;
  EXPECT_EQ(branch_on_origin, "");
  EXPECT_EQ(line_on_origin, refs_at(project_.bare, line));
  EXPECT_EQ(refs_at(project_.bare, published_ref_name(sid)), "");
}

// A stalled push of the session's refs holds its turn at origin while the
// push under test waits for it: the waiting push must end by itself (the
// 30 s bound is far past every caller's limit here), report the failure, and
// lose nothing.
TEST_P(SessionPushTurn, APushBehindAStalledPushFailsAtItsLimitAndLosesNothing) {
  const WaitingPush& c = GetParam();
  const std::string sid = project_.create_session(c.session_id);
  ASSERT_FALSE(sid.empty());
  const std::string line = line_of(sid);
  project_.save_checkpoint(sid, "one\n");
  ASSERT_TRUE(publish::push_session_refs(project_.bare, sid, kNoTokens));
  project_.save_checkpoint(sid, "two\n");
  if (c.leaves == Leaves::deletions_queued) {
    ASSERT_TRUE(lifecycle::queue_session_ref_delete(project_.bare, sid));
  }

  hold_first_push_until(nullptr);
  auto staller = stall([&] { return publish::push_session_refs(project_.bare, sid, kNoTokens); });
  ASSERT_TRUE(wait_until_held(staller));
  // Written after the stalled push took its refs: only a later push sends it.
  project_.save_checkpoint(sid, "three\n");
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    environment::RemoteDeadline limit(c.deadline, stop.get_token());
    return c.push(project_.bare, sid);
  });
  // Whether the push waits already or is yet to begin, it must end.
  if (c.stopped) stop.request_stop();
  const bool ended = waiting.wait_for(30s) == std::future_status::ready;
  end_hold();
  const auto stalled = staller.get();
  ASSERT_TRUE(ended) << "the push waited for the stalled one past its caller's limit";
  ASSERT_TRUE(stalled) << stalled.error().message;
  const Answer answer = waiting.get();
  ASSERT_TRUE(answer.has_value()) << "a push that never had its turn claimed success";
  EXPECT_NE(answer->find("push queue busy"), std::string::npos) << *answer;

  const std::string here = refs_at(project_.bare, line);
  switch (c.leaves) {
    case Leaves::refs_to_push:
    case Leaves::refs_for_the_sync: {
      EXPECT_NE(refs_at(project_.origin, line), here);
      const Answer again = c.leaves == Leaves::refs_to_push
                               ? answer_of(publish::push_session_refs(project_.bare, sid, kNoTokens))
                               : answer_of(publish::push_session_meta_refs(project_.bare, kNoTokens));
      ASSERT_FALSE(again) << *again;
      EXPECT_EQ(refs_at(project_.origin, line), here);
      break;
    }
    case Leaves::branch_to_publish: {
      const std::string branch = "refs/heads/" + std::string(kBranch);
      EXPECT_EQ(refs_at(project_.origin, branch), "");
      EXPECT_EQ(refs_at(project_.bare, published_ref_name(sid)), "");
      EXPECT_EQ(refs_at(project_.bare, publish_log_ref_name(sid)), "");
      auto published = publish::publish_session_line(project_.bare, sid, kBranch, kNoTokens, false);
      ASSERT_TRUE(published) << published.error().message;
      EXPECT_EQ(refs_at(project_.origin, branch), branch + " " + published->line_tip + "\n");
      break;
    }
    case Leaves::deletions_queued: {
      EXPECT_NE(here, "");
      EXPECT_NE(refs_at(project_.bare, "refs/quaverlin/outbox/session-delete/"), "");
      auto flushed = lifecycle::flush_lifecycle_outbox(project_.bare, kNoTokens);
      ASSERT_TRUE(flushed) << flushed.error().message;
      EXPECT_EQ(*flushed, 1u);
      EXPECT_EQ(origin_refs(session_ref_prefix(sid)), "");
      EXPECT_EQ(refs_at(project_.bare, session_ref_prefix(sid)), "");
      EXPECT_EQ(refs_at(project_.bare, "refs/quaverlin/outbox/"), "");
      break;
    }
  }
}

// What happens between a rewritten line's failed push and its retry.
struct BeforeTheRetry {
  const char* name;
  // Whether a new checkpoint moves the line on past the rewrite.
  bool line_moves_on;
  // Whether the session's own push delivers the line and its archive first.
  bool session_push_first;
};

void PrintTo(const BeforeTheRetry& c, std::ostream* out) { *out << c.name; }

class RewrittenLineRetry : public SessionPushes, public ::testing::WithParamInterface<BeforeTheRetry> {};

// A base update's push of the rewritten line waits behind a publish that
// origin holds: it fails, keeps the archive of the old tip it made, and the
// retry the update queues for it delivers both, also once another push of
// the session took them to origin or the line moved on: a retry that fails
// then is queued again every time, for a line origin has or will have.
TEST_P(RewrittenLineRetry, ARewrittenLineBehindAStalledPublishFailsAndItsRetryDeliversIt) {
  const BeforeTheRetry& c = GetParam();
  const std::string sid = project_.create_session("12121212-7777-2222-3333-444444444444");
  ASSERT_FALSE(sid.empty());
  const std::string line = line_of(sid);
  project_.save_checkpoint(sid, "one\n");
  ASSERT_TRUE(publish::push_session_refs(project_.bare, sid, kNoTokens));
  const std::string old_tip = tip_at(project_.origin, line);
  project_.save_checkpoint(sid, "rewritten\n");
  const std::string rewritten_tip = tip_at(project_.bare, line);
  const auto archive = publish::base_update_archive_ref_name(line, old_tip);
  ASSERT_TRUE(archive);

  hold_first_push_until(nullptr);
  auto staller = stall([&] { return publish::publish_session_line(project_.bare, sid, kBranch, kNoTokens, true); });
  ASSERT_TRUE(wait_until_held(staller));
  // It asks origin for the line's tip before it waits: room for a slow answer.
  auto waiting = std::async(std::launch::async, [&] {
    environment::RemoteDeadline limit(20s);
    return publish::push_rewritten_line(project_.bare, line, old_tip, rewritten_tip, kNoTokens);
  });
  const bool ended = waiting.wait_for(30s) == std::future_status::ready;
  end_hold();
  const auto published = staller.get();
  ASSERT_TRUE(ended) << "the push waited for the stalled publish past its deadline";
  ASSERT_TRUE(published) << published.error().message;
  const Answer answer = answer_of(waiting.get());
  ASSERT_TRUE(answer.has_value()) << "a push that never had its turn claimed success";
  EXPECT_NE(answer->find("push queue busy"), std::string::npos) << *answer;
  EXPECT_EQ(tip_at(project_.origin, line), old_tip);
  EXPECT_EQ(tip_at(project_.bare, *archive), old_tip);

  if (c.line_moves_on) project_.save_checkpoint(sid, "after the update\n");
  const std::string tip = tip_at(project_.bare, line);
  if (c.session_push_first) {
    ASSERT_TRUE(publish::push_session_refs(project_.bare, sid, kNoTokens));
    ASSERT_EQ(tip_at(project_.origin, line), tip);
  }
  auto retried = publish::push_rewritten_line(project_.bare, line, old_tip, rewritten_tip, kNoTokens);
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ(tip_at(project_.origin, line), tip);
  EXPECT_EQ(tip_at(project_.origin, *archive), old_tip);
  // Delivered once is delivered: a second retry finds nothing owed.
  auto again = publish::push_rewritten_line(project_.bare, line, old_tip, rewritten_tip, kNoTokens);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(tip_at(project_.origin, line), tip);
}

INSTANTIATE_TEST_SUITE_P(BeforeTheRetry, RewrittenLineRetry,
                         ::testing::Values(BeforeTheRetry{"Nothing", false, false},
                                           BeforeTheRetry{"TheSessionsPush", false, true},
                                           BeforeTheRetry{"ANewCheckpoint", true, false},
                                           BeforeTheRetry{"ANewCheckpointAndTheSessionsPush", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

Answer push_refs(const fs::path& bare, const std::string& sid) {
  return answer_of(publish::push_session_refs(bare, sid, kNoTokens));
}

Answer deliver_deletions(const fs::path& bare, const std::string& sid) {
  return answer_of(lifecycle::deliver_session_ref_deletes(bare, sid, kNoTokens));
}

// The sync lists origin's refs before it waits, within the same limit: a
// longer one keeps a slow answer on a busy machine from failing it first.
INSTANTIATE_TEST_SUITE_P(
    EveryCaller, SessionPushTurn,
    ::testing::Values(
        WaitingPush{"DeferredPushAtItsDeadline", "aaaaaaaa-7777-2222-3333-444444444444", 1s, false,
                    Leaves::refs_to_push, push_refs},
        WaitingPush{"SetUpPushStoppedByShutdown", "bbbbbbbb-7777-2222-3333-444444444444", 1h, true,
                    Leaves::refs_to_push, push_refs},
        WaitingPush{"SyncOfEverySession", "cccccccc-7777-2222-3333-444444444444", 20s, false,
                    Leaves::refs_for_the_sync,
                    [](const fs::path& bare, const std::string&) {
                      return answer_of(publish::push_session_meta_refs(bare, kNoTokens));
                    }},
        WaitingPush{"Publish", "dddddddd-7777-2222-3333-444444444444", 1s, false, Leaves::branch_to_publish,
                    [](const fs::path& bare, const std::string& sid) {
                      return answer_of(publish::publish_session_line(bare, sid, kBranch, kNoTokens, false));
                    }},
        WaitingPush{"PermanentDeletion", "eeeeeeee-7777-2222-3333-444444444444", 1s, false,
                    Leaves::deletions_queued, deliver_deletions},
        WaitingPush{"PermanentDeletionStopped", "ffffffff-7777-2222-3333-444444444444", 1h, true,
                    Leaves::deletions_queued, deliver_deletions},
        WaitingPush{"FlushOfQueuedDeletions", "abababab-7777-2222-3333-444444444444", 1s, false,
                    Leaves::deletions_queued,
                    [](const fs::path& bare, const std::string&) {
                      return answer_of(lifecycle::flush_lifecycle_outbox(bare, kNoTokens));
                    }}),
    [](const ::testing::TestParamInfo<WaitingPush>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaverlin::substrate::testing
