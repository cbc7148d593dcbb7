#include "secure_websocket/secure_websocket.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace quaverlin::secure_websocket {
namespace {

using namespace std::chrono_literals;

// The host and port of an address, an IPv6 address without its brackets.
TEST(ParseWssUrl, ReadsTheHostPortAndTarget) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"wss://relay.example.test/ws?room=A", "relay.example.test", "443", "/ws?room=A"},
      {"wss://relay.example.test:8443", "relay.example.test", "8443", "/"},
      {"wss://[::1]:8443/ws", "::1", "8443", "/ws"},
      {"wss://[fd00::2]?x=1", "fd00::2", "443", "/?x=1"},
  };
  for (const auto& c : cases) {
    const auto address = parse_wss_url(c.url);
    ASSERT_TRUE(address) << c.url << ": " << address.error();
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->target, c.target) << c.url;
  }
  for (const char* refused : {"https://relay.example.test/", "wss://", "wss://[::1", "wss://[::1]x/", "wss://host:/"}) {
    EXPECT_FALSE(parse_wss_url(refused)) << refused;
  }
}

// Once the program's network threads have stopped (it is ending), an open
// fails rather than waits for a handshake no thread will ever run: a
// guest rejoining at that moment must not keep the program from exiting.
TEST(SecureWebSocketOpen, FailsOnceTheNetworkThreadsHaveStopped) {
  // Held by the opening thread too: a test that gives up on it leaves the
  // thread nothing freed under it.
  auto io = std::make_shared<boost::asio::io_context>();
  // A listener that takes the connection and never answers.
  auto silent = std::make_shared<boost::asio::ip::tcp::acceptor>(
      *io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "wss://127.0.0.1:" + std::to_string(silent->local_endpoint().port()) + "/ws";
  io->stop();
  auto answer = std::make_shared<std::promise<std::expected<std::shared_ptr<SecureWebSocket>, std::string>>>();
  auto opening = answer->get_future();
  std::thread([io, silent, url, answer] { answer->set_value(SecureWebSocket::open(*io, url)); }).detach();
  ASSERT_EQ(opening.wait_for(60s), std::future_status::ready) << "the open still waits";
  auto opened = opening.get();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("stopped"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace quaverlin::secure_websocket
