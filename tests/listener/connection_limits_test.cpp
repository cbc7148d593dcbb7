// The places of a listener's connections: who makes room for a newcomer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "listener/connection_limits.hpp"

namespace quaverlin::listener {
namespace {

// A connection as the limits see it: its place, and whether it was told to
// give it up.
struct Connection {
  std::unique_ptr<ConnectionSlot> slot;
  std::shared_ptr<bool> evicted = std::make_shared<bool>(false);
};

Connection connect(ConnectionLimits& limits, const std::string& address) {
  Connection c;
  c.slot = limits.admit(address);
  if (c.slot) c.slot->on_evict([evicted = c.evicted] { *evicted = true; });
  return c;
}

// Signed-in connections hold every place: the oldest idle one makes room,
// one serving a request never does, and a newcomer that has not signed in
// still goes before any signed-in one.
TEST(ConnectionLimits, AtTheCapTheOldestIdleSignedInConnectionMakesRoom) {
  auto limits = std::make_shared<ConnectionLimits>(
      ConnectionCaps{.max_connections = 4, .max_waiting = 2, .max_waiting_per_address = 2});
  Connection held[4];
  for (auto& c : held) {
    c = connect(*limits, "127.0.0.1");
    ASSERT_TRUE(c.slot);
    c.slot->signed_in();
  }
  held[1].slot->between_requests();
  held[2].slot->between_requests();
  held[2].slot->serving();
  held[3].slot->between_requests();

  auto first = connect(*limits, "127.0.0.1");
  ASSERT_TRUE(first.slot);
  EXPECT_TRUE(*held[1].evicted);
  held[1].slot.reset();
  // At the cap again: the newcomer still waiting for its sign-in goes first.
  auto second = connect(*limits, "127.0.0.2");
  ASSERT_TRUE(second.slot);
  EXPECT_TRUE(*first.evicted);
  EXPECT_FALSE(*held[3].evicted);
  first.slot.reset();
  second.slot->signed_in();
  auto third = connect(*limits, "127.0.0.1");
  ASSERT_TRUE(third.slot);
  EXPECT_TRUE(*held[3].evicted);
  held[3].slot.reset();
  third.slot->signed_in();
  // Every place serves a request: the newcomer is turned away.
  EXPECT_FALSE(connect(*limits, "127.0.0.1").slot);
  EXPECT_FALSE(*held[0].evicted);
  EXPECT_FALSE(*held[2].evicted);
  EXPECT_EQ(limits->open(), 4u);
}

// One that was told to make room still holds its entry until it closes; it
// no longer counts, so a newcomer that finds a free place makes no other
// connection give up its own.
TEST(ConnectionLimits, AConnectionOnItsWayOutMakesNoOtherOneMakeRoom) {
  auto limits = std::make_shared<ConnectionLimits>(
      ConnectionCaps{.max_connections = 3, .max_waiting = 3, .max_waiting_per_address = 2});
  Connection a[3];
  for (auto& c : a) {
    c = connect(*limits, "a");
    ASSERT_TRUE(c.slot);
  }
  EXPECT_TRUE(*a[0].evicted) << "past its address's cap";
  // a[0] has not closed yet: two places are held, one is free.
  auto b = connect(*limits, "b");
  ASSERT_TRUE(b.slot);
  EXPECT_FALSE(*a[1].evicted);
  EXPECT_FALSE(*a[2].evicted);
  a[0].slot.reset();
  EXPECT_EQ(limits->open(), 3u);
}

}  // namespace
}  // namespace quaverlin::listener
