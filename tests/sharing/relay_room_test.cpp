// The address a guest opens for an invite code: a code of the usual form
// goes in as it is, anything else is percent-encoded so that it can neither
// end the request line nor add parameters.

#include <gtest/gtest.h>

#include <string>

#include "sharing/relay_connection.hpp"

namespace quaverlin::sharing {
namespace {

TEST(RelayRoomUrl, EncodesEveryCharacterButTheUnreservedOnes) {
  struct Case {
    std::string code;
    std::string room;
  };
  const Case cases[] = {
      {"ABCD-2345", "ABCD-2345"},
      {"abc.def_~9", "abc.def_~9"},
      {"", ""},
      {"AB CD", "AB%20CD"},
      {"X HTTP/1.1\r\nHost: evil", "X%20HTTP%2F1.1%0D%0AHost%3A%20evil"},
      {"A&room=B#c", "A%26room%3DB%23c"},
      {"\xC3\xA9\x7F", "%C3%A9%7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_room_url("wss://relay.example.test/ws", c.code), "wss://relay.example.test/ws?room=" + c.room)
        << c.code;
  }
  // A base with a query of its own keeps it.
  EXPECT_EQ(relay_room_url("wss://relay.example.test/ws?region=eu", "AB"), "wss://relay.example.test/ws?region=eu&room=AB");
  auto address = secure_websocket::parse_wss_url(relay_room_url("wss://relay.example.test:8443/ws", "A/B?C"));
  ASSERT_TRUE(address);
  EXPECT_EQ(address->host, "relay.example.test");
  EXPECT_EQ(address->target, "/ws?room=A%2FB%3FC");
}

}  // namespace
}  // namespace quaverlin::sharing
