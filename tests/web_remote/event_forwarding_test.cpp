// Events reach an authenticated client in order, and a command's events
// before its reply; a client too slow for the stream is told how many it
// missed instead of losing them silently.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/command_row.hpp"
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

// A signed-in client over a socket whose reads give up after ten seconds;
// `receive_buffer` sets a small receive window, so that the server's side
// fills up quickly.
void sign_in(websocket::stream<net::ip::tcp::socket>& ws, ServerFixture& fixture, int receive_buffer = 0) {
  ws.next_layer().open(net::ip::tcp::v4());
  if (receive_buffer > 0) ws.next_layer().set_option(net::socket_base::receive_buffer_size(receive_buffer));
  timeval timeout{10, 0};
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), fixture.server->port()});
  ws.handshake("127.0.0.1", "/ws");
  ws.write(net::buffer(R"({"type":"auth","token":")" + fixture.server->ws_token() + "\"}"));
  beast::flat_buffer buffer;
  ws.read(buffer);
  ASSERT_EQ(beast::buffers_to_string(buffer.data()), R"({"type":"auth","status":"ok"})");
}

std::string read_text(websocket::stream<net::ip::tcp::socket>& ws) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_FALSE(ec) << ec.message();
  return beast::buffers_to_string(buffer.data());
}

// Rows that send `count` events numbered from 1 and then answer: one run on
// a worker, one answered on the connection's own thread.
std::shared_ptr<const commands::CommandTable> table_with_event_senders() {
  auto table = std::make_shared<commands::CommandTable>();
  auto send_events = [](app::AppState& state, std::int64_t count) {
    for (std::int64_t n = 1; n <= count; ++n) state.events().emit_json("test:sent", std::to_string(n));
    return count;
  };
  table->add(commands::command("send_events", send_events, commands::arg<std::int64_t>("count")));
  auto at_once = commands::command("send_events_at_once", send_events, commands::arg<std::int64_t>("count"));
  at_once.answers_at_once = [](const json::Value&, std::optional<std::size_t>) { return true; };
  table->add(std::move(at_once));
  return table;
}

TEST(WebRemoteEvents, ACommandsEventsComeBeforeItsReplyAndInTheOrderSent) {
  ServerFixture fixture(table_with_event_senders());
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws(io);
  sign_in(ws, fixture);
  ws.text(true);
  constexpr int kEvents = 8;
  int id = 0;
  // Many times over, as the order could come out right by chance once.
  for (const char* command : {"send_events", "send_events_at_once"}) {
    for (int round = 0; round < 25; ++round) {
      ++id;
      ws.write(net::buffer(R"({"id":)" + std::to_string(id) + R"(,"command":")" + command +
                           R"(","params":{"count":)" + std::to_string(kEvents) + "}}"));
      std::vector<std::string> frames;
      for (int i = 0; i <= kEvents; ++i) frames.push_back(read_text(ws));
      std::vector<std::string> expected;
      for (int n = 1; n <= kEvents; ++n) expected.push_back(R"({"event":"test:sent","payload":)" + std::to_string(n) + "}");
      expected.push_back(R"({"id":)" + std::to_string(id) + R"(,"result":)" + std::to_string(kEvents) + "}");
      ASSERT_EQ(frames, expected) << command << " round " << round;
    }
  }
}

// An event handed over from another thread while the connection's own
// thread is busy waits for that thread; one the connection's thread then
// sends itself must still come after it. The row answers on the connection's
// thread: a helper thread sends "test:first" and ends (its hand-over is then
// queued for the busy thread), and only then does the row send "test:second".
std::shared_ptr<const commands::CommandTable> table_with_crossed_senders() {
  auto table = std::make_shared<commands::CommandTable>();
  auto crossed = commands::command(
      "send_crossed",
      [](app::AppState& state, std::int64_t round) {
        std::thread other([&] { state.events().emit_json("test:first", std::to_string(round)); });
        other.join();
        state.events().emit_json("test:second", std::to_string(round));
        return round;
      },
      commands::arg<std::int64_t>("round"));
  crossed.answers_at_once = [](const json::Value&, std::optional<std::size_t>) { return true; };
  table->add(std::move(crossed));
  return table;
}

TEST(WebRemoteEvents, AnEventSentOnTheConnectionsThreadComesAfterOneAnotherThreadSentBefore) {
  ServerFixture fixture(table_with_crossed_senders());
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws(io);
  sign_in(ws, fixture);
  ws.text(true);
  for (int round = 1; round <= 10; ++round) {
    const std::string n = std::to_string(round);
    ws.write(net::buffer(R"({"id":)" + n + R"(,"command":"send_crossed","params":{"round":)" + n + "}}"));
    std::vector<std::string> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(read_text(ws));
    const std::vector<std::string> expected{R"({"event":"test:first","payload":)" + n + "}",
                                            R"({"event":"test:second","payload":)" + n + "}",
                                            R"({"id":)" + n + R"(,"result":)" + n + "}"};
    ASSERT_EQ(frames, expected) << "round " << round;
  }
}

TEST(WebRemoteEvents, AnEventSentOnlyOnRequestReachesTheClientOnceItWatchesIt) {
  ServerFixture fixture;
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws(io);
  sign_in(ws, fixture);
  ws.text(true);
  auto& events = fixture.app.state().events();
  const std::string watched = "recording:event:rec-1";
  // Another client watches it: it reaches the bus, and still not this client.
  const auto elsewhere = events.watch(watched);
  events.emit_json(watched, "1");
  events.emit_json("test:after", "2");
  EXPECT_EQ(read_text(ws), R"({"event":"test:after","payload":2})");

  ws.write(net::buffer(R"({"type":"watch","events":[")" + watched + R"("]})"));
  // Answered after the watch was taken up, as frames are read in order.
  ws.write(net::buffer(std::string("{}")));
  EXPECT_NE(read_text(ws).find("\"error\""), std::string::npos);
  events.emit_json(watched, "3");
  EXPECT_EQ(read_text(ws), R"({"event":"recording:event:rec-1","payload":3})");

  ws.write(net::buffer(R"({"type":"unwatch","events":[")" + watched + R"("]})"));
  ws.write(net::buffer(std::string("{}")));
  EXPECT_NE(read_text(ws).find("\"error\""), std::string::npos);
  events.emit_json(watched, "4");
  events.emit_json("test:after", "5");
  EXPECT_EQ(read_text(ws), R"({"event":"test:after","payload":5})");
}

TEST(WebRemoteEvents, ASlowClientIsToldHowManyEventsItMissed) {
  ServerFixture fixture;
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws(io);
  sign_in(ws, fixture, 4096);
  beast::flat_buffer buffer;

  // The client takes every event sent once it has read the acceptance.
  constexpr std::uint64_t kEvents = 3000;
  const std::string payload = "\"" + std::string(8192, 'x') + "\"";
  for (std::uint64_t i = 0; i < kEvents; ++i) fixture.app.state().events().emit_json("test:burst", payload);

  std::uint64_t received = 0;
  std::uint64_t missed = 0;
  std::uint64_t missed_by_kind = 0;
  std::uint64_t notices = 0;
  while (received + missed < kEvents) {
    beast::error_code ec;
    ws.read(buffer, ec);
    ASSERT_FALSE(ec) << ec.message() << " after " << received << " events and " << missed << " missed";
    auto frame = json::parse(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    ASSERT_TRUE(frame);
    const json::Value* name = frame->find("event");
    ASSERT_NE(name, nullptr);
    ASSERT_TRUE(name->is_string());
    if (name->as_string() == "test:burst") {
      ++received;
    } else if (name->as_string() == "web_remote:events_missed") {
      ++notices;
      const json::Value* notice = frame->find("payload");
      ASSERT_NE(notice, nullptr);
      const json::Value* count = notice->find("missed");
      ASSERT_NE(count, nullptr);
      missed += count->as_unsigned();
      const json::Value* kinds = notice->find("kinds");
      ASSERT_NE(kinds, nullptr);
      const json::Value* burst = kinds->find("test:burst");
      ASSERT_NE(burst, nullptr);
      missed_by_kind += burst->as_unsigned();
    }
  }
  EXPECT_EQ(received + missed, kEvents);
  EXPECT_EQ(missed_by_kind, missed);
  EXPECT_GT(notices, 0U);
  EXPECT_GT(received, 0U);
}

}  // namespace
}  // namespace quaverlin::web_remote
