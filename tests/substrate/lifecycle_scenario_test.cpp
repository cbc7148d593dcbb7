// Deleting a session across two devices through origin: per-device
// markers, the soft tombstone once every device deleted it, the outbox flush,
// and the permanent deletion of all its refs.
#include "substrate/lifecycle/lifecycle.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/held_push_origin.hpp"
#include "substrate/lifecycle/lifecycle_support.hpp"
#include "substrate/publish/session_push_queue.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/session_meta.hpp"
#include "substrate/worktree/materialize.hpp"
#include "support/lock_waiters.hpp"

namespace quaverlin::substrate::testing {
namespace {

using namespace lifecycle;
const environment::ForgeTokenLookup kNoTokens = environment::account_token(std::nullopt);
constexpr std::string_view kDeviceA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr std::string_view kDeviceB = "bbbbbbbb-0000-4000-8000-000000000002";

class LifecycleScenario : public HeldPushOrigin {
 protected:
  LifecycleScenario() : device_b_(clone_device(project_.temp / "device-b", url_)) {}
  static std::string known_marker(std::string_view sid) {
    return fmt::format("refs/quaverlin/users/{}/known/{}", kDeviceA, sid);
  }

  Device device_b_;
};

TEST_F(LifecycleScenario, ASessionIsTombstonedOnceEveryDeviceDeletedIt) {
  const std::string sid = project_.create_session("dddddddd-1111-2222-3333-444444444444");
  ASSERT_TRUE(publish::push_session_refs(project_.bare, sid, kNoTokens));
  ASSERT_TRUE(mark_session_known(project_.bare, sid, kDeviceA));
  ASSERT_TRUE(push_known_marker(project_.bare, sid, kDeviceA, kNoTokens));
  EXPECT_TRUE(run_git(project_.bare, {"for-each-ref", "refs/quaverlin/outbox/"}).empty());

  ASSERT_TRUE(fetch_substrate_refs(device_b_.bare, url_, kNoTokens));
  ASSERT_TRUE(mark_session_known(device_b_.bare, sid, kDeviceB));
  // B's marker waits in its outbox; the flush takes it to origin.
  EXPECT_EQ(flush_lifecycle_outbox(device_b_.bare, kNoTokens).value(), 1u);

  ASSERT_TRUE(mark_session_deleted_on_device(project_.bare, sid, kDeviceA));
  ASSERT_TRUE(push_deleted_marker(project_.bare, sid, kDeviceA, kNoTokens));
  ASSERT_TRUE(fetch_substrate_refs(project_.bare, url_, kNoTokens));
  EXPECT_EQ(list_devices_knowing_session(project_.bare, sid), (DeviceSet{std::string(kDeviceA), std::string(kDeviceB)}));
  EXPECT_FALSE(should_write_soft_tombstone(project_.bare, sid));

  ASSERT_TRUE(fetch_substrate_refs(device_b_.bare, url_, kNoTokens));
  ASSERT_TRUE(mark_session_deleted_on_device(device_b_.bare, sid, kDeviceB));
  ASSERT_TRUE(push_deleted_marker(device_b_.bare, sid, kDeviceB, kNoTokens));
  ASSERT_TRUE(fetch_substrate_refs(project_.bare, url_, kNoTokens));
  ASSERT_TRUE(should_write_soft_tombstone(project_.bare, sid));
  ASSERT_TRUE(write_session_tombstone(project_.bare, sid, std::nullopt, "aggregation: all devices deleted", false));
  EXPECT_FALSE(should_write_soft_tombstone(project_.bare, sid));
  EXPECT_EQ(flush_lifecycle_outbox(project_.bare, kNoTokens).value(), 1u);
  EXPECT_EQ(run_git(project_.bare, {"cat-file", "commit", tombstone_ref_name(sid)}).substr(0, 0), "");
  EXPECT_TRUE(run_git(project_.bare, {"cat-file", "commit", tombstone_ref_name(sid)})
                  .ends_with("\n\ndeleted session " + sid + "\n\nreason: aggregation: all devices deleted\n"));

  // B learns of the tombstone and no longer lists the session.
  ASSERT_TRUE(fetch_substrate_refs(device_b_.bare, url_, kNoTokens));
  auto b_tombstone = read_session_tombstone(device_b_.bare, sid);
  ASSERT_TRUE(b_tombstone);
  EXPECT_FALSE(b_tombstone->permanent);
  EXPECT_TRUE(list_session_metas(device_b_.bare).value().empty());
  EXPECT_EQ(list_tombstoned_sessions(device_b_.bare), std::vector<std::string>{sid});

  // A deletes it for good: every session ref goes, on origin and locally.
  ASSERT_TRUE(write_session_tombstone(project_.bare, sid, std::string(kDeviceA), "user: permanent", true));
  ASSERT_TRUE(queue_session_ref_delete(project_.bare, sid));
  EXPECT_EQ(flush_lifecycle_outbox(project_.bare, kNoTokens).value(), 2u);
  EXPECT_TRUE(origin_refs(session_ref_prefix(sid)).empty());
  EXPECT_TRUE(run_git(project_.bare, {"for-each-ref", session_ref_prefix(sid)}).empty());
  EXPECT_TRUE(is_session_permanently_deleted(project_.bare, sid));
  EXPECT_TRUE(run_git(project_.bare, {"for-each-ref", "refs/quaverlin/outbox/"}).empty());
  ASSERT_TRUE(fetch_substrate_refs(device_b_.bare, url_, kNoTokens));
  EXPECT_TRUE(is_session_permanently_deleted(device_b_.bare, sid));
  project_.expect_fsck_clean();
  expect_fsck_clean_at(device_b_.bare);
  expect_fsck_clean_at(project_.origin);
}

TEST_F(LifecycleScenario, AStaleSoftTombstoneIsDroppedByTheFlush) {
  const std::string sid = project_.create_session("eeeeeeee-1111-2222-3333-444444444444");
  ASSERT_TRUE(mark_session_known(project_.bare, sid, kDeviceA));
  ASSERT_TRUE(mark_session_deleted_on_device(project_.bare, sid, kDeviceA));
  ASSERT_TRUE(write_session_tombstone(project_.bare, sid, std::nullopt, "aggregation: all devices deleted", false));
  // The session is restored on this device before the flush ran.
  EXPECT_TRUE(remove_deleted_marker(project_.bare, sid, kDeviceA).value());
  EXPECT_EQ(flush_lifecycle_outbox(project_.bare, kNoTokens).value(), 2u);
  EXPECT_FALSE(tombstone_exists(project_.bare, sid));
  EXPECT_TRUE(origin_refs("refs/quaverlin/deleted/").empty());
  EXPECT_FALSE(origin_refs("refs/quaverlin/users/").empty());
  EXPECT_FALSE(remove_deleted_marker(project_.bare, sid, kDeviceA).value());
}

// A session restored and deleted again on this device before any flush: the
// marker written last is what origin and this device keep, not the removal
// queued before it.
TEST_F(LifecycleScenario, AMarkerWrittenAfterItsQueuedRemovalOutlivesTheFlush) {
  const std::string sid = project_.create_session("cccccccc-1111-2222-3333-444444444444");
  const std::string deleted = fmt::format("refs/quaverlin/users/{}/deleted/{}", kDeviceA, sid);
  ASSERT_TRUE(mark_session_known(project_.bare, sid, kDeviceA));
  ASSERT_TRUE(mark_session_deleted_on_device(project_.bare, sid, kDeviceA));
  ASSERT_EQ(flush_lifecycle_outbox(project_.bare, kNoTokens).value(), 2u);
  ASSERT_TRUE(remove_deleted_marker(project_.bare, sid, kDeviceA).value());
  auto again = mark_session_deleted_on_device(project_.bare, sid, kDeviceA);
  ASSERT_TRUE(again);
  EXPECT_EQ(flush_lifecycle_outbox(project_.bare, kNoTokens).value(), 1u);
  const std::string expected = deleted + " " + environment::oid_hex(*again) + "\n";
  EXPECT_EQ(refs_at(project_.bare, deleted), expected);
  EXPECT_EQ(refs_at(project_.origin, deleted), expected);
  EXPECT_EQ(refs_at(project_.bare, "refs/quaverlin/outbox/"), "");
}

// The restore's removal of a deleted marker while another writer holds the
// lock of the marker's queued set (a delivery taking it out after its
// push): a lock held for an instant is waited out, and one that stays (left
// by a crash) still lets the marker go, with the error as the answer; the
// queued set then pushes nothing.
TEST_F(LifecycleScenario, AMarkerGoesThoughItsQueuedSetIsLocked) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "a lock held for an instant" : "a lock that stays");
    const std::string sid = project_.create_session(released ? "abababab-1111-2222-3333-444444444444"
                                                             : "cdcdcdcd-1111-2222-3333-444444444444");
    const std::string deleted = fmt::format("refs/quaverlin/users/{}/deleted/{}", kDeviceA, sid);
    const std::string set_entry = "refs/quaverlin/outbox/lifecycle/set/" + deleted.substr(5);
    ASSERT_TRUE(mark_session_deleted_on_device(project_.bare, sid, kDeviceA));
    ASSERT_NE(refs_at(project_.bare, set_entry), "");
    const std::filesystem::path lock = project_.bare / (set_entry + ".lock");
    std::ofstream(lock) << "held\n";
    std::jthread holder;
    if (released) {
      holder = std::jthread([lock] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::filesystem::remove(lock);
      });
    }
    auto removed = remove_deleted_marker(project_.bare, sid, kDeviceA);
    holder = {};
    EXPECT_EQ(refs_at(project_.bare, deleted), "") << "the marker stayed";
    if (released) {
      ASSERT_TRUE(removed) << removed.error().message;
      EXPECT_TRUE(*removed);
      EXPECT_EQ(refs_at(project_.bare, set_entry), "");
    } else {
      EXPECT_FALSE(removed) << "a set that could not be taken out was answered as done";
      std::filesystem::remove(lock);
    }
    // Whatever stayed queued, origin never gets the marker.
    ASSERT_TRUE(flush_lifecycle_outbox(project_.bare, kNoTokens));
    EXPECT_EQ(refs_at(project_.origin, deleted), "");
    EXPECT_EQ(refs_at(project_.bare, "refs/quaverlin/outbox/"), "");
  }
}

// A delivery taking its outbox entry out after the push while another
// writer holds the entry's lock for an instant (a restore dropping the same
// queued set) waits the lock out: the flush answers as done, and nothing
// stays queued to be pushed again.
TEST_F(LifecycleScenario, ADeliveryWaitsOutALockOnItsEntry) {
  const std::string sid = project_.create_session("efefefef-1111-2222-3333-444444444444");
  ASSERT_TRUE(mark_session_known(project_.bare, sid, kDeviceA));
  const std::string set_entry = "refs/quaverlin/outbox/lifecycle/set/" + known_marker(sid).substr(5);
  ASSERT_NE(refs_at(project_.bare, set_entry), "");
  const std::filesystem::path lock = project_.bare / (set_entry + ".lock");
  std::jthread holder;
  hold_first_push([&](const HttpRequestRecord&) {
    std::ofstream(lock) << "held\n";
    holder = std::jthread([lock] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      std::filesystem::remove(lock);
    });
  });
  auto flush = flush_lifecycle_outbox(project_.bare, kNoTokens);
  holder = {};
  ASSERT_TRUE(flush) << flush.error().message;
  EXPECT_EQ(*flush, 1u);
  EXPECT_EQ(refs_at(project_.bare, "refs/quaverlin/outbox/"), "");
  EXPECT_EQ(refs_at(project_.origin, known_marker(sid)), refs_at(project_.bare, known_marker(sid)));
}

// The set-up's push of a marker and a flush that finds the same marker
// queued share one queue: the later one pushes after the earlier ended, so
// origin never sees two updates of the ref at once (it refuses one of them)
// and neither reports a failure.
TEST_F(LifecycleScenario, TwoPushesOfOneMarkerAtOnceBothSucceed) {
  const std::string sid = project_.create_session("aaaaaaaa-1111-2222-3333-444444444444");
  ASSERT_TRUE(mark_session_known(project_.bare, sid, kDeviceA));
  auto repo = environment::open_repository(project_.bare);
  ASSERT_TRUE(repo);
  // The first push's pack waits at origin until the flush either waits for
  // its turn or has pushed the marker itself, past this push's look at
  // origin's refs.
  hold_first_push_until([&] { return publish::lifecycle_push_waiters(repo->get()) > 0; });
  auto set_up = stall([&] { return push_known_marker(project_.bare, sid, kDeviceA, kNoTokens); });
  ASSERT_TRUE(wait_until_held(set_up));
  auto flush = flush_lifecycle_outbox(project_.bare, kNoTokens);
  end_hold();
  const auto first = set_up.get();
  EXPECT_TRUE(first) << first.error().message;
  ASSERT_TRUE(flush) << flush.error().message;
  EXPECT_LE(*flush, 1u);
  EXPECT_EQ(refs_at(project_.origin, known_marker(sid)), refs_at(project_.bare, known_marker(sid)));
  EXPECT_EQ(refs_at(project_.bare, "refs/quaverlin/outbox/"), "");
}

// A marker written again while its earlier value is on the way to origin
// keeps its outbox entry, and the next flush takes the newer value there.
TEST_F(LifecycleScenario, AMarkerRewrittenDuringItsPushStaysQueuedForTheNextFlush) {
  const std::string sid = project_.create_session("bbbbbbbb-1111-2222-3333-444444444444");
  auto first = mark_session_known(project_.bare, sid, kDeviceA);
  ASSERT_TRUE(first);
  LifecycleResult<git_oid> second = std::unexpected(TombstoneError{TombstoneError::Kind::git, "not rewritten"});
  hold_first_push([&](const HttpRequestRecord&) {
    auto repo = environment::open_repository(project_.bare);
    if (!repo) return;
    second = write_lifecycle_document(repo->get(), {known_marker(sid), "marker.json", "{\"rewritten\": true}\n",
                                                    "marker written again\n", "test: rewrite", "marker",
                                                    "write marker payload blob", "create marker ref"});
  });
  ASSERT_EQ(flush_lifecycle_outbox(project_.bare, kNoTokens).value(), 1u);
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_NE(environment::oid_hex(*first), environment::oid_hex(*second));
  EXPECT_EQ(refs_at(project_.origin, known_marker(sid)), known_marker(sid) + " " + environment::oid_hex(*first) + "\n");
  EXPECT_EQ(refs_at(project_.bare, "refs/quaverlin/outbox/"),
            "refs/quaverlin/outbox/lifecycle/set/" + known_marker(sid).substr(5) + " " + environment::oid_hex(*second) + "\n");

  EXPECT_EQ(flush_lifecycle_outbox(project_.bare, kNoTokens).value(), 1u);
  EXPECT_EQ(refs_at(project_.origin, known_marker(sid)), known_marker(sid) + " " + environment::oid_hex(*second) + "\n");
  EXPECT_EQ(refs_at(project_.bare, "refs/quaverlin/outbox/"), "");
}

// A push that waits for the lifecycle turn behind a flush whose pack origin
// does not answer ends at its own deadline: it fails, its entry stays queued,
// and a later flush delivers it.
TEST_F(LifecycleScenario, APushBehindAStalledFlushFailsAtItsDeadlineAndStaysQueued) {
  const std::string stalled = project_.create_session("cccccccc-1111-2222-3333-444444444444");
  const std::string waiting = project_.create_session("dddddddd-1111-2222-3333-444444444444");
  ASSERT_TRUE(mark_session_known(project_.bare, stalled, kDeviceA));
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  hold_first_push([&held, released](const HttpRequestRecord&) {
    held.set_value();
    released.wait();
  });
  LifecycleResult<std::size_t> flush = 0u;
  std::thread flusher([&] { flush = flush_lifecycle_outbox(project_.bare, kNoTokens); });
  held.get_future().wait();
  ASSERT_TRUE(mark_session_known(project_.bare, waiting, kDeviceA));
  auto pushed = std::async(std::launch::async, [&] {
    environment::RemoteDeadline limit(std::chrono::seconds{1});
    return push_known_marker(project_.bare, waiting, kDeviceA, kNoTokens);
  });
  // Far past the deadline: a push still waiting by then waits for the stall.
  const bool ended = pushed.wait_for(std::chrono::seconds{30}) == std::future_status::ready;
  // Shutting down ends the wait the same way, long before a distant deadline.
  std::stop_source shutdown;
  auto stopped = std::async(std::launch::async, [&] {
    environment::RemoteDeadline limit(std::chrono::hours{1}, shutdown.get_token());
    return push_known_marker(project_.bare, waiting, kDeviceA, kNoTokens);
  });
  shutdown.request_stop();
  const bool stop_ended = stopped.wait_for(std::chrono::seconds{30}) == std::future_status::ready;
  const std::string queued =
      refs_at(project_.bare, "refs/quaverlin/outbox/lifecycle/set/" + known_marker(waiting).substr(5));
  release.set_value();
  flusher.join();
  ASSERT_TRUE(ended) << "the push waited for the stalled flush past its deadline";
  const auto second = pushed.get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, TombstoneError::Kind::push);
  EXPECT_NE(second.error().message.find("queue busy"), std::string::npos) << second.error().message;
  ASSERT_TRUE(stop_ended) << "the stopped push waited for the stalled flush";
  EXPECT_FALSE(stopped.get());
  EXPECT_NE(queued, "");
  ASSERT_TRUE(flush) << flush.error().message;

  ASSERT_TRUE(flush_lifecycle_outbox(project_.bare, kNoTokens));
  EXPECT_EQ(refs_at(project_.origin, known_marker(waiting)), refs_at(project_.bare, known_marker(waiting)));
  EXPECT_NE(refs_at(project_.origin, known_marker(waiting)), "");
  EXPECT_EQ(refs_at(project_.bare, "refs/quaverlin/outbox/"), "");
}

// A permanent deletion delivering the session's ref deletions and a flush
// that finds them queued at the same moment: the flush waits for the
// session's lock and turn, which last until the refs are gone here and the
// entry is taken out, so it finds nothing left to do and pushes nothing again.
TEST_F(LifecycleScenario, ASessionRefDeletionRunsOnceWhenAFlushMeetsIt) {
  const std::string sid = project_.create_session("eeeeeeee-5555-2222-3333-444444444444");
  ASSERT_TRUE(publish::push_session_refs(project_.bare, sid, kNoTokens));
  ASSERT_FALSE(origin_refs(session_ref_prefix(sid)).empty());
  ASSERT_TRUE(queue_session_ref_delete(project_.bare, sid));
  // The deletion's pack waits at origin until the flush waits for the
  // session (its lock comes before its turn), or has ended.
  const auto lock_file = project_.bare / "quaverlin-locks" / (sid + ".lock");
  hold_first_push_until([&] { return quaverlin::testing::wait_for_lock_waiter(lock_file, [] { return true; }); });
  const int packs_before = packs_;
  auto deleting = stall([&] { return deliver_session_ref_deletes(project_.bare, sid, kNoTokens); });
  ASSERT_TRUE(wait_until_held(deleting));
  auto flush = flush_lifecycle_outbox(project_.bare, kNoTokens);
  end_hold();
  const auto deleted = deleting.get();
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_TRUE(*deleted);
  ASSERT_TRUE(flush) << flush.error().message;
  EXPECT_EQ(*flush, 0u);
  EXPECT_EQ(packs_ - packs_before, 1);
  EXPECT_TRUE(origin_refs(session_ref_prefix(sid)).empty());
  EXPECT_TRUE(run_git(project_.bare, {"for-each-ref", session_ref_prefix(sid)}).empty());
  EXPECT_EQ(refs_at(project_.bare, "refs/quaverlin/outbox/"), "");
}

// A soft tombstone gone stale (the session restored here) while aggregation
// still pushes it: the flush decides to drop it only in the lifecycle turn,
// after that push ended, so this device and origin end up holding the same
// tombstone instead of origin keeping one this device dropped unseen.
TEST_F(LifecycleScenario, AStaleSoftTombstoneBeingPushedIsNotDroppedBehindThePush) {
  const std::string sid = project_.create_session("ffffffff-1111-2222-3333-444444444444");
  ASSERT_TRUE(mark_session_known(project_.bare, sid, kDeviceA));
  ASSERT_TRUE(mark_session_deleted_on_device(project_.bare, sid, kDeviceA));
  ASSERT_EQ(flush_lifecycle_outbox(project_.bare, kNoTokens).value(), 2u);
  ASSERT_TRUE(write_session_tombstone(project_.bare, sid, std::nullopt, "aggregation: all devices deleted", false));
  auto repo = environment::open_repository(project_.bare);
  ASSERT_TRUE(repo);
  // The tombstone's pack waits at origin until the flush waits for the
  // lifecycle turn (or has ended).
  hold_first_push_until([&] { return publish::lifecycle_push_waiters(repo->get()) > 0; });
  auto aggregation = stall([&] { return push_tombstone(project_.bare, sid, kNoTokens); });
  ASSERT_TRUE(wait_until_held(aggregation));
  ASSERT_TRUE(remove_deleted_marker(project_.bare, sid, kDeviceA).value());
  auto flush = flush_lifecycle_outbox(project_.bare, kNoTokens);
  end_hold();
  const auto pushed = aggregation.get();
  ASSERT_TRUE(pushed) << pushed.error().message;
  ASSERT_TRUE(flush) << flush.error().message;
  EXPECT_EQ(refs_at(project_.origin, tombstone_ref_name(sid)), refs_at(project_.bare, tombstone_ref_name(sid)));
  EXPECT_EQ(refs_at(project_.bare, "refs/quaverlin/outbox/"), "");
}

// Removing a session waits for the writer holding its lock (a checkpoint
// under way, a restore): the worktree taken from under a checkpoint would
// be committed as deleted, and a ref written after the listing would stay.
TEST(SessionRemoval, WaitsForTheWriterOfTheSession) {
  SubstrateProject project;
  const auto has_refs = [&](const std::string& sid) {
    return !run_git(project.bare, {"for-each-ref", session_ref_prefix(sid)}).empty();
  };
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> remove;
    std::function<bool(const std::string&)> still_there;
  };
  const Case cases[] = {
      {"the worktree",
       [&](const std::string& sid) { return worktree::remove_session_worktree(project.bare, project.home, sid).has_value(); },
       [&](const std::string& sid) { return std::filesystem::exists(project.worktree(sid) / "README.md"); }},
      {"the refs", [&](const std::string& sid) { return delete_session_refs(project.bare, sid).has_value(); }, has_refs},
      {"the refs, here and on origin",
       [&](const std::string& sid) { return deliver_session_ref_deletes(project.bare, sid, kNoTokens).has_value(); },
       has_refs},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sid = project.create_session(fmt::format("abababab-1111-4000-8000-00000000000{}", ++n));
    ASSERT_TRUE(publish::push_session_refs(project.bare, sid, kNoTokens));
    ASSERT_TRUE(c.still_there(sid));
    std::optional<SessionWriteLock> held(SessionWriteLock::acquire(project.bare, sid).value());
    std::atomic<bool> done = false;
    bool removed = false;
    std::thread removing([&] {
      removed = c.remove(sid);
      done = true;
    });
    const bool waited = quaverlin::testing::wait_for_lock_waiter(project.bare / "quaverlin-locks" / (sid + ".lock"),
                                                                 [&] { return done.load(); });
    const bool while_held = c.still_there(sid);
    held.reset();
    removing.join();
    EXPECT_TRUE(waited) << "removed without the session's lock";
    EXPECT_TRUE(while_held);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(c.still_there(sid));
  }
}

}  // namespace
}  // namespace quaverlin::substrate::testing
