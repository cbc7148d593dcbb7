#include "web_remote/websocket_session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <stop_token>
#include <utility>

#include "app/app_state.hpp"
#include "app/startup_gate.hpp"
#include "commands/after_answer.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "web_remote/ws_messages.hpp"

namespace quaverlin::web_remote {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kAuthOk = R"({"type":"auth","status":"ok"})";
constexpr std::string_view kAuthFailed = R"({"type":"auth","status":"failed"})";
constexpr std::string_view kAuthDisplaced = R"({"type":"auth","status":"displaced"})";
// The largest message sent as one frame, and the pieces of a larger one.
constexpr std::size_t kWholeFrameMost = 256 * 1024;
constexpr std::size_t kFragmentBytes = 64 * 1024;

std::atomic<std::uint64_t> next_websocket_client_id{1};

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::web_remote::websocket"); }

// Whether the request waits for start-up before it runs.
bool held_until_ready(ServerShared& shared, const WsRequest& request) {
  return shared.startup_wait && app::held_until_ready(shared.state.startup_gate(), request.command);
}

// `sent` holds the bytes of a binary frame after its header, if the request came as one.
// Nothing, and nothing run, once the client is displaced: a request may have
// waited for start-up or for a worker meanwhile.
std::optional<WsReply> run_command(ServerShared& shared, const WsRequest& request, std::stop_token stop,
                                   const std::atomic<bool>& displaced,
                                   std::optional<std::string_view> sent = std::nullopt) {
  if (shared.startup_wait) {
    if (auto held = app::hold_until_ready(shared.state.startup_gate(), request.command, *shared.startup_wait, stop);
        !held) {
      return WsReply{write_ws_response(WsResponse::failure(request.id, held.error().display())), std::nullopt};
    }
  }
  if (displaced.load()) return std::nullopt;
  auto answer = sent ? shared.commands->dispatch_web_remote_reply(shared.state, request.command, request.params, *sent)
                     : shared.commands->dispatch_web_remote_reply(shared.state, request.command, request.params);
  return ws_reply(request.id, std::move(answer));
}

std::string_view frame_text(const beast::flat_buffer& frame) {
  return {static_cast<const char*>(frame.data().data()), frame.size()};
}

}  // namespace

std::string displacement_notice() {
  return R"({"event":"web_remote:disconnected","payload":{"reason":"Another client connected"}})";
}

std::string events_missed_notice(std::uint64_t missed, const std::map<std::string, std::uint64_t>& kinds) {
  std::string out = R"({"event":"web_remote:events_missed","payload":{"missed":)" + std::to_string(missed);
  if (!kinds.empty()) {
    out += R"(,"kinds":{)";
    bool first = true;
    for (const auto& [kind, count] : kinds) {
      if (!std::exchange(first, false)) out += ',';
      json::write_quoted(out, kind);
      out += ':' + std::to_string(count);
    }
    out += '}';
  }
  return out + "}}";
}

std::string event_kind(std::string_view event) {
  for (std::string_view prefix : {"recording:event:", "pty:exit:", "pty:data:"}) {
    if (event.starts_with(prefix)) return std::string(prefix.substr(0, prefix.size() - 1));
  }
  return std::string(event);
}

std::string terminal_frame(std::string_view terminal_id, std::uint64_t run, std::uint64_t offset,
                           std::string_view bytes) {
  std::string header = R"({"event":)";
  json::write_quoted(header, "pty:data:" + std::string(terminal_id));
  header += R"(,"run":)" + std::to_string(run) + R"(,"offset":)" + std::to_string(offset) + "}";
  std::string frame = binary_frame_head(header, bytes.size());
  frame += bytes;
  return frame;
}

std::optional<WatchRequest> read_watch_request(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return read_watch_request(*value);
}

std::optional<WatchRequest> read_watch_request(const json::Value& value_read) {
  const json::Value* value = &value_read;
  if (!value->is_object()) return std::nullopt;
  const json::Value* type = value->find("type");
  const json::Value* names = value->find("events");
  if (type == nullptr || !type->is_string() || names == nullptr || !names->is_array()) return std::nullopt;
  if (type->as_string() != "watch" && type->as_string() != "unwatch") return std::nullopt;
  WatchRequest request{type->as_string() == "watch", {}};
  for (const auto& name : names->as_array()) {
    if (!name.is_string()) return std::nullopt;
    request.events.push_back(name.as_string());
  }
  return request;
}

std::optional<std::pair<std::string_view, std::string_view>> split_request_frame(std::string_view frame) {
  if (frame.size() < 4) return std::nullopt;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(frame[static_cast<std::size_t>(i)]);
  if (length > frame.size() - 4) return std::nullopt;
  return std::pair{frame.substr(4, length), frame.substr(4 + length)};
}

std::optional<std::string> event_frame(std::string_view event, std::string_view payload_json) {
  if (!json::parse(payload_json)) return std::nullopt;
  return event_frame_of_json(event, payload_json);
}

std::string event_frame_of_json(std::string_view event, std::string_view payload_json) {
  std::string out = R"({"event":)";
  json::write_quoted(out, event);
  out.append(R"(,"payload":)").append(payload_json).push_back('}');
  return out;
}

template <class NextLayer>
WebSocketSession<NextLayer>::WebSocketSession(NextLayer&& next, std::unique_ptr<ConnectionSlot> slot,
                                              std::shared_ptr<ServerShared> shared)
    : ws_(std::move(next)), auth_deadline_(ws_.get_executor()), slot_(std::move(slot)), shared_(std::move(shared)) {}

template <class NextLayer>
void WebSocketSession<NextLayer>::start(HttpRequest request) {
  slot_->on_evict([weak = this->weak_from_this(), executor = ws_.get_executor()] {
    net::post(executor, [weak] {
      if (auto self = weak.lock()) self->drop();
    });
  });
  net::dispatch(ws_.get_executor(), [self = this->shared_from_this(), request = std::move(request)]() mutable {
    self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The token frame's size is checked as it is read (read_token_frame):
    // the library's own check would first read and discard the whole
    // oversized message before letting go of the connection.
    self->ws_.read_message_max(std::numeric_limits<std::uint64_t>::max());
    self->ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      if (response.result() != boost::beast::http::status::bad_request) return;
      response.body() = "WebSocket upgrade failed: " + response.body();
      response.prepare_payload();
    }));
    self->ws_.async_accept(request, [self](beast::error_code ec) { self->on_accept(ec); });
  });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::on_accept(beast::error_code ec) {
  if (ec) {
    log()->warn("WebSocket handshake failed: {}", ec.message());
    return;
  }
  auth_deadline_.expires_after(shared_->token_deadline);
  auth_deadline_.async_wait([weak = this->weak_from_this()](beast::error_code timer_ec) {
    auto self = weak.lock();
    if (!timer_ec && self) self->drop();
  });
  read_token_frame();
}

template <class NextLayer>
void WebSocketSession<NextLayer>::read_token_frame() {
  ws_.async_read_some(buffer_, kTokenFrameLimit + 1 - buffer_.size(),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec || self->buffer_.size() > kTokenFrameLimit) {
                          // Closed, the deadline, or more than a token: nothing to answer.
                          self->drop();
                          return;
                        }
                        if (!self->ws_.is_message_done()) {
                          self->read_token_frame();
                          return;
                        }
                        self->on_auth_frame();
                      });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::on_auth_frame() {
  const std::string text = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();
  const auto request = ws_.got_text() ? read_auth_frame(text, shared_->ws_token) : std::nullopt;
  if (!request) {
    // The deadline still stands: a peer that never answers the close goes then.
    refuse();
    return;
  }
  page_ = request->page;
  if (request->resume) {
    // A page connecting again on its own takes the workspace back only from
    // itself (its old socket, not yet seen gone): another client that signed
    // in meanwhile is the one the user works in. Taking over is the user's
    // act: a page loaded, or "Take it back".
    std::lock_guard lock(shared_->active_client_mutex);
    if (shared_->active_client.lock() && (page_.empty() || page_ != shared_->active_client_page)) {
      turn_away_resumed();
      return;
    }
  }
  auth_deadline_.cancel();
  // Events sent from now on wait in the queue behind the acceptance, which
  // is written on its own.
  writing_ = true;
  listen_for_events();
  ws_.text(true);
  ws_.async_write(net::buffer(kAuthOk), [self = this->shared_from_this()](beast::error_code write_ec, std::size_t) {
    // A connection that could not even be told it is in takes nothing over.
    if (write_ec) {
      self->drop();
      return;
    }
    self->admit();
  });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::turn_away_resumed() {
  log()->info("WebSocket: a page connecting again while another client is active is told it was displaced");
  closed_ = true;
  ws_.text(true);
  ws_.async_write(net::buffer(kAuthDisplaced), [self = this->shared_from_this()](beast::error_code write_ec, std::size_t) {
    if (write_ec) {
      self->drop();
      return;
    }
    self->ws_.async_close(websocket::close_reason(websocket::close_code::normal, "Another client is active"),
                          [self](beast::error_code) { self->drop(); });
  });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::refuse() {
  log()->warn("WebSocket auth failed");
  closed_ = true;
  ws_.text(true);
  ws_.async_write(net::buffer(kAuthFailed), [self = this->shared_from_this()](beast::error_code write_ec, std::size_t) {
    if (write_ec) return;
    self->ws_.async_close(websocket::close_code::policy_error, [self](beast::error_code) { self->drop(); });
  });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::drop() {
  closed_ = true;
  release_terminals();
  auth_deadline_.cancel();
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

template <class NextLayer>
void WebSocketSession<NextLayer>::admit() {
  id_ = next_websocket_client_id.fetch_add(1);
  slot_->signed_in();
  ws_.read_message_max(kSignedInFrameLimit);
  // A large message goes out in pieces of this size (write_next), between
  // which Beast's own pings, pongs and close frames find their way.
  ws_.write_buffer_bytes(kFragmentBytes);
  // Beast answers a close with its own close frame and then waits for the
  // peer's end (over TLS, its close_notify), all before our next write can
  // start: held sends would keep that answer here and both sides would wait.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    peer_closing_ = true;
    if (holding_sends_) hold_sends(false);
  });
  std::shared_ptr<RemoteClient> displaced;
  {
    std::lock_guard lock(shared_->active_client_mutex);
    displaced = shared_->active_client.lock();
    shared_->active_client = this->weak_from_this();
    shared_->active_client_id = id_;
    shared_->active_client_page = page_;
  }
  if (displaced) displaced->displace();
  log()->info("WebSocket client {} connected (previous client displaced if any)", id_);
  writing_ = false;
  if (!out_.empty()) write_next();
  follow_terminals();
  read_next();
}

template <class NextLayer>
void WebSocketSession<NextLayer>::follow_terminals() {
  auto executor = ws_.get_executor();
  terminal_listening_ = shared_->state.events().terminal_output().listen(
      [weak = this->weak_from_this(), executor](const std::shared_ptr<events::TerminalStream>& stream) {
        // Attached at once, before the stream's next byte; the strand then takes it up.
        auto reader = stream->attach([weak] {
          if (auto self = weak.lock()) self->wake_terminals();
        });
        net::post(executor, [weak, reader = std::move(reader), source = stream->source()]() mutable {
          auto self = weak.lock();
          if (!self || self->closed()) return;
          self->follow(std::move(reader), std::move(source));
          self->pump_terminals();
        });
      });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::follow(std::shared_ptr<events::TerminalReader> reader,
                                         std::shared_ptr<events::TerminalOutputSource> source) {
  std::shared_ptr<TerminalWatch> watch;
  if (const int descriptor = source ? source->duplicate_output_descriptor() : -1; descriptor >= 0) {
    watch = std::make_shared<TerminalWatch>(std::move(source),
                                            net::posix::stream_descriptor(ws_.get_executor(), descriptor));
  }
  terminals_.push_back(Followed{std::move(reader), watch});
  if (watch) watch_terminal(watch);
}

template <class NextLayer>
void WebSocketSession<NextLayer>::watch_terminal(const std::shared_ptr<TerminalWatch>& watch) {
  if (!watch->descriptor.is_open() || closed_.load() || ended_) return;
  // Once when the following starts, and again after the reading was left to
  // the reader thread; from echo to echo it stays so.
  if (!std::exchange(watch->reads_first, true)) watch->source->watch(true);
  // A wait left from before the terminal was left to its reader thread
  // serves again.
  if (watch->waiting) return;
  watch->waiting = true;
  watch->descriptor.async_wait(net::posix::descriptor_base::wait_read,
                               [self = this->shared_from_this(), watch](beast::error_code ec) {
                                 watch->waiting = false;
                                 if (!ec) self->read_terminal(watch);
                               });
  // A wait sees only output that comes after it: what came before is looked
  // for now.
  pollfd ready{watch->descriptor.native_handle(), POLLIN, 0};
  if (::poll(&ready, 1, 0) > 0 && ready.revents != 0) {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), watch] { self->read_terminal(watch); });
  }
}

template <class NextLayer>
void WebSocketSession<NextLayer>::read_terminal(const std::shared_ptr<TerminalWatch>& watch) {
  if (closed_.load() || ended_ || !watch->descriptor.is_open()) return;
  using Read = events::TerminalOutputSource::Read;
  const Read read = watch->source->read_waiting();
  // The echo goes out now, not after the wake the stream posted.
  pump_terminals();
  if (read == Read::ended) return stop_watching(*watch);
  // Left to the reader thread: watched again once the client has it all.
  if (read == Read::left) {
    watch->reads_first = false;
    return;
  }
  watch_terminal(watch);
}

template <class NextLayer>
void WebSocketSession<NextLayer>::stop_watching(TerminalWatch& watch) {
  watch.reads_first = false;
  if (watch.descriptor.is_open()) watch.source->watch(false);
  beast::error_code ignored;
  // The descriptor would hold the terminal open.
  watch.descriptor.close(ignored);
}

template <class NextLayer>
void WebSocketSession<NextLayer>::wake_terminals() {
  // One pump waits on the strand at a time, however many bytes arrive.
  if (pump_posted_.exchange(true)) return;
  net::post(ws_.get_executor(), [self = this->shared_from_this()] {
    self->pump_posted_ = false;
    self->pump_terminals();
  });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::pump_terminals() {
  if (closed_.load() || ended_) return;
  bool took = true;
  while (took && terminal_bytes_waiting_ < kTerminalBytesWaiting) {
    took = false;
    for (auto it = terminals_.begin(); it != terminals_.end() && terminal_bytes_waiting_ < kTerminalBytesWaiting;) {
      const auto& reader = it->reader;
      auto read = reader->take(kTerminalFrameBytes);
      if (!read) {
        ++it;
        continue;
      }
      took = true;
      if (read->exit_payload) {
        if (auto frame = event_frame("pty:exit:" + reader->terminal_id(), *read->exit_payload)) {
          push(Frame{std::move(*frame), false, false});
        }
        if (it->watch) stop_watching(*it->watch);
        it = terminals_.erase(it);
        continue;
      }
      const std::size_t size = read->bytes.size();
      terminal_bytes_waiting_ += size;
      push(Frame{terminal_frame(reader->terminal_id(), reader->run(), read->offset, read->bytes), false, false, size});
      ++it;
    }
  }
  if (terminal_bytes_waiting_ >= kTerminalBytesWaiting) {
    // The client is behind. A terminal that has ended has nothing more to
    // read: its descriptor would hold the terminal open until the client
    // has caught up with the end, which the stream keeps for it.
    for (const auto& followed : terminals_) {
      if (followed.watch && followed.watch->descriptor.is_open() && followed.reader->output_ended()) {
        stop_watching(*followed.watch);
      }
    }
  }
  if (terminal_bytes_waiting_ > 0) return;
  // The client has all there was: a terminal left to its reader thread for a
  // burst is watched here again.
  for (const auto& followed : terminals_) {
    if (followed.watch && !followed.watch->reads_first) watch_terminal(followed.watch);
  }
}

template <class NextLayer>
void WebSocketSession<NextLayer>::release_terminals() {
  terminal_listening_.reset();
  for (const auto& followed : terminals_) {
    if (followed.watch) stop_watching(*followed.watch);
  }
  // Detached, the readers no longer hold any terminal back.
  terminals_.clear();
  events_listening_.reset();
  std::lock_guard lock(watches_mutex_);
  watches_.clear();
}

template <class NextLayer>
void WebSocketSession<NextLayer>::apply_watch(WatchRequest request) {
  std::lock_guard lock(watches_mutex_);
  for (auto& name : request.events) {
    if (!events::EventEmitter::is_watched_only(name)) continue;
    if (!request.watch) {
      watches_.erase(name);
    } else if (watches_.size() < kWatchLimit && !watches_.contains(name)) {
      auto handle = shared_->state.events().watch(name);
      watches_.emplace(std::move(name), std::move(handle));
    }
  }
}

template <class NextLayer>
bool WebSocketSession<NextLayer>::watching(std::string_view event) {
  std::lock_guard lock(watches_mutex_);
  return watches_.find(event) != watches_.end();
}

template <class NextLayer>
void WebSocketSession<NextLayer>::listen_for_events() {
  events_listening_ = shared_->state.events().bus().listen(
      [weak = this->weak_from_this()](const std::shared_ptr<const events::WebRemoteEvent>& entry) {
        if (auto self = weak.lock()) self->take_event(*entry);
      });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::take_event(const events::WebRemoteEvent& entry) {
  const std::string& name = entry.event;
  // The terminal's end comes from its output stream, after its last byte.
  if (name.starts_with("pty:exit:") || name.starts_with("pty:data:")) return;
  if (closed_.load()) return;
  if (events::EventEmitter::is_watched_only(name) && !watching(name)) return;
  // The bus hands listeners only payloads that are JSON.
  std::string frame = event_frame_of_json(name, entry.payload);
  // A command answered on the connection's own thread sends its events from
  // the strand: they reach the queue at once, ahead of its reply, but behind
  // whatever other threads handed over before.
  const auto executor = ws_.get_executor();
  const auto* strand = executor.template target<net::strand<net::io_context::executor_type>>();
  const bool on_strand = strand != nullptr && strand->running_in_this_thread();
  {
    std::lock_guard lock(intake_mutex_);
    if (std::string notice = take_missed_notice_locked(); !notice.empty()) intake_.push_back(std::move(notice));
    if (events_missed_ > 0 || events_waiting_ >= kOutgoingFrameLimit) {
      events_missed_ += 1;
      missed_kinds_[event_kind(name)] += 1;
    } else {
      ++events_waiting_;
      intake_.push_back(std::move(frame));
    }
    if (!on_strand) {
      post_drain_locked();
      return;
    }
  }
  drain_intake();
}

template <class NextLayer>
std::string WebSocketSession<NextLayer>::take_missed_notice_locked() {
  if (events_missed_ == 0 || events_waiting_ >= kOutgoingFrameLimit) return {};
  ++events_waiting_;
  std::string notice = events_missed_notice(events_missed_, missed_kinds_);
  events_missed_ = 0;
  missed_kinds_.clear();
  return notice;
}

template <class NextLayer>
void WebSocketSession<NextLayer>::post_drain_locked() {
  if (intake_.empty() || drain_posted_) return;
  drain_posted_ = true;
  net::post(ws_.get_executor(), [self = this->shared_from_this()] {
    {
      std::lock_guard lock(self->intake_mutex_);
      self->drain_posted_ = false;
    }
    self->drain_intake();
  });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::drain_intake() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(intake_mutex_);
    if (intake_.empty()) return;
    taken.swap(intake_);
  }
  // Pushed outside the lock: a push to a closed connection gives its frame
  // back through events_left, which takes the lock. Frames handed over
  // meanwhile land behind these and are drained after them.
  for (auto& text : taken) push(Frame{std::move(text), true, false});
}

template <class NextLayer>
void WebSocketSession<NextLayer>::events_left(std::size_t count) {
  if (count == 0) return;
  {
    std::lock_guard lock(intake_mutex_);
    events_waiting_ -= count;
    // As soon as there is room, the client learns what it missed, behind
    // every frame handed over before.
    if (closed_.load()) return;
    if (std::string notice = take_missed_notice_locked(); !notice.empty()) intake_.push_back(std::move(notice));
  }
  drain_intake();
}

template <class NextLayer>
void WebSocketSession<NextLayer>::read_next() {
  if (ended_) return;
  if (out_.size() + requests_running_ >= kOutgoingFrameLimit) {
    reading_paused_ = true;
    return;
  }
  ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::on_read(beast::error_code ec) {
  if (ec) {
    if (ec != websocket::error::closed) log()->debug("WebSocket read error: {}", ec.message());
    end();
    return;
  }
  // A displaced client's requests are not run: its socket is about to close.
  if (!displaced_) {
    if (ws_.got_text() && buffer_.size() <= kParsedOnReadLimit) {
      run_small_frame(frame_text(buffer_));
    } else if (ws_.got_binary() && buffer_.size() <= kParsedOnReadLimit && ran_small_binary_frame(frame_text(buffer_))) {
      // A keystroke sent with its bytes: answered on this thread.
    } else {
      // Read where it lies, on a worker: the frame's buffer goes with it.
      auto frame = std::make_shared<beast::flat_buffer>(std::move(buffer_));
      buffer_ = beast::flat_buffer();
      run_large_frame(std::move(frame), ws_.got_binary());
    }
  }
  buffer_.consume(buffer_.size());
  // A large frame (a pasted image) leaves no large buffer behind.
  if (buffer_.capacity() > kTokenFrameLimit * 16) buffer_.shrink_to_fit();
  read_next();
}

template <class NextLayer>
void WebSocketSession<NextLayer>::run_small_frame(std::string_view text) {
  auto value = json::parse(text);
  if (value) {
    if (auto watch = read_watch_request(*value)) {
      apply_watch(std::move(*watch));
      return;
    }
  }
  auto request = value ? records::from_value<WsRequest>(*value) : read_ws_request(text);
  // A refusal is worded from the text, with the place of the fault in it.
  if (!request && value) request = read_ws_request(text);
  if (!request) {
    push(Frame{write_ws_response(invalid_ws_request(request.error())), false, false});
    return;
  }
  const bool held = held_until_ready(*shared_, *request);
  // A keystroke answers on this thread: a hand-over to a worker and back
  // would cost more than the write itself. Only when nothing else of this
  // client runs, so that it never overtakes an earlier request.
  if (!held && requests_running_ == 0 && shared_->commands->answers_at_once(request->command, request->params)) {
    if (auto reply = run_command(*shared_, *request, {}, displaced_)) push(reply_frame(std::move(*reply)));
    return;
  }
  run_request(std::move(*request), nullptr);
}

// A small binary frame whose request answers at once (a keystroke with its
// bytes) runs here, as a small text one does; false leaves the frame to a
// worker, which reads it whole.
template <class NextLayer>
bool WebSocketSession<NextLayer>::ran_small_binary_frame(std::string_view whole) {
  if (requests_running_ != 0) return false;
  auto split = split_request_frame(whole);
  if (!split) return false;
  auto value = json::parse(split->first);
  if (!value) return false;
  auto request = records::from_value<WsRequest>(*value);
  if (!request || held_until_ready(*shared_, *request) ||
      !shared_->commands->answers_at_once(request->command, request->params, split->second.size())) {
    return false;
  }
  if (auto reply = run_command(*shared_, *request, {}, displaced_, split->second)) {
    push(reply_frame(std::move(*reply)));
  }
  return true;
}

template <class NextLayer>
void WebSocketSession<NextLayer>::run_large_frame(std::shared_ptr<beast::flat_buffer> frame, bool binary) {
  ++requests_running_;
  shared_->state.runtime().spawn_detached("web remote request", [self = this->shared_from_this(), frame,
                                                                  binary](std::stop_token stop) mutable {
    const commands::AfterAnswer after_reply;
    // `is_reply` is false for the answer to a frame that was no request.
    auto answer_on_strand = [&self](std::optional<WsReply> reply, bool is_reply) {
      net::post(self->ws_.get_executor(), [self, reply = std::move(reply), is_reply]() mutable {
        --self->requests_running_;
        if (self->ended_) return;
        if (reply) {
          Frame frame = reply_frame(std::move(*reply));
          frame.reply = is_reply;
          self->push(std::move(frame));
        }
        self->resume_reading_if_room();
      });
    };
    const std::string_view whole = frame_text(*frame);
    std::optional<std::string_view> sent;
    std::string_view header = whole;
    if (binary) {
      // A binary frame that carries no request is let go of, as before
      // clients sent files.
      auto split = split_request_frame(whole);
      if (!split) return answer_on_strand(std::nullopt, false);
      header = split->first;
      sent = split->second;
    }
    auto value = json::parse(header);
    if (binary && !value) return answer_on_strand(std::nullopt, false);
    if (value && !binary) {
      if (auto watch = read_watch_request(*value)) {
        self->apply_watch(std::move(*watch));
        return answer_on_strand(std::nullopt, false);
      }
    }
    auto request = value ? records::from_value<WsRequest>(*value) : read_ws_request(header);
    if (!request && value) request = read_ws_request(header);
    if (!request) return answer_on_strand(WsReply{write_ws_response(invalid_ws_request(request.error())), {}}, false);
    if (held_until_ready(*self->shared_, *request)) {
      // Waits on a thread of its own, as any request held until start-up.
      net::post(self->ws_.get_executor(), [self, frame, request = std::move(*request), sent]() mutable {
        --self->requests_running_;
        self->run_request(std::move(request), sent ? std::make_shared<SentFrame>(frame, *sent) : nullptr);
      });
      return;
    }
    answer_on_strand(run_command(*self->shared_, *request, stop, self->displaced_, sent), true);
  });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::run_request(WsRequest request, std::shared_ptr<SentFrame> sent) {
  const bool held = held_until_ready(*shared_, request);
  ++requests_running_;
  auto body = [self = this->shared_from_this(), request = std::move(request), sent](std::stop_token stop) mutable {
        // What the command leaves for after its answer runs here once the
        // reply is handed to the connection, while the connection writes it.
        const commands::AfterAnswer after_reply;
        auto reply = sent ? run_command(*self->shared_, request, stop, self->displaced_, sent->second)
                          : run_command(*self->shared_, request, stop, self->displaced_);
        net::post(self->ws_.get_executor(), [self, reply = std::move(reply)]() mutable {
          --self->requests_running_;
          if (self->ended_) return;
          if (reply) self->push(reply_frame(std::move(*reply)));
          self->resume_reading_if_room();
        });
      };
  // A request held until start-up is ready waits on a thread of its own, so
  // that the pool stays free for start-up and for the migration's commands;
  // the connection's cap on running requests bounds these threads.
  if (held) {
    shared_->state.runtime().spawn_detached_thread("web remote request (waiting for start-up)", std::move(body));
  } else {
    shared_->state.runtime().spawn_detached("web remote request", std::move(body));
  }
}

template <class NextLayer>
void WebSocketSession<NextLayer>::displace() {
  net::post(ws_.get_executor(), [self = this->shared_from_this()] {
    if (self->displaced_) return;
    self->push(Frame{displacement_notice(), false, false});
    self->displaced_ = true;
    // Nothing else is sent: no reply of a request still running, no event.
    self->closed_ = true;
    self->release_terminals();
    if (!self->writing_) self->close_after_notice();
  });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::close_after_notice() {
  if (closing_) return;
  closing_ = true;
  ws_.async_close(websocket::close_reason(websocket::close_code::normal, "Another client connected"),
                  [self = this->shared_from_this()](beast::error_code) { self->drop(); });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::queue_frame(std::string frame) {
  net::post(ws_.get_executor(), [self = this->shared_from_this(), frame = std::move(frame)]() mutable {
    self->push(Frame{std::move(frame), false, false});
  });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::push(Frame frame) {
  // Events handed over before a reply or a notice go out before it.
  // Terminal output keeps no order with events, and spares itself the lock.
  if (!frame.event && frame.terminal_bytes == 0) drain_intake();
  if (closed_.load()) {
    if (frame.event) events_left(1);
    return;
  }
  out_.push_back(std::move(frame));
  if (!writing_) write_next();
}

template <class NextLayer>
void WebSocketSession<NextLayer>::write_next() {
  writing_ = true;
  // More frames wait behind this one: they go out together with the last of
  // them. A single frame goes out at once, and so does anything once the
  // connection closes (the closing handshake must not be held).
  // A message up to kWholeFrameMost goes out as one frame, in one write: the
  // socket takes it at once rather than in pieces, and a read that fails the
  // connection sends its close frame only between our messages, where
  // on_write lets held sends go. A larger one (a whole diff) goes in pieces
  // so that a ping waits for a piece and not for all of it; its sends are
  // not held, as a close frame may then come between two pieces.
  const Frame& front = out_.front();
  const bool whole = front.text.size() + (front.bytes ? front.bytes->size() : 0) <= kWholeFrameMost;
  ws_.auto_fragment(!whole);
  const bool open = ws_.is_open() && !peer_closing_;
  if (!holding_sends_ && open && whole && out_.size() > 1) hold_sends(true);
  if (holding_sends_ && !(open && whole)) hold_sends(false);
  ws_.binary(front.terminal_bytes > 0 || front.bytes);
  // A reply's bytes go out from where the command left them, after the head.
  const std::array<net::const_buffer, 2> message{net::buffer(front.text),
                                                 front.bytes ? net::buffer(*front.bytes) : net::const_buffer()};
  ws_.async_write(message, [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  // The write has handed its bytes to the socket as far as it takes them:
  // the last frame of a burst leaves now rather than once its completion
  // comes back through the strand (a tail the socket did not take goes
  // out as it is written).
  if (holding_sends_ && out_.size() == 1) hold_sends(false);
}

template <class NextLayer>
void WebSocketSession<NextLayer>::on_write(beast::error_code ec) {
  const bool event = out_.front().event;
  terminal_bytes_waiting_ -= out_.front().terminal_bytes;
  out_.pop_front();
  if (ec) {
    // Nothing more can reach this client; what waits is dropped with it.
    closed_ = true;
    release_terminals();
    events_left(static_cast<std::size_t>(event) +
                static_cast<std::size_t>(std::ranges::count_if(out_, [](const Frame& frame) { return frame.event; })));
    out_.clear();
    writing_ = false;
    if (holding_sends_) hold_sends(false);
    return;
  }
  if (event) events_left(1);
  if (out_.empty()) {
    writing_ = false;
    if (holding_sends_) hold_sends(false);
    if (displaced_) close_after_notice();
  } else if (holding_sends_ || out_.size() > 1) {
    // The next write would hold the sends. A read that fails the connection
    // (a frame too large, text that is not UTF-8) may just have been handed
    // the write lock, and resumes through the strand to send its close frame
    // and wait for the peer's end; the next frame, posted behind it, then
    // sees the connection closing and lets that close frame go.
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (!self->out_.empty()) self->write_next();
    });
  } else {
    write_next();
  }
  pump_terminals();
  resume_reading_if_room();
}

template <class NextLayer>
void WebSocketSession<NextLayer>::hold_sends(bool hold) {
  holding_sends_ = hold;
  // Linux's TCP_CORK: while set, the socket holds its sends back; cleared,
  // it sends what waits, in as few segments as it fills, waking the client
  // once rather than once for each frame. Should the socket refuse, each
  // frame simply goes out on its own.
  const int value = hold ? 1 : 0;
  ::setsockopt(beast::get_lowest_layer(ws_).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

template <class NextLayer>
void WebSocketSession<NextLayer>::resume_reading_if_room() {
  if (!reading_paused_ || ended_) return;
  if (out_.size() + requests_running_ >= kOutgoingFrameLimit) return;
  reading_paused_ = false;
  read_next();
}

template <class NextLayer>
void WebSocketSession<NextLayer>::end() {
  if (ended_) return;
  ended_ = true;
  closed_ = true;
  release_terminals();
  {
    std::lock_guard lock(shared_->active_client_mutex);
    if (shared_->active_client_id == id_) {
      shared_->active_client.reset();
      shared_->active_client_id = 0;
      shared_->active_client_page.clear();
    }
  }
  log()->info("WebSocket client {} disconnected", id_);
}

template class WebSocketSession<beast::tcp_stream>;
template class WebSocketSession<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace quaverlin::web_remote
