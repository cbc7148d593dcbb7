// The per-thread lock of the review writes: one holder per thread, other
// threads free, and no entry left once nobody holds or waits.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "forge/review_thread_locks.hpp"

namespace quaverlin::forge {
namespace {

TEST(ReviewThreadLocks, OneHolderPerThreadAndNothingLeftBehind) {
  ReviewThreadLocks locks;
  const auto key = review_thread_key("p", 5, "T1");
  EXPECT_EQ(key, "p\n5\nT1");
  std::atomic<bool> second_held{false};
  std::jthread second;
  {
    const auto first = locks.lock(key);
    second = std::jthread([&] {
      const auto guard = locks.lock(key);
      second_held = true;
    });
    while (locks.waiting(key) == 0) std::this_thread::yield();
    // Another thread of the same pull request, or the same id elsewhere, is free.
    { const auto other = locks.lock(review_thread_key("p", 5, "T2")); }
    { const auto other = locks.lock(review_thread_key("q", 5, "T1")); }
    EXPECT_FALSE(second_held);
    EXPECT_EQ(locks.size(), 1U);
  }
  second.join();
  EXPECT_TRUE(second_held);
  EXPECT_EQ(locks.waiting(key), 0U);
  EXPECT_EQ(locks.size(), 0U);
}

}  // namespace
}  // namespace quaverlin::forge
