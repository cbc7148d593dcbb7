#include "secure_websocket/secure_websocket.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "secure_websocket/echo_server.hpp"
#include "support/connect_proxy.hpp"
#include "support/io_thread.hpp"
#include "support/scoped_env.hpp"
#include "text/base64.hpp"

namespace quaverlin::secure_websocket {
namespace {

using namespace std::chrono_literals;
using testing::EchoServer;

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

// The test's server and its authority, trusted as the program trusts a
// company's root, with no proxy in the environment to begin with.
struct Served {
  Served() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
      env.set(name, std::nullopt);
    }
    env.set("SSL_CERT_FILE", server.ca_file().string());
    env.set("SSL_CERT_DIR", std::nullopt);
  }
  // Whether a connection to `url` opens and carries a message there and back.
  std::expected<void, std::string> echoes(const std::string& url) {
    auto opened = SecureWebSocket::open(io.io(), url);
    if (!opened) return std::unexpected(opened.error());
    if (auto sent = (*opened)->send(WsMessage::text("over and back")); !sent) return sent;
    auto answer = (*opened)->next_message(std::chrono::steady_clock::now() + 30s);
    if (!answer || answer->kind != WebSocketInput::Kind::text || answer->data != "over and back") {
      return std::unexpected(std::string("no echo"));
    }
    return {};
  }

  EchoServer server{{"relay.zorv", "localhost", "127.0.0.1"}};
  quaverlin::testing::ScopedEnv env;
  quaverlin::testing::IoThread io;
};

// On a network whose only way out is the proxy the environment names (read
// as curl reads it for https), the connection is a tunnel the proxy is asked
// for by the host's name, which this machine cannot resolve, with the
// credentials of the proxy's URL; TLS with the host runs inside it and
// checks the host's certificate and name as a direct connection does. What
// the proxy refuses fails the open with its status.
TEST(SecureWebSocketProxy, TheConnectionIsATunnelThroughTheEnvironmentsProxy) {
  Served s;
  // "other.zorv" reaches the same server, whose certificate does not name it.
  quaverlin::testing::ConnectProxy proxy({{"relay.zorv:443", s.server.port()}, {"other.zorv:443", s.server.port()}});
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string head = "CONNECT relay.zorv:443 HTTP/1.1\r\nHost: relay.zorv:443\r\n";
  struct Case {
    const char* variable;
    std::string value;
    std::string expected_head;
  };
  const Case cases[] = {
      {"https_proxy", "http://corp%40user:s%3Acret@" + at,
       head + "Proxy-Authorization: Basic " + text::encode_base64("corp@user:s:cret") + "\r\n\r\n"},
      {"HTTPS_PROXY", at, head + "\r\n"},  // no scheme: an HTTP proxy
      {"all_proxy", "http://" + at + "/", head + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    quaverlin::testing::ScopedEnv env(c.variable, c.value);
    const auto before = proxy.heads().size();
    const auto echoed = s.echoes("wss://relay.zorv/ws?room=A");
    EXPECT_TRUE(echoed) << echoed.error();
    const auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), before + 1);
    EXPECT_EQ(heads.back(), c.expected_head);
  }

  quaverlin::testing::ScopedEnv env("https_proxy", "http://" + at);
  const auto wrong_name = s.echoes("wss://other.zorv/ws");
  ASSERT_FALSE(wrong_name) << "a certificate for another name was taken inside the tunnel";
  EXPECT_NE(wrong_name.error().find("certificate verify failed"), std::string::npos) << wrong_name.error();
  EXPECT_TRUE(proxy.heads().back().starts_with("CONNECT other.zorv:443 ")) << proxy.heads().back();
  const auto refused = s.echoes("wss://unknown.zorv:8443/ws");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("refused the tunnel to unknown.zorv:8443 with status 403"), std::string::npos)
      << refused.error();
}

// The proxy is passed by where no_proxy names the host, where the
// environment's proxy is none the connection can speak to (SOCKS), and for
// this machine's own names and addresses whatever the environment says.
TEST(SecureWebSocketProxy, TheProxyIsPassedByForNoProxyOtherKindsAndThisMachine) {
  Served s;
  quaverlin::testing::ConnectProxy proxy({{"relay.zorv:443", s.server.port()}});
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string local = ":" + std::to_string(s.server.port()) + "/ws";
  s.env.set("https_proxy", "http://" + at);
  for (const std::string& url : {"wss://localhost" + local, "wss://127.0.0.1" + local}) {
    const auto echoed = s.echoes(url);
    EXPECT_TRUE(echoed) << url << ": " << echoed.error();
  }
  // Straight to a name nothing here resolves: the open fails without the proxy.
  {
    quaverlin::testing::ScopedEnv env("no_proxy", "example.test, .zorv");
    EXPECT_FALSE(s.echoes("wss://relay.zorv/ws"));
  }
  {
    quaverlin::testing::ScopedEnv env("https_proxy", std::nullopt);
    env.set("all_proxy", "socks5h://" + at);
    EXPECT_FALSE(s.echoes("wss://relay.zorv/ws"));
  }
  EXPECT_TRUE(proxy.heads().empty()) << proxy.heads().front();
}

// A ping the server sends ahead of its answer is answered by the connection
// and let go of by `next_message`, which gives the answer; `next` hands
// over the ping itself.
TEST(SecureWebSocketMessages, NextMessageLetsGoOfThePeersControlFrames) {
  Served s;
  s.server.ping_before_answers(true);
  auto opened = SecureWebSocket::open(s.io.io(), "wss://localhost:" + std::to_string(s.server.port()) + "/ws");
  ASSERT_TRUE(opened) << opened.error();
  auto& socket = **opened;
  const auto until = [] { return std::chrono::steady_clock::now() + 30s; };
  ASSERT_TRUE(socket.send(WsMessage::text("one")));
  const auto ping = socket.next(until());
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, WebSocketInput::Kind::ping);
  const auto first = socket.next(until());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "one");
  ASSERT_TRUE(socket.send(WsMessage::text("two")));
  const auto second = socket.next_message(until());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, WebSocketInput::Kind::text);
  EXPECT_EQ(second->data, "two");
}

}  // namespace
}  // namespace quaverlin::secure_websocket
