// What a client that has not signed in can hold of the web remote, over real
// sockets from several loopback addresses: the size of its first websocket
// frame, the deadlines, the number of connections per address and in total.
// Signed-in clients keep working through all of it.

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "embedded_assets/embedded_assets.hpp"
#include "platform/open_file_limit.hpp"
#include "support/idle_connection.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::web_remote {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

using quaverlin::testing::IdleConnection;

// A websocket client on the calling thread: upgrades, then does what the test says.
struct RawWebsocket {
  explicit RawWebsocket(std::uint16_t port) : ws(io) {
    tcp::endpoint server(net::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws).connect(server);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
  // The next frame's text, or the error that ended the connection instead.
  std::string next() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return "error: " + ec.message();
    return beast::buffers_to_string(buffer.data());
  }
  net::io_context io;
  websocket::stream<tcp::socket> ws;
};

std::string signed_in_status(ServerFixture& fixture) {
  return status_line(fixture.curl({"-u", std::string(kUser) + ":" + kPassword}).stdout_text);
}

TEST(WebRemoteLimits, BeforeTheTokenOnlyOneSmallFrameIsReadAndOnlyUntilTheDeadline) {
  ServerFixture fixture(nullptr, [](WebRemoteOptions& options) { options.token_deadline = std::chrono::seconds(1); });
  const auto port = fixture.server->port();

  RawWebsocket large(port);
  // The server may close while the frame is still being sent: the write may
  // then fail (a broken pipe), which is the point.
  beast::error_code write_error;
  large.ws.write(net::buffer(std::string(64 * 1024, 'x')), write_error);
  EXPECT_TRUE(large.next().starts_with("error: ")) << "a large first frame is never read, nor answered";

  RawWebsocket silent(port);
  EXPECT_TRUE(silent.next().starts_with("error: ")) << "closed at the deadline without an answer";

  RawWebsocket binary(port);
  binary.ws.binary(true);
  binary.ws.write(net::buffer(std::string("{}")));
  EXPECT_EQ(binary.next(), R"({"type":"auth","status":"failed"})") << "the first frame decides, whatever its kind";

  RawWebsocket right(port);
  right.ws.write(net::buffer(R"({"type":"auth","token":")" + fixture.server->ws_token() + "\"}"));
  EXPECT_EQ(right.next(), R"({"type":"auth","status":"ok"})");
  // Signed in, a large frame is a request like any other.
  right.ws.write(net::buffer(R"({"id":1,"command":"get_app_setting","params":{"key":")" + std::string(100'000, 'k') + "\"}}"));
  EXPECT_EQ(right.next(), R"({"id":1,"result":null})");
}

TEST(WebRemoteLimits, ConnectionsThatHaveNotSignedInAreCappedPerAddressAndInTotal) {
  ServerFixture fixture(nullptr, [](WebRemoteOptions& options) {
    options.caps = {.max_connections = 64, .max_waiting = 8, .max_waiting_per_address = 4};
  });
  const auto port = fixture.server->port();
  std::vector<std::unique_ptr<IdleConnection>> first;
  for (int i = 0; i < 4; ++i) first.push_back(std::make_unique<IdleConnection>("127.0.0.2", port));
  // Past the address's cap the newcomer takes the place of that address's oldest.
  IdleConnection over("127.0.0.2", port);
  ASSERT_TRUE(over.connected);
  EXPECT_TRUE(first.front()->closed_by_server()) << "the address's oldest makes room";
  std::vector<std::unique_ptr<IdleConnection>> second;
  for (int i = 0; i < 4; ++i) second.push_back(std::make_unique<IdleConnection>("127.0.0.3", port));
  // The server admits what it accepted in its own time.
  for (int i = 0; i < 1000 && fixture.server->waiting_connections() < 8U; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fixture.server->waiting_connections(), 8U);

  // The total is full: a newcomer from another address takes the place of the
  // oldest that has sent nothing yet, whatever its address.
  IdleConnection newcomer("127.0.0.4", port);
  EXPECT_TRUE(first[1]->closed_by_server());
  EXPECT_EQ(signed_in_status(fixture), "HTTP/1.1 200 OK");
  EXPECT_LE(fixture.server->waiting_connections(), 8U);
}

// Sockets that a hostile local client holds open. `redial`: each one the
// server closes is dialled again at once, until the test is done (or a minute
// has passed).
class IdleFlood {
 public:
  IdleFlood(std::vector<std::string> sources, std::uint16_t port, bool redial) : port_(port) {
    for (auto& source : sources) connections_.push_back(std::make_unique<IdleConnection>(source, port));
    sources_ = std::move(sources);
    if (redial) thread_ = std::thread([this] { keep_open(); });
  }
  ~IdleFlood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;
  [[nodiscard]] std::size_t redials() const { return redials_; }

 private:
  void keep_open() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stop_ && std::chrono::steady_clock::now() < until && redials_ < 200'000) {
      std::vector<pollfd> fds;
      for (const auto& connection : connections_) fds.push_back({connection->fd, POLLIN | POLLRDHUP, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        connections_[i] = std::make_unique<IdleConnection>(sources_[i], port_);
        ++redials_;
      }
    }
  }

  std::uint16_t port_;
  std::vector<std::string> sources_;
  std::vector<std::unique_ptr<IdleConnection>> connections_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> redials_{0};
  std::thread thread_;
};

struct FloodCase {
  const char* name;
  int addresses;  // 0: the user's own 127.0.0.1
  int per_address;
  bool redial;
};

TEST(WebRemoteLimits, IdleFloodsNeverLockOutTheUserSigningIn) {
  platform::raise_open_file_limit();
  // A client that redials at once from the user's own address can still win
  // a race now and then: the server cannot tell the two apart before they speak.
  for (const auto& flood_case : {FloodCase{"sixteen from the user's own address", 0, 16, false},
                                 FloodCase{"640 from 40 other addresses, redialled", 40, 16, true}}) {
    SCOPED_TRACE(flood_case.name);
    ServerFixture fixture;
    std::vector<std::string> sources;
    for (int address = 0; address < std::max(flood_case.addresses, 1); ++address) {
      for (int i = 0; i < flood_case.per_address; ++i) {
        sources.push_back(flood_case.addresses == 0 ? "127.0.0.1" : "127.0.2." + std::to_string(address + 1));
      }
    }
    IdleFlood flood(sources, fixture.server->port(), flood_case.redial);
    int signed_in = 0;
    for (int i = 0; i < 30; ++i) signed_in += signed_in_status(fixture) == "HTTP/1.1 200 OK" ? 1 : 0;
    EXPECT_EQ(signed_in, 30);
    EXPECT_LE(fixture.server->open_connections(), 512U + 1);
    EXPECT_LE(fixture.server->waiting_connections(), 128U);
  }
}

// At the total cap, the oldest signed-in connection idle between requests
// makes room: one client's kept-alive connections never lock another out.
TEST(WebRemoteLimits, IdleSignedInConnectionsMakeRoomAtTheTotalCap) {
  ServerFixture fixture(nullptr, [](WebRemoteOptions& options) { options.caps.max_connections = 2; });
  const auto* js = embedded_assets::find("app.js");
  ASSERT_NE(js, nullptr);
  // Answered with a 304: nothing but the head to read.
  const std::string request = "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic "
                              "cmVtb3RlLXVzZXI6czNjcmV0IHBhc3M=\r\nIf-None-Match: \"" +
                              std::string(js->sha256) + "\"\r\n\r\n";
  const auto ask = [&](const IdleConnection& connection) {
    if (!connection.send_text(request)) return std::string("not sent");
    return status_line(connection.read_until("\r\n\r\n"));
  };
  std::vector<std::unique_ptr<IdleConnection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<IdleConnection>("127.0.0.1", fixture.server->port()));
    ASSERT_EQ(ask(*held.back()), "HTTP/1.1 304 Not Modified");
  }
  EXPECT_EQ(signed_in_status(fixture), "HTTP/1.1 200 OK");
  EXPECT_TRUE(held.front()->closed_by_server()) << "the oldest idle one made room";
  EXPECT_EQ(ask(*held.back()), "HTTP/1.1 304 Not Modified");
}

TEST(WebRemoteLimits, AConnectionThatDoesNotSignInIsClosedAtTheDeadline) {
  ServerFixture fixture(nullptr, [](WebRemoteOptions& options) { options.sign_in_deadline = std::chrono::seconds(1); });
  IdleConnection idle("127.0.0.2", fixture.server->port());
  ASSERT_TRUE(idle.connected);
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_EQ(signed_in_status(fixture), "HTTP/1.1 200 OK");
}

TEST(WebRemoteLimits, ManyIdleConnectionsLeaveRoomForASignedInClient) {
  // Both ends of every connection live in this process.
  const auto limit = platform::raise_open_file_limit();
  const std::size_t count = std::min<std::uint64_t>(1100, (limit.soft - 256) / 2);
  ServerFixture fixture;
  std::vector<std::unique_ptr<IdleConnection>> idle;
  // Connections from 70 addresses, 16 each: the most one address may hold.
  for (int address = 0; address < 70; ++address) {
    for (int i = 0; i < 16 && idle.size() < count; ++i) {
      idle.push_back(std::make_unique<IdleConnection>("127.0.1." + std::to_string(address + 1), fixture.server->port()));
    }
  }
  EXPECT_EQ(signed_in_status(fixture), "HTTP/1.1 200 OK");
  EXPECT_LE(fixture.server->open_connections(), 512U);
  EXPECT_LE(fixture.server->waiting_connections(), 128U);
}

}  // namespace
}  // namespace quaverlin::web_remote
