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
