// The start-up gate's hand-offs between threads.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/recording_session_id.hpp"
#include "app/request_queue.hpp"
#include "app/startup_gate.hpp"

namespace quaverlin::app {
namespace {

using namespace std::chrono_literals;

TEST(StartupGate, OneMarkReleasesEveryMigrationWaiter) {
  StartupGate gate;
  std::atomic<int> released = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // The wait returns true when the mark releases it and false when it is stopped, so the
      // counter takes in real releases only.
      if (gate.wait_for_startup_migration()) ++released;
    });
  }
  // Gives the three threads time to reach the wait. A gate that let them straight through would
  // already have raised the counter.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(released, 0);
  gate.mark_startup_migration_done();
  // Destroying the jthreads joins them, so the count is final when it is read. The stop request
  // that comes with it has no effect on the waits, as these were given no token.
  waiters.clear();
  EXPECT_EQ(released, 3);
  // Marked twice: nothing changes, and a late waiter returns at once.
  gate.mark_startup_migration_done();
  EXPECT_TRUE(gate.wait_for_startup_migration());
}

TEST(StartupGate, AStoppedWaitReturnsWithoutTheFlag) {
  StartupGate gate;
  std::stop_source stop;
  // The token belongs to `stop`, not to the jthread's own source. The join at the end of the test
  // therefore depends on the explicit request below. The thread is declared last, so it is joined
  // before the gate and the source it uses are destroyed.
  std::jthread waiter([&] { EXPECT_FALSE(gate.wait_for_startup_migration(stop.get_token())); });
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
}

TEST(StartupGate, OneMigrationRunAtATimeAndAFailedRunGivesItBack) {
  StartupGate gate;
  EXPECT_EQ(gate.begin_migration_run(), MigrationRunClaim::claimed);
  EXPECT_EQ(gate.begin_migration_run(), MigrationRunClaim::already_running);
  // Giving the claim back leaves the migration neither running nor done, so the next caller can
  // claim it again and retry.
  gate.end_failed_migration_run();
  EXPECT_FALSE(gate.migration_running());
  EXPECT_FALSE(gate.migration_done());
  EXPECT_EQ(gate.begin_migration_run(), MigrationRunClaim::claimed);
  // Marking it done also ends the running claim. From then on a new claim is answered with
  // `already_done`, so the migration is not run twice.
  gate.mark_startup_migration_done();
  EXPECT_FALSE(gate.migration_running());
  EXPECT_EQ(gate.begin_migration_run(), MigrationRunClaim::already_done);
}

TEST(StartupGate, WaitingForReadinessTimesOutUntilStartUpMarksIt) {
  StartupGate gate;
  // Nothing marks the gate yet, so the full 30 ms pass and the caller gets an error instead of
  // waiting on.
  auto early = wait_for_startup_ready(gate, 30ms);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().display(), "Internal error: Quaverlin startup did not finish in time");
  std::jthread marker([&] {
    std::this_thread::sleep_for(20ms);
    gate.mark_app_ready();
  });
  EXPECT_TRUE(wait_for_startup_ready(gate, 5s).has_value());
  // Once the gate is marked, even a zero timeout succeeds: the flag counts before the time limit
  // does.
  EXPECT_TRUE(wait_for_startup_ready(gate, 0ms).has_value());
}

struct IdCase {
  std::string name;
  std::string id;
  bool accepted;
};

// Failure messages show the case's name through this overload, not the id, which may hold bytes
// that do not print well.
void PrintTo(const IdCase& c, std::ostream* out) { *out << c.name; }

class RecordingSessionId : public ::testing::TestWithParam<IdCase> {};

TEST_P(RecordingSessionId, AcceptsOnlyPlainIds) {
  auto checked = validate_recording_session_id(GetParam().id);
  EXPECT_EQ(checked.has_value(), GetParam().accepted);
  if (!checked) {
    EXPECT_EQ(checked.error().display(), "Invalid operation: Invalid session ID");
  }
}

// The length limit is tested from both sides, with 128 characters accepted and 129 refused.
// Hyphens and colons are allowed, while dots, slashes, percent signs and blanks are not, which
// keeps path steps such as ".." out of an id. The accented case holds the two UTF-8 bytes of one
// letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordingSessionId,
    ::testing::Values(IdCase{"Uuid", "3f2a9c1e-0b4d-4c6e-9a2f-1d2e3f4a5b6c", true},
                      IdCase{"ShortId", "abc123def4567", true}, IdCase{"TerminalId", "session::shell-1", true},
                      IdCase{"Longest", std::string(128, 'a'), true}, IdCase{"TooLong", std::string(129, 'a'), false},
                      IdCase{"Empty", "", false}, IdCase{"DotDot", "..", false}, IdCase{"Dot", "a.b", false},
                      IdCase{"Slash", "a/b", false}, IdCase{"Backslash", "a\\b", false},
                      IdCase{"Percent", "a%2e", false}, IdCase{"Blank", "a b", false},
                      IdCase{"Accented", "caf\xc3\xa9", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quaverlin::app


namespace quaverlin::app {
namespace {

TEST(RequestQueue, AFifthRequestWaitsForOneOfFourToEnd) {
  RequestQueue queue(4);
  std::vector<RequestQueue::Permit> held;
  // Each permit is moved out of its result and kept in the vector, since a permit takes up its
  // slot for as long as it lives.
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*queue.acquire()));
  std::atomic<bool> fifth_running = false;
  std::jthread fifth([&] {
    auto permit = queue.acquire();
    ASSERT_TRUE(permit.has_value());
    fifth_running = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(fifth_running);
  // Destroying one permit frees its slot, and that alone lets the fifth request go on.
  held.pop_back();
  fifth.join();
  EXPECT_TRUE(fifth_running);
  // Three permits are still held and the fifth ended with its thread's function, so 4 - 3 = 1 slot
  // is free. The join above makes that count certain.
  EXPECT_EQ(queue.available(), 1u);
}

TEST(RequestQueue, ClosingFailsWaitersAndNewRequests) {
  RequestQueue queue(1);
  // Holding the single permit to the end of the test makes the waiter block, and the last
  // `acquire` as well, unless closing the queue fails them.
  auto only = queue.acquire();
  ASSERT_TRUE(only.has_value());
  std::jthread waiter([&] {
    auto permit = queue.acquire();
    ASSERT_FALSE(permit.has_value());
    EXPECT_EQ(permit.error().text(), "Git provider request queue closed: the application is shutting down");
  });
  // Gives the waiter time to block, so that closing has to wake a request already in the queue and
  // not just refuse a new one.
  std::this_thread::sleep_for(20ms);
  queue.close();
  waiter.join();
  EXPECT_FALSE(queue.acquire().has_value());
}

}  // namespace
}  // namespace quaverlin::app
