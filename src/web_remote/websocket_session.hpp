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
// order they finish; what a command leaves for after its answer runs on its
// worker once the reply is handed to the connection (a call answered at once,
// on the thread that read it, runs it in its body). Reading pauses while 256 replies and frames wait, so a
// client that does not read cannot grow the queue without bound. Events are
// handed to the connection on the thread that sends them, without waiting,
// from the moment its token is accepted (every event sent after the client
// read the acceptance reaches it): when 256 event frames already wait, the
// event is counted instead, and the client is sent "web_remote:events_missed"
// with the count before the next event it does receive (or as soon as there
// is room), so it knows to refresh; the notice counts the missed events by
// kind. Nothing is dropped without the client being told. Events come in the
// order they were sent, and those a command sends before it returns come
// before its reply.
//
// Terminal output does not go through the event bus: each terminal's output
// stream (events/terminal_output.hpp) is read for the client as its writes
// complete, at most 1 MiB of it waiting at a time, and sent as binary frames
// (see terminal_frame). A client that reads slowly thus holds the terminal's
// program back rather than losing bytes; one that stalls past the stream's
// limit is let go of and sees a jump in offsets, which it repairs from the
// scroll-back ("pty_get_scrollback_at_offset"). The terminal's end,
// "pty:exit:<id>", comes as an event frame after its last byte. While the
// client follows a terminal, the connection also watches the terminal's
// output itself and reads a little of it when that needs no waiting (see
// events::TerminalOutputSource), so that an echo goes out on the thread that
// saw it come; a burst is left to the terminal's reader thread, and the
// connection watches again once it has sent all there was.
//
// Events sent only on request ("recording:event:<id>") reach a client once it
// sent {"type":"watch","events":[names]} (and until {"type":"unwatch",...}).
//
// A file travels with its command in one binary frame (see
// split_request_frame): the command's arguments are read and the file used
// where the frame lies, on a worker. Only a small text frame (a keystroke) is
// read on the connection's own thread; a larger one, or any binary frame,
// is read on a worker so that the client's terminal output does not wait.
// Bytes that a command answers (a recording, a terminal's scroll-back) come
// back the same way, in one binary frame (see ws_reply): the head
// {"id":N,"ok":true}, then the bytes, written from where the command left
// them. A failure is answered as text, as for any command.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events/event_emitter.hpp"
#include "events/terminal_output.hpp"
#include "json/value.hpp"
#include "web_remote/ws_messages.hpp"

#include "web_remote/http_service.hpp"
#include "web_remote/server.hpp"

namespace quaverlin::web_remote {

inline constexpr std::size_t kOutgoingFrameLimit = 256;
// The token frame is a few dozen bytes; a signed-in client sends terminal
// input and pasted images.
inline constexpr std::size_t kTokenFrameLimit = 4 * 1024;
inline constexpr std::size_t kSignedInFrameLimit = 16 * 1024 * 1024;
// The largest text frame read on the connection's own thread.
inline constexpr std::size_t kParsedOnReadLimit = 4 * 1024;
// Terminal output: the largest frame, and how much may wait to be written.
inline constexpr std::size_t kTerminalFrameBytes = 256 * 1024;
inline constexpr std::size_t kTerminalBytesWaiting = 1024 * 1024;
// How many event names one client may watch.
inline constexpr std::size_t kWatchLimit = 256;

// {"event":"web_remote:disconnected","payload":{"reason":"Another client connected"}}
std::string displacement_notice();
// {"event":"web_remote:events_missed","payload":{"missed":N}}, with
// ,"kinds":{kind:N,...} inside the payload when the kinds are known. A kind is
// the event's name without the terminal id of the names that carry one.
std::string events_missed_notice(std::uint64_t missed, const std::map<std::string, std::uint64_t>& kinds = {});
// The kind under which a missed event is counted.
std::string event_kind(std::string_view event);
// A binary frame of terminal output: the length of a JSON header as four
// bytes big-endian, the header {"event":"pty:data:<id>","run":R,"offset":O},
// then the output bytes, the first of which has offset O in run R.
std::string terminal_frame(std::string_view terminal_id, std::uint64_t run, std::uint64_t offset,
                           std::string_view bytes);
// A watch or unwatch request: {"type":"watch"|"unwatch","events":[names]}.
struct WatchRequest {
  bool watch = true;
  std::vector<std::string> events;
};
std::optional<WatchRequest> read_watch_request(std::string_view text);
std::optional<WatchRequest> read_watch_request(const json::Value& value);
// A request that carries a file, as a binary frame: the length of a JSON
// header as four bytes big-endian, the header (a request, {"id","command",
// "params"}), then the file's bytes. Gives the header and the bytes; nothing
// when the frame is too short for the length it gives.
std::optional<std::pair<std::string_view, std::string_view>> split_request_frame(std::string_view frame);
// {"event":<name>,"payload":<payload>}, or nothing when the payload is not JSON.
std::optional<std::string> event_frame(std::string_view event, std::string_view payload_json);
// The same, for a payload already known to be JSON.
std::string event_frame_of_json(std::string_view event, std::string_view payload_json);

// Over plain TCP (loopback) or TLS: instantiated for beast::tcp_stream and
// beast::ssl_stream<beast::tcp_stream>.
template <class NextLayer>
class WebSocketSession : public RemoteClient, public std::enable_shared_from_this<WebSocketSession<NextLayer>> {
 public:
  WebSocketSession(NextLayer&& next, std::unique_ptr<ConnectionSlot> slot, std::shared_ptr<ServerShared> shared);

  // Completes the upgrade of `request` and runs the connection.
  void start(HttpRequest request);

  // From any thread: replies and notices are always queued.
  void queue_frame(std::string frame);
  // From any thread: sends the displacement notice, then closes.
  void displace() override;
  [[nodiscard]] bool closed() const { return closed_.load(); }

 private:
  struct Frame {
    std::string text;
    bool event = false;
    bool reply = false;
    std::size_t terminal_bytes = 0;  // a binary frame of terminal output
    // A reply whose result is bytes: one binary frame, `text` its head.
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  static Frame reply_frame(WsReply reply) {
    return Frame{std::move(reply.text), false, true, 0, std::move(reply.bytes)};
  }

  void on_accept(boost::beast::error_code ec);
  void read_token_frame();
  void on_auth_frame();
  void refuse();
  void turn_away_resumed();
  void drop();
  void close_after_notice();
  void admit();
  // Events, taken on the thread that sends them.
  void listen_for_events();
  void take_event(const events::WebRemoteEvent& entry);
  // Under intake_mutex_: the notice of what was missed, when there is any
  // and room for it (empty otherwise).
  std::string take_missed_notice_locked();
  // Under intake_mutex_, from a thread other than the strand: has the
  // strand drain the intake, unless a drain is already on its way.
  void post_drain_locked();
  // On the strand: moves every frame of the intake into the queue, in order.
  void drain_intake();
  // On the strand: `count` event frames have left the queue.
  void events_left(std::size_t count);
  void read_next();
  void on_read(boost::beast::error_code ec);
  // A request's file: the frame it came in and its bytes there.
  using SentFrame = std::pair<std::shared_ptr<boost::beast::flat_buffer>, std::string_view>;
  void run_small_frame(std::string_view text);
  bool ran_small_binary_frame(std::string_view whole);
  void run_large_frame(std::shared_ptr<boost::beast::flat_buffer> frame, bool binary);
  void run_request(WsRequest request, std::shared_ptr<SentFrame> sent);
  void push(Frame frame);
  void write_next();
  void on_write(boost::beast::error_code ec);
  // Holds the socket's sends back while a burst of frames is written, or sends them.
  void hold_sends(bool hold);
  void resume_reading_if_room();
  void end();
  // The output of a followed terminal, as the connection watches it.
  struct TerminalWatch {
    TerminalWatch(std::shared_ptr<events::TerminalOutputSource> source_,
                  boost::asio::posix::stream_descriptor descriptor_)
        : source(std::move(source_)), descriptor(std::move(descriptor_)) {}
    TerminalWatch(const TerminalWatch&) = delete;
    TerminalWatch& operator=(const TerminalWatch&) = delete;
    // A connection that goes without ending (its io context stopped) leaves
    // the reading to the terminal's reader thread too.
    ~TerminalWatch() {
      if (descriptor.is_open()) source->watch(false);
    }

    std::shared_ptr<events::TerminalOutputSource> source;
    boost::asio::posix::stream_descriptor descriptor;
    bool waiting = false;  // a wait is under way
    // The terminal's reader thread lets this connection read first; not
    // while it is left to the reader thread until the client has all there was.
    bool reads_first = false;
  };
  struct Followed {
    std::shared_ptr<events::TerminalReader> reader;
    std::shared_ptr<TerminalWatch> watch;  // none when the terminal is not read here
  };

  void follow_terminals();
  void follow(std::shared_ptr<events::TerminalReader> reader, std::shared_ptr<events::TerminalOutputSource> source);
  void watch_terminal(const std::shared_ptr<TerminalWatch>& watch);
  void read_terminal(const std::shared_ptr<TerminalWatch>& watch);
  static void stop_watching(TerminalWatch& watch);
  void wake_terminals();
  void pump_terminals();
  void release_terminals();
  void apply_watch(WatchRequest request);
  [[nodiscard]] bool watching(std::string_view event);

  boost::beast::websocket::stream<NextLayer> ws_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer auth_deadline_;
  std::unique_ptr<ConnectionSlot> slot_;
  std::shared_ptr<ServerShared> shared_;
  std::uint64_t id_ = 0;
  // The id the page drew when it loaded, as it signed in.
  std::string page_;

  // On the connection's strand.
  std::deque<Frame> out_;
  bool writing_ = false;
  bool holding_sends_ = false;
  bool peer_closing_ = false;  // the client's close frame came: nothing more is held
  bool reading_paused_ = false;
  bool ended_ = false;
  bool closing_ = false;
  std::size_t requests_running_ = 0;
  std::vector<Followed> terminals_;
  std::size_t terminal_bytes_waiting_ = 0;
  std::unique_ptr<events::TerminalOutputHub::Listening> terminal_listening_;
  std::atomic<bool> pump_posted_{false};

  std::mutex watches_mutex_;
  std::map<std::string, std::unique_ptr<events::EventEmitter::Watch>, std::less<>> watches_;

  std::unique_ptr<events::EventBus::Listening> events_listening_;  // on the strand

  // Event frames handed over from the sending threads and not yet written,
  // and the events counted instead since the client was last told. Every
  // event frame and notice passes through `intake_` in the order it was
  // counted, whichever thread sent it, so none overtakes another on its way
  // to the queue.
  std::mutex intake_mutex_;
  std::deque<std::string> intake_;
  bool drain_posted_ = false;
  std::size_t events_waiting_ = 0;
  std::uint64_t events_missed_ = 0;
  std::map<std::string, std::uint64_t> missed_kinds_;

  std::atomic<bool> closed_{false};
  // Set on the strand; read too by the workers that run its requests.
  std::atomic<bool> displaced_{false};
};

}  // namespace quaverlin::web_remote
