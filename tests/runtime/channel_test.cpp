/*
 * Exercises Channel from a single thread and from several at once, covering order, capacity and
 * closing. Threads capture the channel by value, and the copies share one queue, so a send or
 * close through one is seen through the others. The short sleeps give a helper thread time to
 * block first, but the expected results are the same if it starts late.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"

namespace quaverlin::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrder) {
  Channel<int> channel;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(channel.send(i));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(channel.try_receive(), i);
  EXPECT_EQ(channel.try_receive(), std::nullopt);
  EXPECT_EQ(channel.receive_for(20ms), std::nullopt);
}

TEST(Channel, BoundedChannelHoldsSendersWhileFull) {
  Channel<int> channel(2);
  EXPECT_EQ(channel.try_send(1), SendResult::sent);
  EXPECT_EQ(channel.try_send(2), SendResult::sent);
  EXPECT_EQ(channel.try_send(3), SendResult::full);
  EXPECT_EQ(channel.send_for(3, 20ms), SendResult::full);

  std::thread sender([channel]() mutable { EXPECT_TRUE(channel.send(3)); });
  std::this_thread::sleep_for(20ms);
  // A value whose sender is still waiting is not counted, so the size stays at the capacity of 2.
  EXPECT_EQ(channel.size(), 2u);
  // Taking 1 frees the slot the sender needs; joining before this receive would hang.
  EXPECT_EQ(channel.receive(), 1);
  sender.join();
  EXPECT_EQ(channel.receive(), 2);
  EXPECT_EQ(channel.receive(), 3);
}

TEST(Channel, CloseFailsSendersAndLetsReceiversDrain) {
  Channel<int> channel(1);
  ASSERT_TRUE(channel.send(1));
  std::thread blocked_sender([channel]() mutable { EXPECT_FALSE(channel.send(2)); });
  std::this_thread::sleep_for(20ms);
  channel.close();
  blocked_sender.join();
  EXPECT_TRUE(channel.closed());
  EXPECT_EQ(channel.try_send(3), SendResult::closed);
  // The value queued before the close still comes out; only then does receive report the end with
  // nullopt.
  EXPECT_EQ(channel.receive(), 1);
  EXPECT_EQ(channel.receive(), std::nullopt);
}

TEST(Channel, CloseWakesAWaitingReceiver) {
  Channel<int> channel;
  std::thread receiver([channel]() mutable { EXPECT_EQ(channel.receive(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  channel.close();
  receiver.join();
}

TEST(Channel, ManySendersAndReceiversGetEachValueOnce) {
  Channel<int> channel(16);
  std::mutex mutex;
  std::vector<int> received;
  std::vector<std::thread> receivers;
  for (int r = 0; r < 3; ++r) {
    receivers.emplace_back([&, channel]() mutable {
      while (auto value = channel.receive()) {
        std::lock_guard lock(mutex);
        received.push_back(*value);
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([s, channel]() mutable {
      // Each sender has its own range, for example 2000 to 2999 for s = 2, so together they cover
      // 0 to 3999 without overlap.
      for (int i = 0; i < 1000; ++i) EXPECT_TRUE(channel.send(s * 1000 + i));
    });
  }
  for (auto& sender : senders) sender.join();
  // Close only after the senders have joined, or their remaining sends would return false. Closing
  // is also what ends the receive loops, and once those threads are joined the vector can be read
  // without the mutex.
  channel.close();
  for (auto& receiver : receivers) receiver.join();
  std::sort(received.begin(), received.end());
  ASSERT_EQ(received.size(), 4000u);
  for (int i = 0; i < 4000; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace quaverlin::runtime
