// Events reach an authenticated client in order; a client too slow for the
// stream is told how many it missed instead of losing them silently.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>

#include <gtest/gtest.h>

#include "events/event_emitter.hpp"
#include "web_remote/server_fixture.hpp"
#include "web_remote/websocket_session.hpp"

namespace quaverlin::web_remote {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

TEST(WebRemoteEvents, FramesCarryTheNameAndTheParsedPayload) {
  EXPECT_EQ(event_frame("sessions:updated", R"({"a":1})"), R"({"event":"sessions:updated","payload":{"a":1}})");
  EXPECT_EQ(event_frame("x", "null"), R"({"event":"x","payload":null})");
  EXPECT_EQ(event_frame("x", "{not json"), std::nullopt);
  EXPECT_EQ(events_missed_notice(12), R"({"event":"web_remote:events_missed","payload":{"missed":12}})");
}

TEST(WebRemoteEvents, ASlowClientIsToldHowManyEventsItMissed) {
  ServerFixture fixture;
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws(io);
  ws.next_layer().open(net::ip::tcp::v4());
  // A small receive window, so the server's side fills up quickly.
  ws.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  timeval timeout{10, 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), fixture.server->port()});
  ws.handshake("127.0.0.1", "/ws");
  ws.write(net::buffer(R"({"type":"auth","token":")" + fixture.server->ws_token() + "\"}"));
  beast::flat_buffer buffer;
  ws.read(buffer);
  ASSERT_EQ(beast::buffers_to_string(buffer.data()), R"({"type":"auth","status":"ok"})");
  buffer.consume(buffer.size());

  // Let the forwarder subscribe before the burst.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  constexpr std::uint64_t kEvents = 3000;
  const std::string payload = "\"" + std::string(8192, 'x') + "\"";
  for (std::uint64_t i = 0; i < kEvents; ++i) fixture.app.state().events().emit_json("test:burst", payload);

  std::uint64_t received = 0;
  std::uint64_t missed = 0;
  std::uint64_t notices = 0;
  while (received + missed < kEvents) {
    beast::error_code ec;
    ws.read(buffer, ec);
    ASSERT_FALSE(ec) << ec.message() << " after " << received << " events and " << missed << " missed";
    auto frame = json::parse(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    ASSERT_TRUE(frame);
    const auto& name = frame->find("event")->as_string();
    if (name == "test:burst") {
      ++received;
    } else if (name == "web_remote:events_missed") {
      ++notices;
      missed += frame->find("payload")->find("missed")->as_unsigned();
    }
  }
  EXPECT_EQ(received + missed, kEvents);
  EXPECT_GT(notices, 0U);
  EXPECT_GT(received, 0U);
}

}  // namespace
}  // namespace quaverlin::web_remote
