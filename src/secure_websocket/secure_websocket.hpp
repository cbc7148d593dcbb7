#pragma once
// One secure websocket client connection (wss). Callers block: `send` waits
// until the message is written, `next` until a message arrives; the socket
// itself runs on the io threads. One message is read ahead of the caller at
// most, so a slow reader slows the relay rather than growing memory.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace quaverlin::secure_websocket {

struct WsMessage {
  bool binary = false;
  std::string data;
  static WsMessage text(std::string t) { return {false, std::move(t)}; }
  static WsMessage bytes(std::string_view b) { return {true, std::string(b)}; }
};

struct WebSocketInput {
  // `ping` and `pong` are the peer's control frames (a ping is answered by
  // the connection itself); `closed` is the peer's close frame, its close
  // code (decimal) in `data`.
  enum class Kind { text, binary, ping, pong, closed, ended, error };
  Kind kind = Kind::ended;
  std::string data;  // the message, or the error's text
};

// The parts of a "wss://host[:port]/path?query" address.
struct WebSocketAddress {
  std::string host;
  std::string port = "443";
  std::string target = "/";
};
std::expected<WebSocketAddress, std::string> parse_wss_url(std::string_view url);

class SecureWebSocket {
 public:
  // Largest message taken; a larger one ends the connection.
  static constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;
  static constexpr std::chrono::seconds kOpenTimeout{15};

  // Connects, checks the server's certificate against the system roots (and
  // SSL_CERT_FILE / SSL_CERT_DIR) and the host name, and opens the websocket.
  // Where the environment names a proxy for the host (https_proxy, else
  // all_proxy, an HTTP one, and no_proxy not naming the host) the connection
  // is a tunnel it is asked for by "CONNECT host:port", TLS with the host
  // inside it; this machine's own names and addresses are always reached
  // directly.
  // With a `write_limit`, a message (or ping) the peer has not taken whole
  // within it ends the connection: the send fails and `next` gets an error,
  // as for a connection lost; without one, a peer that stops reading holds a
  // send for as long as it likes. With an `idle_limit`, the connection pings
  // the peer when it has heard nothing for half of it, and a peer heard
  // nothing of (not even its pong) for the whole of it is taken for lost:
  // `next` gets an error, so a link that died without closing (a laptop that
  // slept, a NAT that forgot it) is noticed.
  static std::expected<std::shared_ptr<SecureWebSocket>, std::string> open(
      boost::asio::io_context& io, std::string_view url,
      std::optional<std::chrono::milliseconds> write_limit = std::nullopt,
      std::optional<std::chrono::milliseconds> idle_limit = std::nullopt);

  SecureWebSocket(const SecureWebSocket&) = delete;
  SecureWebSocket& operator=(const SecureWebSocket&) = delete;
  ~SecureWebSocket();

  std::expected<void, std::string> send(const WsMessage& message);
  std::expected<void, std::string> ping();

  // The next input; nothing when `deadline` passes first.
  std::optional<WebSocketInput> next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  std::optional<WebSocketInput> try_next();
  // The next input other than a control frame: the pings and pongs the peer
  // sends first are let go of, so that a keep-alive is never taken for the
  // message awaited. Nothing when `deadline` passes first.
  std::optional<WebSocketInput> next_message(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Called (from an io thread, no lock held) whenever an input arrives.
  void on_input(std::function<void()> wake);

  // Drops the connection at once, without a closing handshake; a waiting
  // `next` gets the end.
  void drop();
  // Ends the connection after what was sent: nothing more is written, and
  // what the peer still sends is read and let go of until it closes its side
  // too, an error comes, or `wait` passes; then it is dropped. Dropped at once
  // with input unread, the connection would be reset and what the peer had
  // yet to read of it lost. Not while another thread sends.
  void finish(std::chrono::milliseconds wait);

  struct Impl;
  explicit SecureWebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

using SecureWebSocketPtr = std::shared_ptr<SecureWebSocket>;

}  // namespace quaverlin::secure_websocket
