// The places of a listener's connections: who makes room for a newcomer.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "listener/connection_limits.hpp"
#include "support/idle_connection.hpp"

namespace quaverlin::listener {
namespace {

// A connection as the limits see it: its place, and whether it was told to
// give it up.
struct Connection {
  std::unique_ptr<ConnectionSlot> slot;
  std::shared_ptr<bool> evicted = std::make_shared<bool>(false);
};

Connection connect(ConnectionLimits& limits, const std::string& address, bool heard = false) {
  Connection c;
  c.slot = limits.admit(address, heard);
  if (c.slot) c.slot->on_evict([evicted = c.evicted] { *evicted = true; });
  return c;
}

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Real connections from loopback clients (another loopback address stands for
// another machine), each accepted and admitted as a server does: a client
// that speaks is heard once its first bytes are read. The server listens
// dual-stack, so IPv4 clients arrive IPv4-mapped as on a server bound to "::".
class AcceptedConnections {
 public:
  struct Accepted {
    Accepted(const std::string& source, std::uint16_t port, net::io_context& io) : client(source, port), server(io) {}
    testing::IdleConnection client;
    tcp::socket server;
    Connection place;
  };

  explicit AcceptedConnections(ConnectionCaps caps)
      : limits_(std::make_shared<ConnectionLimits>(caps)), acceptor_(io_) {
    const tcp::endpoint local(net::ip::make_address("::ffff:127.0.0.1"), 0);
    acceptor_.open(local.protocol());
    acceptor_.set_option(net::ip::v6_only(false));
    acceptor_.bind(local);
    acceptor_.listen();
  }

  Accepted& accept(const std::string& source, bool speaks) {
    auto& c = *accepted_.emplace_back(std::make_unique<Accepted>(source, acceptor_.local_endpoint().port(), io_));
    EXPECT_TRUE(c.client.connected) << source;
    if (speaks) {
      EXPECT_TRUE(c.client.send_text("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    acceptor_.accept(c.server);
    EXPECT_TRUE(c.server.remote_endpoint().address().to_v6().is_v4_mapped());
    c.place.slot = admit_accepted(*limits_, c.server);
    EXPECT_TRUE(c.place.slot) << source;
    if (!c.place.slot) return c;
    c.place.slot->on_evict([evicted = c.place.evicted] { *evicted = true; });
    if (speaks) {
      char bytes[64];
      EXPECT_GT(c.server.read_some(net::buffer(bytes)), 0U);
      c.place.slot->heard_from();
    }
    return c;
  }

  [[nodiscard]] ConnectionLimits& limits() { return *limits_; }

 private:
  std::shared_ptr<ConnectionLimits> limits_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<Accepted>> accepted_;
};

// The user's browser speaks at once over a few connections from one address;
// a flood holds one silent connection from each of many. At the total cap
// the flood's oldest silent connections make room, never the browser's.
TEST(ConnectionLimits, AtTheTotalCapAFloodFromManyAddressesMakesRoomFromItself) {
  AcceptedConnections server(ConnectionCaps{.max_connections = 512, .max_waiting = 128, .max_waiting_per_address = 16});
  std::vector<AcceptedConnections::Accepted*> browser;
  for (int i = 0; i < 6; ++i) browser.push_back(&server.accept("127.0.0.1", true));
  std::vector<AcceptedConnections::Accepted*> flood;
  for (int i = 0; i < 142; ++i) {
    flood.push_back(&server.accept("127.0.1." + std::to_string(i + 1), false));
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_EQ(server.limits().waiting(), 128U);
  for (const auto* c : browser) EXPECT_FALSE(*c->place.evicted) << "the browser keeps its places";
  for (std::size_t i = 0; i < flood.size(); ++i) EXPECT_EQ(*flood[i]->place.evicted, i < 20) << i;
}

// With no silent connection left, the oldest waiting one of any address
// makes room; a silent one still goes before older ones that have spoken.
TEST(ConnectionLimits, AtTheTotalCapTheOldestMakesRoomSilentOnesFirst) {
  auto limits = std::make_shared<ConnectionLimits>(
      ConnectionCaps{.max_connections = 8, .max_waiting = 3, .max_waiting_per_address = 3});
  auto a = connect(*limits, "a", true);
  auto b = connect(*limits, "b", true);
  auto c = connect(*limits, "b", true);
  auto d = connect(*limits, "c");
  EXPECT_TRUE(*a.evicted);
  auto e = connect(*limits, "c");
  EXPECT_TRUE(*d.evicted);
  EXPECT_FALSE(*b.evicted);
  d.slot->heard_from();  // on its way out already: changes nothing
  e.slot->heard_from();
  auto f = connect(*limits, "d");
  EXPECT_TRUE(*b.evicted);
  EXPECT_FALSE(*c.evicted);
  EXPECT_FALSE(*e.evicted);
  EXPECT_EQ(limits->waiting(), 3U);
}

// Clients told apart by a token each (the sandbox's proxy): at the total cap
// the one holding the most pays, a light one's silent connection stays.
TEST(ConnectionLimits, AtTheTotalCapTheFullestClientMakesRoomWhenAskedTo) {
  auto limits = std::make_shared<ConnectionLimits>(ConnectionCaps{
      .max_connections = 8, .max_waiting = 4, .max_waiting_per_address = 4, .total_from_fullest = true});
  auto light = connect(*limits, "light");
  auto a = connect(*limits, "heavy", true);
  auto b = connect(*limits, "heavy", true);
  auto c = connect(*limits, "heavy");
  auto d = connect(*limits, "new");
  EXPECT_TRUE(*c.evicted);  // the heavy one's silent connection goes first
  EXPECT_FALSE(*light.evicted);
  auto e = connect(*limits, "new");
  EXPECT_TRUE(*a.evicted);  // then its oldest
  EXPECT_FALSE(*light.evicted);
  EXPECT_FALSE(*b.evicted);
  EXPECT_EQ(limits->waiting(), 4U);
}

// One host holds a whole IPv6 /64: all of it counts as one address.
TEST(ConnectionLimits, ClientsAreCountedByIPv4AddressOrIPv6Slash64) {
  struct Case {
    const char* peer;
    const char* key;
  };
  for (const auto& c : {Case{"203.0.113.5", "203.0.113.5"}, Case{"::ffff:203.0.113.5", "203.0.113.5"},
                        Case{"2001:db8:1:2::", "2001:db8:1:2::/64"},
                        Case{"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
                        Case{"2001:db8:1:3::1", "2001:db8:1:3::/64"}, Case{"::1", "::/64"}}) {
    EXPECT_EQ(client_key(net::ip::make_address(c.peer)), c.key) << c.peer;
  }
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
