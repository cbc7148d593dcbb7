#pragma once
// One secure websocket to the sharing relay. Callers block: `send` waits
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

namespace quaverlin::sharing {

struct WsMessage {
  bool binary = false;
  std::string data;
  static WsMessage text(std::string t) { return {false, std::move(t)}; }
  static WsMessage bytes(std::string_view b) { return {true, std::string(b)}; }
};

struct RelayInput {
  enum class Kind { text, binary, closed, ended, error };
  Kind kind = Kind::ended;
  std::string data;  // the message, or the error's text
};

// The parts of a "wss://host[:port]/path?query" address.
struct RelayAddress {
  std::string host;
  std::string port = "443";
  std::string target = "/";
};
std::expected<RelayAddress, std::string> parse_relay_url(std::string_view url);

// The relay base address followed by "?room=" and the invite code, every
// character but letters, digits and "-._~" percent-encoded.
std::string relay_room_url(std::string_view base_url, std::string_view invite_code);

class RelayConnection {
 public:
  // Largest message taken from the relay; a larger one ends the connection.
  static constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;
  static constexpr std::chrono::seconds kOpenTimeout{15};

  // Connects, checks the relay's certificate against the system roots (and
  // SSL_CERT_FILE / SSL_CERT_DIR) and the host name, and opens the websocket.
  static std::expected<std::shared_ptr<RelayConnection>, std::string> open(boost::asio::io_context& io,
                                                                          std::string_view url);

  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;
  ~RelayConnection();

  std::expected<void, std::string> send(const WsMessage& message);
  std::expected<void, std::string> ping();

  // The next input; nothing when `deadline` passes first.
  std::optional<RelayInput> next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  std::optional<RelayInput> try_next();
  // Called (from an io thread, no lock held) whenever an input arrives.
  void on_input(std::function<void()> wake);

  // Drops the connection at once, without a closing handshake; a waiting
  // `next` gets the end.
  void drop();

  struct Impl;
  explicit RelayConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

using RelayConnectionPtr = std::shared_ptr<RelayConnection>;

}  // namespace quaverlin::sharing
