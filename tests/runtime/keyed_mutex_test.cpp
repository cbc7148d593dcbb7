/*
 * Checks that KeyedMutex excludes holders of the same key, lets different keys proceed together,
 * and keeps an entry only while it is in use. Locks are held through guard objects, so a key is
 * released when its guard is destroyed, which makes guard scope decide what each size or try_lock
 * check sees.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/keyed_mutex.hpp"
#include "runtime/one_shot.hpp"

namespace quaverlin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(KeyedMutex, OneHolderPerKeyAtATime) {
  KeyedMutex<std::string> locks;
  std::atomic<int> inside = 0;
  std::atomic<int> most_inside = 0;
  int counter = 0;  // guarded by the lock of "session-1" only
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto guard = locks.lock("session-1");
        const int now = ++inside;
        int seen = most_inside.load();
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once now is stored or a value at least as large is there.
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
        }
        // Splitting the increment around a yield makes overlap visible: two threads that both read
        // 10 would both write 11, and the total would fall short of 4000.
        const int read = counter;
        std::this_thread::yield();
        counter = read + 1;
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 8 * 500);
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedMutex, DifferentKeysDoNotWaitForEachOther) {
  KeyedMutex<std::string> locks;
  auto held = locks.lock("session-a");
  OneShot<> other_key_taken;
  std::thread other([&] {
    auto guard = locks.lock("session-b");
    other_key_taken.send();
  });
  EXPECT_TRUE(other_key_taken.wait_for(5s));
  other.join();
  // The key is refused even to the thread that already holds it, so the lock is not recursive.
  EXPECT_FALSE(locks.try_lock("session-a").has_value());
  EXPECT_TRUE(locks.try_lock("session-b").has_value());
}

TEST(KeyedMutex, TryLockForWaitsForTheHolderWithinTheTimeOut) {
  KeyedMutex<int> locks;
  // The optional lets the other thread drop the guard early with reset, before the end of the
  // test.
  auto held = std::make_optional(locks.lock(7));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(locks.try_lock_for(7, 50ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);

  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    held.reset();
  });
  auto taken = locks.try_lock_for(7, 5s);
  releaser.join();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->key(), 7);
}

TEST(KeyedMutex, EntriesLiveOnlyWhileHeldOrAwaited) {
  KeyedMutex<std::string> locks;
  {
    auto a = locks.lock("a");
    auto b = locks.lock("b");
    EXPECT_EQ(locks.size(), 2u);
    // A waiter that times out must leave the holder's entry in place, so the size is still 2.
    EXPECT_FALSE(locks.try_lock_for("a", 10ms).has_value());
    EXPECT_EQ(locks.size(), 2u);
    auto moved = std::move(a);
    EXPECT_EQ(locks.size(), 2u);
  }
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace quaverlin::runtime
