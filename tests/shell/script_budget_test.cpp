/*
 * Exercises a byte budget shared between threads: take blocks past the limit, give_back frees
 * room, and a closing callback ends a wait. Calls that block run through std::async, so the test
 * thread can watch them.
 */
#include "shell/script_budget.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace quaverlin::shell {
namespace {

using namespace std::chrono_literals;

TEST(ScriptBudget, AHandOffPastTheLimitWaitsUntilThePageHasRunEnough) {
  ScriptBudget budget(100);
  ASSERT_TRUE(budget.take(60, {}));
  std::atomic<bool> taken{false};
  auto second = std::async(std::launch::async, [&] {
    const bool ok = budget.take(60, {});
    taken = true;
    return ok;
  });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "120 bytes in flight past a limit of 100";
  EXPECT_FALSE(taken.load());
  budget.give_back(60);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(budget.in_flight(), 60U);
}

// With nothing in flight, 500 bytes pass a limit of 100; otherwise such a script would wait
// forever.
TEST(ScriptBudget, OneScriptLargerThanTheLimitStillGoesAlone) {
  ScriptBudget budget(100);
  ASSERT_TRUE(budget.take(500, {}));
  EXPECT_EQ(budget.in_flight(), 500U);
  budget.give_back(500);
  EXPECT_EQ(budget.in_flight(), 0U);
}

TEST(ScriptBudget, AWaitEndsWithoutTakingWhenTheWindowCloses) {
  ScriptBudget budget(100);
  ASSERT_TRUE(budget.take(100, {}));
  std::atomic<bool> closing{false};
  auto waiting = std::async(std::launch::async, [&] { return budget.take(1, [&] { return closing.load(); }); });
  // Gives the other thread time to start waiting, so that closing changes during the wait.
  std::this_thread::sleep_for(50ms);
  closing = true;
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(budget.in_flight(), 100U);
}

}  // namespace
}  // namespace quaverlin::shell
