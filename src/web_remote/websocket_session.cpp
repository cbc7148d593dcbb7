#include "web_remote/websocket_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <limits>
#include <stop_token>

#include "app/app_state.hpp"
#include "app/startup_gate.hpp"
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

std::atomic<std::uint64_t> next_websocket_client_id{1};

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::web_remote::websocket"); }

bool auth_frame_passes(std::string_view text, const std::string& expected_token) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return false;
  const json::Value* type = value->find("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "auth") return false;
  const json::Value* token = value->find("token");
  const std::string_view given = token != nullptr && token->is_string() ? std::string_view(token->as_string()) : "";
  return same_secret(given, expected_token);
}

// Whether the request waits for start-up before it runs.
bool held_until_ready(ServerShared& shared, const WsRequest& request) {
  return shared.startup_wait && !app::answers_before_ready(request.command) && !shared.state.startup_gate().app_ready();
}

std::string run_command(ServerShared& shared, const WsRequest& request, std::stop_token stop) {
  if (held_until_ready(shared, request) && !shared.state.startup_gate().wait_for_app_ready(*shared.startup_wait, stop)) {
    return write_ws_response(
        WsResponse::failure(request.id, AppError::internal(std::string(app::kStartupDidNotFinish)).display()));
  }
  auto answer = shared.commands->dispatch_web_remote(shared.state, request.command, request.params);
  return write_ws_response(answer ? WsResponse::success(request.id, std::move(*answer))
                                  : WsResponse::failure(request.id, std::move(answer.error())));
}

}  // namespace

std::string displacement_notice() {
  return R"({"event":"web_remote:disconnected","payload":{"reason":"Another client connected"}})";
}

std::string events_missed_notice(std::uint64_t missed) {
  return R"({"event":"web_remote:events_missed","payload":{"missed":)" + std::to_string(missed) + "}}";
}

std::optional<std::string> event_frame(std::string_view event, std::string_view payload_json) {
  if (!json::parse(payload_json)) return std::nullopt;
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
  if (!ws_.got_text() || !auth_frame_passes(text, shared_->ws_token)) {
    // The deadline still stands: a peer that never answers the close goes then.
    refuse();
    return;
  }
  auth_deadline_.cancel();
  ws_.text(true);
  ws_.async_write(net::buffer(kAuthOk), [self = this->shared_from_this()](beast::error_code, std::size_t) { self->admit(); });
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
  std::shared_ptr<RemoteClient> displaced;
  {
    std::lock_guard lock(shared_->active_client_mutex);
    displaced = shared_->active_client.lock();
    shared_->active_client = this->weak_from_this();
    shared_->active_client_id = id_;
  }
  if (displaced) displaced->displace();
  log()->info("WebSocket client {} connected (previous client displaced if any)", id_);
  start_forwarder();
  read_next();
}

template <class NextLayer>
void WebSocketSession<NextLayer>::start_forwarder() {
  auto receiver = shared_->state.events().bus().subscribe();
  shared_->state.runtime().spawn_detached_thread(
      "web remote event forwarder",
      [weak = this->weak_from_this(), receiver = std::move(receiver)](std::stop_token stop) mutable {
        std::uint64_t missed = 0;
        while (!stop.stop_requested()) {
          {
            // Ends with its connection, also when no event comes at all.
            auto self = weak.lock();
            if (!self || self->closed()) return;
            if (missed > 0 && self->offer_event(events_missed_notice(missed))) missed = 0;
          }
          auto received = receiver.recv_for(std::chrono::milliseconds(200));
          if (received.kind() == events::Received::Kind::closed) return;
          if (received.is_lagged()) {
            missed += received.missed();
            continue;
          }
          if (!received.is_event()) continue;
          auto frame = event_frame(received.event().event, received.event().payload);
          if (!frame) continue;
          auto self = weak.lock();
          if (!self || self->closed()) return;
          if (missed > 0 && !self->offer_event(events_missed_notice(missed))) {
            ++missed;
            continue;
          }
          missed = 0;
          if (!self->offer_event(std::move(*frame))) ++missed;
        }
      });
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
  if (ws_.got_text() && !displaced_) run_request(beast::buffers_to_string(buffer_.data()));
  buffer_.consume(buffer_.size());
  // A large frame (a pasted image) leaves no large buffer behind.
  if (buffer_.capacity() > kTokenFrameLimit * 16) buffer_.shrink_to_fit();
  read_next();
}

template <class NextLayer>
void WebSocketSession<NextLayer>::run_request(std::string text) {
  auto request = read_ws_request(text);
  if (!request) {
    push(Frame{write_ws_response(invalid_ws_request(request.error())), false, false});
    return;
  }
  ++requests_running_;
  const bool held = held_until_ready(*shared_, *request);
  auto body = [self = this->shared_from_this(), request = std::move(*request)](std::stop_token stop) mutable {
        std::string reply = run_command(*self->shared_, request, stop);
        net::post(self->ws_.get_executor(), [self, reply = std::move(reply)]() mutable {
          --self->requests_running_;
          if (self->ended_) return;
          self->push(Frame{std::move(reply), false, true});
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
bool WebSocketSession<NextLayer>::offer_event(std::string frame) {
  if (closed_.load()) return false;
  if (events_waiting_.fetch_add(1) >= kOutgoingFrameLimit) {
    events_waiting_.fetch_sub(1);
    return false;
  }
  net::post(ws_.get_executor(), [self = this->shared_from_this(), frame = std::move(frame)]() mutable {
    self->push(Frame{std::move(frame), true, false});
  });
  return true;
}

template <class NextLayer>
void WebSocketSession<NextLayer>::push(Frame frame) {
  if (closed_.load()) {
    if (frame.event) events_waiting_.fetch_sub(1);
    return;
  }
  out_.push_back(std::move(frame));
  if (!writing_) write_next();
}

template <class NextLayer>
void WebSocketSession<NextLayer>::write_next() {
  writing_ = true;
  ws_.text(true);
  ws_.async_write(net::buffer(out_.front().text),
                  [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
}

template <class NextLayer>
void WebSocketSession<NextLayer>::on_write(beast::error_code ec) {
  if (out_.front().event) events_waiting_.fetch_sub(1);
  out_.pop_front();
  if (ec) {
    // Nothing more can reach this client; what waits is dropped with it.
    closed_ = true;
    for (const auto& frame : out_) {
      if (frame.event) events_waiting_.fetch_sub(1);
    }
    out_.clear();
    writing_ = false;
    return;
  }
  if (out_.empty()) {
    writing_ = false;
    if (displaced_) close_after_notice();
  } else {
    write_next();
  }
  resume_reading_if_room();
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
  {
    std::lock_guard lock(shared_->active_client_mutex);
    if (shared_->active_client_id == id_) {
      shared_->active_client.reset();
      shared_->active_client_id = 0;
    }
  }
  log()->info("WebSocket client {} disconnected", id_);
}

template class WebSocketSession<beast::tcp_stream>;
template class WebSocketSession<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace quaverlin::web_remote
