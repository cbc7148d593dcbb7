/*
 * Drives an event bus from both of its delivery sides: receivers, which pull entries from a
 * bounded ring at their own pace, and listeners, which are called on the sending thread. Receivers
 * share the entries, and the bus lets go of one once the last receiver has read it or a newer
 * entry overwrites it. Subscribing and listening both return objects whose lifetime is the
 * subscription, so many tests end one early and look at the counts. Most payloads are running
 * numbers, which makes a lost or reordered entry visible.
 */
#include "events/event_bus.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quaverlin::events {
namespace {

using namespace std::chrono_literals;

// The payload is a bare decimal number, which is also valid JSON, so listeners accept these
// entries as well: numbered(7) carries "7".
WebRemoteEvent numbered(std::size_t n) { return {"test:n", std::to_string(n)}; }

// Reads what is immediately available, stopping at the first non-entry.
std::vector<std::string> drain(EventReceiver& receiver) {
  std::vector<std::string> payloads;
  // The result that ends the loop is dropped, a lag notice included. Tests that expect a lag
  // therefore take the notice with recv() before draining.
  for (auto r = receiver.try_recv(); r.is_event(); r = receiver.try_recv()) payloads.push_back(r.event().payload);
  return payloads;
}

TEST(EventBus, ReceiverSeesOnlyEntriesSentAfterItSubscribedInOrder) {
  EventBus bus;
  auto early = bus.subscribe();
  ASSERT_TRUE(bus.send(numbered(1)));
  auto late = bus.subscribe();
  ASSERT_TRUE(bus.send(numbered(2)));
  ASSERT_TRUE(bus.send(numbered(3)));

  EXPECT_EQ(drain(early), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(early.try_recv().kind(), Received::Kind::empty);
}

TEST(EventBus, SendWithoutReceiverFailsAndHandsTheEntryBack) {
  EventBus bus;
  auto sent = bus.send(WebRemoteEvent{"sessions:updated", "{}"});
  ASSERT_FALSE(sent);
  // The error carries the refused entry by pointer, so the caller can still use what it tried to
  // send.
  EXPECT_EQ(*sent.error().entry, (WebRemoteEvent{"sessions:updated", "{}"}));
  EXPECT_STREQ(sent.error().message(), "channel closed");
  EXPECT_EQ(bus.held_count(), 0u);

  // A receiver that came and went leaves the bus without subscribers again.
  { auto gone = bus.subscribe(); }
  // The receiver unsubscribed when its block ended.
  EXPECT_EQ(bus.receiver_count(), 0u);
  EXPECT_FALSE(bus.send(numbered(1)));
}

TEST(EventBus, SendReportsTheNumberOfReceivers) {
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  auto sent = bus.send(numbered(1));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 2u);
  EXPECT_EQ(bus.receiver_count(), 2u);
}

TEST(EventBus, ReceiverThatMissedOneOf1025IsToldAndGetsTheOther1024InOrder) {
  EventBus bus;
  auto receiver = bus.subscribe();
  for (std::size_t n = 1; n <= 1025; ++n) ASSERT_TRUE(bus.send(numbered(n)));

  auto first = receiver.recv();
  // The notice comes before the surviving entries and does not use one up: 1024 are still there to
  // read.
  ASSERT_TRUE(first.is_lagged());
  EXPECT_EQ(first.missed(), 1u);
  auto rest = drain(receiver);
  ASSERT_EQ(rest.size(), 1024u);
  // Entry 1 was overwritten, so index 0 holds "2" and index 1023 holds "1025".
  for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i], std::to_string(i + 2));
}

TEST(EventBus, StalledReceiverLearnsHowMuchItLostWhileFastReceiverSeesEverything) {
  constexpr std::size_t kCount = 20000;
  EventBus bus;
  auto stalled = bus.subscribe();
  auto fast = bus.subscribe();
  // A weak pointer, so that the test itself does not keep the first entry alive.
  std::weak_ptr<const WebRemoteEvent> first_entry;

  std::vector<std::string> fast_seen;
  // The sender follows the reader's progress through this counter, because the vector itself may
  // not be read while the other thread appends to it.
  std::atomic<std::size_t> fast_count{0};
  std::atomic<bool> fast_lagged{false};
  std::thread reader([&] {
    fast_seen.reserve(kCount);
    while (fast_seen.size() < kCount) {
      auto r = fast.recv();
      if (!r.is_event()) {
        // Without this flag the sender would wait forever for a count that no longer grows.
        fast_lagged = true;
        return;
      }
      fast_seen.push_back(r.event().payload);
      fast_count.store(fast_seen.size(), std::memory_order_release);
    }
  });

  std::size_t most_held = 0;
  for (std::size_t n = 0; n < kCount; ++n) {
    auto entry = std::make_shared<const WebRemoteEvent>(numbered(n));
    // Has to be taken before the entry is moved into the bus.
    if (n == 0) first_entry = entry;
    ASSERT_TRUE(bus.send(std::move(entry)));
    most_held = std::max(most_held, bus.held_count());
    // A fast receiver keeps within half a ring of the sender.
    while (n + 1 - fast_count.load(std::memory_order_acquire) > 512 && !fast_lagged) std::this_thread::yield();
  }
  // After the join the vector can be read without further synchronisation.
  reader.join();
  ASSERT_FALSE(fast_lagged) << "the fast receiver never lags";

  ASSERT_EQ(fast_seen.size(), kCount);
  for (std::size_t n = 0; n < kCount; ++n) ASSERT_EQ(fast_seen[n], std::to_string(n));

  // Memory stays bounded: never more than the ring, and an entry the stalled
  // receiver never read is freed once overwritten.
  EXPECT_LE(most_held, bus.capacity());
  // The ring holds 1024 entries, so sending number 1024 overwrote number 0.
  EXPECT_TRUE(first_entry.expired());

  auto notice = stalled.recv();
  ASSERT_TRUE(notice.is_lagged());
  // 20000 sent less 1024 kept makes 18976 missed. Counting starts at 0, so the oldest entry left
  // is "18976" and the newest "19999".
  EXPECT_EQ(notice.missed(), kCount - EventBus::kCapacity);
  auto rest = drain(stalled);
  ASSERT_EQ(rest.size(), EventBus::kCapacity);
  EXPECT_EQ(rest.front(), std::to_string(kCount - EventBus::kCapacity));
  EXPECT_EQ(rest.back(), std::to_string(kCount - 1));
  EXPECT_EQ(bus.held_count(), 0u);
}

TEST(EventBus, EntryIsReleasedOnceEveryReceiverReadIt) {
  EventBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  auto entry = std::make_shared<const WebRemoteEvent>(numbered(1));
  std::weak_ptr<const WebRemoteEvent> watch = entry;
  // Moved in, so the test keeps no owning pointer and the weak one shows when the last owner lets
  // go.
  ASSERT_TRUE(bus.send(std::move(entry)));

  { auto r = a.recv(); }
  // One of the two receivers has read it; the bus must keep it for the other.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(bus.held_count(), 1u);
  { auto r = b.recv(); }
  // The result of each read ended with its own block, so it cannot be what keeps the entry alive
  // here.
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(bus.held_count(), 0u);
}

TEST(EventBus, DroppingAReceiverReleasesWhatItHadNotRead) {
  EventBus bus;
  auto keeps_up = bus.subscribe();
  // Held by pointer so that the receiver can be destroyed in the middle of the test.
  auto leaves = std::make_unique<EventReceiver>(bus.subscribe());
  for (std::size_t n = 0; n < 10; ++n) ASSERT_TRUE(bus.send(numbered(n)));
  EXPECT_EQ(drain(keeps_up).size(), 10u);
  // One receiver has read all ten, but the other has read none, so all ten stay.
  EXPECT_EQ(bus.held_count(), 10u);

  leaves.reset();
  EXPECT_EQ(bus.held_count(), 0u);
  EXPECT_EQ(bus.receiver_count(), 1u);
}

TEST(EventBus, MovedReceiverKeepsItsPlace) {
  EventBus bus;
  auto original = bus.subscribe();
  ASSERT_TRUE(bus.send(numbered(1)));
  EventReceiver moved = std::move(original);
  ASSERT_TRUE(bus.send(numbered(2)));
  EXPECT_EQ(drain(moved), (std::vector<std::string>{"1", "2"}));
  // The moved-from receiver no longer counts as a subscriber.
  EXPECT_EQ(bus.receiver_count(), 1u);
}

TEST(EventBus, RecvWaitsForASendFromAnotherThread) {
  EventBus bus;
  auto receiver = bus.subscribe();
  std::thread sender([&] {
    // The pause makes it likely that recv() is already waiting. If the send came first the result
    // would be the same, since the receiver subscribed before the thread started.
    std::this_thread::sleep_for(20ms);
    (void)bus.send(numbered(7));
  });
  auto r = receiver.recv();
  sender.join();
  // Checked after the join, because a failed assertion returns at once and a thread still joinable
  // would end the program.
  ASSERT_TRUE(r.is_event());
  EXPECT_EQ(r.event().payload, "7");
}

TEST(EventBus, RecvForGivesEmptyWhenNothingArrives) {
  EventBus bus;
  auto receiver = bus.subscribe();
  // A timeout reads as empty, not closed, and the receiver stays usable.
  EXPECT_EQ(receiver.recv_for(10ms).kind(), Received::Kind::empty);
  ASSERT_TRUE(bus.send(numbered(1)));
  EXPECT_TRUE(receiver.recv_for(10ms).is_event());
}

TEST(EventBus, ClosedBusLetsReceiversReadWhatIsHeldThenReportsClosed) {
  auto bus = std::make_unique<EventBus>();
  auto receiver = bus->subscribe();
  ASSERT_TRUE(bus->send(numbered(1)));
  bus.reset();
  // The receiver can still read after the bus is destroyed; closed is reported only once the held
  // entry is gone, and then on every further read here.
  EXPECT_TRUE(receiver.recv().is_event());
  EXPECT_EQ(receiver.recv().kind(), Received::Kind::closed);
  EXPECT_EQ(receiver.try_recv().kind(), Received::Kind::closed);
}

TEST(EventBus, ClosingWakesAWaitingReceiver) {
  auto bus = std::make_unique<EventBus>();
  auto receiver = bus->subscribe();
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    bus.reset();
  });
  EXPECT_EQ(receiver.recv().kind(), Received::Kind::closed);
  closer.join();
}

TEST(EventBus, SendsFromManyThreadsKeepEachThreadsOrder) {
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kPerThread = 2000;
  // Room for all 16000 entries, because the receivers start reading only after every sender has
  // finished; a smaller ring would lag.
  EventBus bus(kThreads * kPerThread);
  auto a = bus.subscribe();
  auto b = bus.subscribe();

  std::vector<std::thread> senders;
  for (std::size_t t = 0; t < kThreads; ++t) {
    senders.emplace_back([&bus, t] {
      for (std::size_t i = 0; i < kPerThread; ++i) {
        (void)bus.send(WebRemoteEvent{"thread:" + std::to_string(t), std::to_string(i)});
      }
    });
  }
  for (auto& s : senders) s.join();

  for (EventReceiver* receiver : {&a, &b}) {
    std::vector<std::size_t> next(kThreads, 0);
    std::size_t total = 0;
    for (auto r = receiver->try_recv(); r.is_event(); r = receiver->try_recv(), ++total) {
      // Skips the seven characters of "thread:", so "thread:3" gives 3.
      const auto t = std::stoul(r.event().event.substr(7));
      // Threads may interleave freely; only the numbers of one thread must come in sequence, which
      // is why each has its own counter.
      ASSERT_EQ(r.event().payload, std::to_string(next[t]));
      ++next[t];
    }
    EXPECT_EQ(total, kThreads * kPerThread);
  }
}

TEST(EventBusListeners, AListenerTakesEachEntryOnTheSendingThreadAndNothingIsHeldForIt) {
  EventBus bus;
  std::vector<std::string> taken;
  std::thread::id taken_on;
  auto listening = bus.listen([&](const std::shared_ptr<const WebRemoteEvent>& entry) {
    taken.push_back(entry->payload);
    taken_on = std::this_thread::get_id();
  });
  EXPECT_EQ(bus.listener_count(), 1u);
  auto sent = bus.send(numbered(1));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 1u);
  EXPECT_EQ(taken, std::vector<std::string>{"1"});
  EXPECT_EQ(taken_on, std::this_thread::get_id());
  EXPECT_EQ(bus.held_count(), 0u);

  // A receiver beside it counts too, and gets the same entry.
  auto receiver = bus.subscribe();
  sent = bus.send(numbered(2));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 2u);
  EXPECT_EQ(drain(receiver), std::vector<std::string>{"2"});

  // Destroying the handle ends the listening. The next send still succeeds because the receiver is
  // there, but the listener's list stays as it was.
  listening.reset();
  EXPECT_EQ(bus.listener_count(), 0u);
  ASSERT_TRUE(bus.send(numbered(3)));
  EXPECT_EQ(taken, (std::vector<std::string>{"1", "2"}));
}

TEST(EventBusListeners, ListenersGetOnlyPayloadsThatAreJsonWhileReceiversGetEveryEntry) {
  EventBus bus;
  std::vector<std::string> first;
  std::vector<std::string> second;
  auto listening_first = bus.listen([&](const std::shared_ptr<const WebRemoteEvent>& entry) {
    first.push_back(entry->payload);
  });
  auto listening_second = bus.listen([&](const std::shared_ptr<const WebRemoteEvent>& entry) {
    second.push_back(entry->payload);
  });
  // Taken by no one: the send says so, and why, rather than counting the
  // listeners.
  auto refused = bus.send(WebRemoteEvent{"test:bad", "{not json"});
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.error().message(), "payload is not JSON");
  ASSERT_TRUE(bus.send(WebRemoteEvent{"test:good", R"({"a":[1,"x"]})"}));

  auto receiver = bus.subscribe();
  auto sent = bus.send(WebRemoteEvent{"test:bad", "[1,"});
  ASSERT_TRUE(sent);
  // Two listeners and one receiver are present, but text that is not JSON reaches only the
  // receiver, so the count is 1.
  EXPECT_EQ(*sent, 1u);
  EXPECT_EQ(drain(receiver), std::vector<std::string>{"[1,"});

  const std::vector<std::string> expected{R"({"a":[1,"x"]})"};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
}

TEST(EventBusListeners, AListenerMayStopListeningFromInsideItsOwnCall) {
  EventBus bus;
  // Declared before the call to listen so that the callback can capture it and reset it.
  std::unique_ptr<EventBus::Listening> listening;
  int calls = 0;
  listening = bus.listen([&](const std::shared_ptr<const WebRemoteEvent>&) {
    ++calls;
    // Ends the listening while its own callback is running. A reset that waited for running calls
    // to finish would never return here.
    listening.reset();
  });
  ASSERT_TRUE(bus.send(numbered(1)));
  // Nobody is left to take the second entry, so the send fails.
  EXPECT_FALSE(bus.send(numbered(2)));
  EXPECT_EQ(calls, 1);
}

TEST(EventBusListeners, ListenersOutliveTheBusHarmlessly) {
  auto bus = std::make_unique<EventBus>();
  auto listening = bus->listen([](const std::shared_ptr<const WebRemoteEvent>&) {});
  bus.reset();
  // The handle goes after its bus, so its destructor must cope with a bus that no longer exists.
  listening.reset();
}

TEST(EventBusListeners, SendsFromManyThreadsKeepEachThreadsOrderAtEveryListener) {
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kPerThread = 2000;
  // The default ring is enough for 16000 sends, since nothing is held for listeners.
  EventBus bus;
  struct Seen {
    // The callback runs on whichever thread sends, so up to eight may enter it at once.
    std::mutex mutex;
    std::vector<std::size_t> next = std::vector<std::size_t>(kThreads, 0);
    std::size_t total = 0;
    bool in_order = true;
  };
  // Declared before the handles, so the handles are destroyed first and no callback outlives the
  // state it refers to.
  std::array<Seen, 2> seen;
  std::vector<std::unique_ptr<EventBus::Listening>> listening;
  for (Seen& listener : seen) {
    listening.push_back(bus.listen([&listener](const std::shared_ptr<const WebRemoteEvent>& entry) {
      const auto t = std::stoul(entry->event.substr(7));
      std::lock_guard lock(listener.mutex);
      // Once false it stays false, so a single entry out of order is still seen after the join.
      listener.in_order = listener.in_order && entry->payload == std::to_string(listener.next[t]);
      ++listener.next[t];
      ++listener.total;
    }));
  }
  std::vector<std::thread> senders;
  for (std::size_t t = 0; t < kThreads; ++t) {
    senders.emplace_back([&bus, t] {
      for (std::size_t i = 0; i < kPerThread; ++i) {
        (void)bus.send(WebRemoteEvent{"thread:" + std::to_string(t), std::to_string(i)});
      }
    });
  }
  for (auto& s : senders) s.join();
  for (Seen& listener : seen) {
    EXPECT_TRUE(listener.in_order);
    EXPECT_EQ(listener.total, kThreads * kPerThread);
  }
}

}  // namespace
}  // namespace quaverlin::events
