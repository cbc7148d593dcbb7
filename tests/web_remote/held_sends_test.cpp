// A burst of frames leaves the server with its sends held back (TCP_CORK)
// until the last of them is written. The hold never outlives the burst: the
// socket lets its sends go once the client has everything, and the closing
// handshake (the client's close, or the server failing the connection) is
// never held, also over TLS where each side then waits for the other.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "web_remote/server_fixture.hpp"
#include "web_remote/tls_identity.hpp"

namespace quaverlin::web_remote {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The server's end of the client's connection, among this process's descriptors.
int accepted_socket_of(int client) {
  sockaddr_in client_local{};
  sockaddr_in client_peer{};
  socklen_t length = sizeof client_local;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&client_local), &length) != 0) return -1;
  length = sizeof client_peer;
  if (::getpeername(client, reinterpret_cast<sockaddr*>(&client_peer), &length) != 0) return -1;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd == client || entry->d_name[0] == '.') continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (same_address(local, client_peer) && same_address(peer, client_local)) {
      found = fd;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

bool sends_held(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, &length), 0);
  return value != 0;
}

// A frame from the client, masked as a client's frames are.
std::string client_frame(unsigned char opcode, std::string payload) {
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  frame.push_back(static_cast<char>(0x80 | payload.size()));
  for (unsigned char byte : mask) frame.push_back(static_cast<char>(byte));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame + payload;
}

// What the client sends while a burst waits for it to read.
enum class Ending { close_frame, bad_text };

template <class Stream>
class Client {
 public:
  template <class... Args>
  explicit Client(ServerFixture& fixture, Args&&... args) : ws_(io_, std::forward<Args>(args)...) {
    auto& socket = beast::get_lowest_layer(ws_);
    socket.open(net::ip::tcp::v4());
    // A small receive window, so the server's side fills up quickly.
    socket.set_option(net::socket_base::receive_buffer_size(4096));
    socket.connect({net::ip::make_address("127.0.0.1"), fixture.server->port()});
    if constexpr (!std::is_same_v<Stream, net::ip::tcp::socket>) ws_.next_layer().handshake(net::ssl::stream_base::client);
    ws_.handshake("127.0.0.1", "/ws");
    ws_.write(net::buffer(R"({"type":"auth","token":")" + fixture.server->ws_token() + "\"}"));
    EXPECT_EQ(read_text(), R"({"type":"auth","status":"ok"})");
    // Answered once the connection reads requests, when its events are
    // already forwarded.
    ws_.write(net::buffer(std::string("{}")));
    EXPECT_NE(read_text().find("\"error\""), std::string::npos);
    server_socket_ = accepted_socket_of(socket.native_handle());
    EXPECT_GE(server_socket_, 0);
  }

  std::string read_text() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  websocket::stream<Stream>& ws() { return ws_; }
  [[nodiscard]] int server_socket() const { return server_socket_; }

 private:
  net::io_context io_;
  websocket::stream<Stream> ws_;
  int server_socket_ = -1;
};

using PlainStream = net::ip::tcp::socket;
using TlsStream = net::ssl::stream<net::ip::tcp::socket>;

// A server, plain or over TLS, and a burst of events for its client.
class HeldSendsFixture {
 protected:
  explicit HeldSendsFixture(bool tls)
      : tls_(make_web_remote_tls(holder_.env().data_dir())), fixture_(nullptr, [&](WebRemoteOptions& options) {
          if (tls && tls_) options.tls = tls_->context;
        }) {
    client_tls_.set_verify_mode(net::ssl::verify_none);
  }

  // More events than the sockets' buffers take, fewer than the queue's limit.
  void emit_burst() {
    const std::string payload = "\"" + std::string(64 * 1024, 'x') + "\"";
    for (std::uint64_t i = 0; i < kBurst; ++i) fixture_.app.state().events().emit_json("test:burst", payload);
  }

  // Runs `body` with a signed-in client over the server's kind of stream.
  template <class Body>
  void with_client(bool tls, Body&& body) {
    if (tls) {
      Client<TlsStream> client(fixture_, client_tls_);
      body(client);
    } else {
      Client<PlainStream> client(fixture_);
      body(client);
    }
  }

  static constexpr std::uint64_t kBurst = 200;
  testing::AppFixture holder_;  // the TLS identity's folder
  Result<WebRemoteTls> tls_;
  ServerFixture fixture_;
  net::ssl::context client_tls_{net::ssl::context::tls_client};
};

class HeldSendsAfterABurst : public HeldSendsFixture, public ::testing::TestWithParam<bool> {
 protected:
  HeldSendsAfterABurst() : HeldSendsFixture(GetParam()) {}
};

TEST_P(HeldSendsAfterABurst, LetGoOnceTheClientHasReadIt) {
  ASSERT_TRUE(tls_) << tls_.error().display();
  with_client(GetParam(), [&](auto& client) {
    emit_burst();
    std::uint64_t accounted = 0;
    while (accounted < kBurst) {
      auto frame = json::parse(client.read_text());
      ASSERT_TRUE(frame);
      const auto& name = frame->find("event")->as_string();
      if (name == "test:burst") ++accounted;
      if (name == "web_remote:events_missed") accounted += frame->find("payload")->find("missed")->as_unsigned();
    }
    // The queue is empty now; its last write's completion may still be on its way.
    while (sends_held(client.server_socket())) std::this_thread::yield();
  });
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HeldSendsAfterABurst, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Tls" : "Plain"); });

class HeldSendsAtTheClose : public HeldSendsFixture, public ::testing::TestWithParam<std::tuple<bool, Ending>> {
 protected:
  HeldSendsAtTheClose() : HeldSendsFixture(std::get<0>(GetParam())) {}
};

// The client ends the connection (or makes the server fail it) while the
// server holds a burst back and the client reads nothing: the server's close
// frame must come with its sends let go, not once the kernel's timer sends
// what is held.
TEST_P(HeldSendsAtTheClose, TheServersCloseFrameIsNotHeld) {
  ASSERT_TRUE(tls_) << tls_.error().display();
  const auto [tls, ending] = GetParam();
  std::optional<bool> held;
  with_client(tls, [&](auto& client) {
    emit_burst();
    // The sends are held once frames wait behind one being written, which
    // needs the client to take some (a write into a full socket ends only
    // then) while frames are still queued; how fast they come depends on
    // the machine, so more follow until it happens.
    for (std::uint64_t taken = 1; !sends_held(client.server_socket()); ++taken) {
      beast::flat_buffer frame;
      client.ws().read(frame);
      if (taken % (kBurst / 2) == 0) emit_burst();
    }
    const std::string frame = ending == Ending::close_frame ? client_frame(0x8, std::string("\x03\xe8", 2))
                                                            : client_frame(0x1, std::string("\xff", 1));
    net::write(client.ws().next_layer(), net::buffer(frame));
    client.ws().control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close && !held) held = sends_held(client.server_socket());
    });
    beast::error_code ec;
    beast::flat_buffer buffer;
    while (!ec && !held) {
      client.ws().read(buffer, ec);
      buffer.consume(buffer.size());
    }
  });
  ASSERT_TRUE(held.has_value()) << "no close frame came";
  EXPECT_FALSE(*held);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HeldSendsAtTheClose,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(Ending::close_frame, Ending::bad_text)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Tls" : "Plain") +
                                  (std::get<1>(info.param) == Ending::close_frame ? "ClientCloses" : "BadText");
                         });

}  // namespace
}  // namespace quaverlin::web_remote
