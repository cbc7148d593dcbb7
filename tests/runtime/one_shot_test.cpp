/*
 * Tests OneShot as a signal that takes one value, read by waiting or through callbacks. Copies
 * share the same state, so a send through one wakes a wait on another, and the value stays
 * readable afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/one_shot.hpp"

namespace quaverlin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, WaitForTimesOutWhenNothingIsSent) {
  OneShot<int> signal;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(signal.wait_for(50ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_FALSE(signal.sent());
}

TEST(OneShot, EveryCopySeesTheFirstValueSent) {
  OneShot<std::string> signal;
  OneShot<std::string> copy = signal;
  std::thread sender([signal]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(signal.send("stop"));
    // The second send is refused and leaves the first value in place, so both waits below still
    // get "stop".
    EXPECT_FALSE(signal.send("again"));
  });
  EXPECT_EQ(copy.wait_for(5s), "stop");
  sender.join();
  EXPECT_EQ(signal.wait(), "stop");
  EXPECT_TRUE(signal.sent());
}

TEST(OneShot, CallbacksRunOnceWhetherAddedBeforeOrAfterTheSend) {
  OneShot<> stop;
  std::vector<std::string> calls;
  stop.on_send([&](const std::monostate&) { calls.push_back("before"); });
  EXPECT_TRUE(stop.send());
  EXPECT_FALSE(stop.send());
  // Added after the send, this callback must run before on_send returns, since calls is compared
  // next without waiting.
  stop.on_send([&](const std::monostate&) { calls.push_back("after"); });
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "after"}));
}

}  // namespace
}  // namespace quaverlin::runtime
