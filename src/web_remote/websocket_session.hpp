#pragma once
// One websocket connection of the web remote: the token handshake (the first
// frame, a small text frame, within the token deadline), then requests run
// through the command table and replies, events and notices written in the
// order they were queued. Until the token is accepted a frame may be a few
// KiB at most and the connection counts as waiting (see connection_limits);
// at the deadline it is closed without ceremony. A client that another one
// displaces gets the notice and is then closed: it runs no further command.
//
// Requests run concurrently on the blocking pool and are answered in the
// order they finish. Reading pauses while 256 replies and frames wait, so a
// client that does not read cannot grow the queue without bound. Event frames
// are offered without waiting: when 256 of them already wait, the event is
// counted instead, and the client is sent "web_remote:events_missed" with the
// count before the next event it does receive (or as soon as there is room),
// so it knows to refresh. Nothing is dropped without the client being told.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "web_remote/http_service.hpp"
#include "web_remote/server.hpp"

namespace quaverlin::web_remote {

inline constexpr std::size_t kOutgoingFrameLimit = 256;
// The token frame is a few dozen bytes; a signed-in client sends terminal
// input and pasted images.
inline constexpr std::size_t kTokenFrameLimit = 4 * 1024;
inline constexpr std::size_t kSignedInFrameLimit = 16 * 1024 * 1024;

// {"event":"web_remote:disconnected","payload":{"reason":"Another client connected"}}
std::string displacement_notice();
// {"event":"web_remote:events_missed","payload":{"missed":N}}
std::string events_missed_notice(std::uint64_t missed);
// {"event":<name>,"payload":<payload>}, or nothing when the payload is not JSON.
std::optional<std::string> event_frame(std::string_view event, std::string_view payload_json);

// Over plain TCP (loopback) or TLS: instantiated for beast::tcp_stream and
// beast::ssl_stream<beast::tcp_stream>.
template <class NextLayer>
class WebSocketSession : public RemoteClient, public std::enable_shared_from_this<WebSocketSession<NextLayer>> {
 public:
  WebSocketSession(NextLayer&& next, std::unique_ptr<ConnectionSlot> slot, std::shared_ptr<ServerShared> shared);

  // Completes the upgrade of `request` and runs the connection.
  void start(HttpRequest request);

  // From any thread. Replies and notices are always queued; an event only
  // while fewer than 256 event frames wait (false otherwise, or once closed).
  void queue_frame(std::string frame);
  bool offer_event(std::string frame);
  // From any thread: sends the displacement notice, then closes.
  void displace() override;
  [[nodiscard]] bool closed() const { return closed_.load(); }

 private:
  struct Frame {
    std::string text;
    bool event = false;
    bool reply = false;
  };

  void on_accept(boost::beast::error_code ec);
  void read_token_frame();
  void on_auth_frame();
  void refuse();
  void drop();
  void close_after_notice();
  void admit();
  void start_forwarder();
  void read_next();
  void on_read(boost::beast::error_code ec);
  void run_request(std::string text);
  void push(Frame frame);
  void write_next();
  void on_write(boost::beast::error_code ec);
  void resume_reading_if_room();
  void end();

  boost::beast::websocket::stream<NextLayer> ws_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer auth_deadline_;
  std::unique_ptr<ConnectionSlot> slot_;
  std::shared_ptr<ServerShared> shared_;
  std::uint64_t id_ = 0;

  // On the connection's strand.
  std::deque<Frame> out_;
  bool writing_ = false;
  bool reading_paused_ = false;
  bool ended_ = false;
  bool displaced_ = false;
  bool closing_ = false;
  std::size_t requests_running_ = 0;

  std::atomic<std::size_t> events_waiting_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace quaverlin::web_remote
