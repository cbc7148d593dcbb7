#include "mcp/h2c_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.hpp"
#include "mcp/endpoint.hpp"

namespace quaverlin::mcp {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::mcp::server"); }

// Streams one connection may have open at once: more than an agent's client
// runs in parallel, few enough that one connection cannot hold the blocking
// pool.
constexpr std::uint32_t kMaxConcurrentStreams = 32;

class H2cConnection : public std::enable_shared_from_this<H2cConnection> {
 public:
  H2cConnection(beast::tcp_stream stream, beast::flat_buffer received, std::unique_ptr<listener::ConnectionSlot> slot,
                std::shared_ptr<ServerShared> shared)
      : stream_(std::move(stream)),
        grace_(stream_.get_executor()),
        deadline_(stream_.get_executor()),
        received_(std::move(received)),
        slot_(std::move(slot)),
        shared_(std::move(shared)),
        sign_in_by_(std::chrono::steady_clock::now() + shared_->sign_in_deadline) {}

  H2cConnection(const H2cConnection&) = delete;
  H2cConnection& operator=(const H2cConnection&) = delete;

  ~H2cConnection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void run() {
    // This connection keeps its own deadline, for reads and writes alike.
    stream_.expires_never();
    slot_->on_evict([weak = weak_from_this(), executor = stream_.get_executor()] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->give_up_place();
      });
    });
    if (!open_session()) {
      close();
      return;
    }
    // What came with the preface is the start of the client's frames.
    const auto data = received_.cdata();
    received_.consume(received_.size());
    if (!feed(static_cast<const std::uint8_t*>(data.data()), data.size())) return;
    read();
  }

 private:
  struct Stream {
    std::string method;
    std::string path;
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    std::optional<std::string> content_length;
    std::size_t head_bytes = 0;
    std::string body;
    mcp_auth::TokenHolder caller;
    bool taken = false;     // answered, or handed to the endpoint
    bool running = false;   // the endpoint is answering it
    std::string answer;
    std::size_t answer_sent = 0;
    AfterReply after_sent;
  };

  bool open_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2cConnection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2cConnection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2cConnection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2cConnection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2cConnection::on_stream_close);
    nghttp2_option* options = nullptr;
    if (nghttp2_option_new(&options) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    // The window of a stream grows only with what is read of it (see
    // on_data_chunk).
    nghttp2_option_set_no_auto_window_update(options, 1);
    const int made = nghttp2_session_server_new2(&session_, callbacks, this, options);
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) return false;
    const std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeadBytes},
    }};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0;
  }

  static H2cConnection& self_of(void* user_data) { return *static_cast<H2cConnection*>(user_data); }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = self_of(user_data);
    self.streams_.try_emplace(frame->hd.stream_id);
    if (self.signed_in_) self.slot_->serving();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    auto* stream = self_of(user_data).find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    // Counted as HTTP/2 counts a header list's size.
    stream->head_bytes += namelen + valuelen + 32;
    if (stream->head_bytes > kMaxHeadBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view key(reinterpret_cast<const char*>(name), namelen);
    std::string text(reinterpret_cast<const char*>(value), valuelen);
    if (key == ":method") {
      stream->method = std::move(text);
    } else if (key == ":path") {
      stream->path = std::move(text);
    } else if (key == "origin") {
      stream->origin = std::move(text);
    } else if (key == "authorization") {
      stream->authorization = std::move(text);
    } else if (key == "content-length") {
      stream->content_length = std::move(text);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& self = self_of(user_data);
    const auto id = frame->hd.stream_id;
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self.on_head(id);
      if (ends) self.on_request_end(id);
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && ends) {
      // The last of the body, or trailers after it.
      self.on_request_end(id);
    }
    return 0;
  }

  // The body of a stream being read lets its client send more; that of a
  // stream answered already does not, so that its client stops at its window
  // while the connection's other streams go on.
  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    auto& self = self_of(user_data);
    auto* stream = self.find(id);
    if (stream != nullptr && !stream->taken && stream->body.size() + len > kMaxBodyBytes) {
      self.refuse(id, body_read_failure("length limit exceeded"));
    }
    if (stream == nullptr || stream->taken) {
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    stream->body.append(reinterpret_cast<const char*>(data), len);
    nghttp2_session_consume(session, id, len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    auto& self = self_of(user_data);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    // A stream whose answer is still being made keeps its work: the answer
    // hands it over when it comes.
    if (!it->second.running) {
      for (auto& step : it->second.after_sent) self.after_written_.push_back(std::move(step));
      self.streams_.erase(it);
    } else {
      self.abandoned_.push_back(id);
    }
    if (self.busy_streams() == 0 && self.signed_in_) self.slot_->between_requests();
    self.arm_deadline();
    return 0;
  }

  bool abandoned(std::int32_t id) const { return std::find(abandoned_.begin(), abandoned_.end(), id) != abandoned_.end(); }

  // Streams the client still waits on: the connection is serving.
  std::size_t busy_streams() const {
    return static_cast<std::size_t>(
        std::count_if(streams_.begin(), streams_.end(), [this](const auto& entry) { return !abandoned(entry.first); }));
  }

  // Streams whose answer a tool is making: no deadline runs meanwhile.
  std::size_t running_streams() const {
    return static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), [this](const auto& entry) {
      return entry.second.running && !abandoned(entry.first);
    }));
  }

  void on_head(std::int32_t id) {
    auto* stream = find(id);
    if (stream == nullptr) return;
    const RequestHead head{stream->method, stream->path,
                           stream->origin ? std::optional<std::string_view>(*stream->origin) : std::nullopt,
                           stream->authorization ? std::optional<std::string_view>(*stream->authorization) : std::nullopt};
    auto caller = check_request_head(head, shared_->tokens);
    if (!caller) {
      refuse(id, std::move(caller.error()));
      return;
    }
    stream->caller = std::move(*caller);
    if (!signed_in_) {
      signed_in_ = true;
      slot_->signed_in();
      slot_->serving();
    }
    if (stream->content_length) {
      std::uint64_t length = 0;
      const auto& text = *stream->content_length;
      const auto parsed = std::from_chars(text.data(), text.data() + text.size(), length);
      if (parsed.ec == std::errc() && length > kMaxBodyBytes) refuse(id, body_read_failure("length limit exceeded"));
    }
  }

  void on_request_end(std::int32_t id) {
    auto* stream = find(id);
    if (stream == nullptr || stream->taken) return;
    stream->taken = true;
    stream->running = true;
    // Tools run git and the database: off the io threads.
    auto self = shared_from_this();
    shared_->state.runtime().spawn_detached(
        "mcp request", [self, id, body = std::move(stream->body), caller = stream->caller]() mutable {
          auto answer = answer_request_body(body, self->shared_->state, caller);
          net::post(self->stream_.get_executor(),
                    [self, id, answer = std::move(answer)]() mutable { self->answered(id, std::move(answer)); });
        });
    arm_deadline();
  }

  void answered(std::int32_t id, EndpointAnswer answer) {
    auto* stream = find(id);
    if (stream != nullptr) stream->running = false;
    auto gone = std::find(abandoned_.begin(), abandoned_.end(), id);
    if (closed_ || stream == nullptr || gone != abandoned_.end()) {
      // The client reset the stream or left: the work the call left still
      // runs, since the caller asked for it.
      if (gone != abandoned_.end()) abandoned_.erase(gone);
      streams_.erase(id);
      for (auto& step : answer.after_sent) after_written_.push_back(std::move(step));
      run_after_sent();
      if (!closed_) flush();
      return;
    }
    respond(id, std::move(answer));
  }

  void refuse(std::int32_t id, EndpointAnswer answer) {
    auto* stream = find(id);
    if (stream == nullptr) return;
    stream->taken = true;
    stream->body.clear();
    respond(id, std::move(answer));
  }

  void respond(std::int32_t id, EndpointAnswer answer) {
    auto* stream = find(id);
    if (stream == nullptr) return;
    stream->answer = std::move(answer.body);
    stream->after_sent = std::move(answer.after_sent);
    const std::string status = std::to_string(answer.status);
    const std::string length = std::to_string(stream->answer.size());
    std::vector<nghttp2_nv> fields;
    auto add = [&fields](std::string_view name, const std::string& value) {
      fields.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                  value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    if (answer.content_type) add("content-type", *answer.content_type);
    add("content-length", length);
    nghttp2_data_provider provider{};
    provider.read_callback = &H2cConnection::read_answer;
    // nghttp2 copies the fields before it returns.
    const int submitted = nghttp2_submit_response(session_, id, fields.data(), fields.size(),
                                                  stream->answer.empty() ? nullptr : &provider);
    if (submitted != 0) {
      log()->debug("MCP HTTP/2 answer not sent: {}", nghttp2_strerror(submitted));
      for (auto& step : stream->after_sent) after_written_.push_back(std::move(step));
      stream->after_sent.clear();
      run_after_sent();
    }
    flush();
  }

  static ssize_t read_answer(nghttp2_session*, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto* stream = self_of(user_data).find(id);
    if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const auto left = stream->answer.size() - stream->answer_sent;
    const auto count = std::min(left, length);
    std::memcpy(buffer, stream->answer.data() + stream->answer_sent, count);
    stream->answer_sent += count;
    if (stream->answer_sent == stream->answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }

  bool feed(const std::uint8_t* data, std::size_t size) {
    if (size > 0) {
      // Answers the callbacks submit are sent once nghttp2 has returned.
      receiving_ = true;
      const auto taken = nghttp2_session_mem_recv(session_, data, size);
      receiving_ = false;
      if (taken < 0) {
        log()->debug("MCP HTTP/2 connection error: {}", nghttp2_strerror(static_cast<int>(taken)));
        // nghttp2 has queued the GOAWAY that says why: send it, then end.
        flush();
        if (!writing_) close();
        return false;
      }
    }
    flush();
    return !closed_;
  }

  void read() {
    if (closed_) return;
    if (nghttp2_session_want_read(session_) == 0) {
      if (!writing_ && nghttp2_session_want_write(session_) == 0) close();
      return;
    }
    arm_deadline();
    stream_.async_read_some(received_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      // The client read what it was sent: it closed, or sent more.
      self->run_after_sent();
      if (ec) {
        if (ec != net::error::eof) log()->debug("MCP HTTP/2 connection error: {}", ec.message());
        self->close();
        return;
      }
      self->received_.commit(n);
      const auto data = self->received_.cdata();
      const bool open = self->feed(static_cast<const std::uint8_t*>(data.data()), data.size());
      self->received_.consume(self->received_.size());
      if (open) self->read();
    });
  }

  void flush() {
    if (closed_ || writing_ || receiving_) return;
    outgoing_.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        log()->debug("MCP HTTP/2 connection error: {}", nghttp2_strerror(static_cast<int>(n)));
        close();
        return;
      }
      if (n == 0) break;
      outgoing_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (outgoing_.empty()) {
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) close();
      return;
    }
    writing_ = true;
    arm_deadline();
    net::async_write(stream_, net::buffer(outgoing_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) {
        log()->debug("MCP HTTP/2 connection error: {}", ec.message());
        self->close();
        return;
      }
      self->hold_after_sent();
      self->arm_deadline();
      self->flush();
    });
  }

  // One deadline covers the socket's reads and writes: a client that has
  // not signed in has until its sign-in time, whatever it sends; a signed-in
  // one has the write time for each answer, no deadline while a tool runs,
  // and the idle time once nothing is in flight.
  void arm_deadline() {
    if (closed_) return;
    using Clock = std::chrono::steady_clock;
    Clock::time_point at;
    if (!signed_in_) {
      at = writing_ ? std::min(sign_in_by_, Clock::now() + kWriteTimeout) : sign_in_by_;
    } else if (writing_) {
      at = Clock::now() + kWriteTimeout;
      idle_armed_ = false;
    } else if (running_streams() > 0) {
      idle_armed_ = false;
      deadline_.cancel();
      return;
    } else if (idle_armed_) {
      return;
    } else {
      at = Clock::now() + kIdleRequestTimeout;
      idle_armed_ = true;
    }
    deadline_.expires_at(at);
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
  }

  // Work left for after an answer waits until the client has taken it in:
  // it sends more, closes, or a short grace passes.
  void hold_after_sent() {
    if (after_written_.empty()) return;
    for (auto& step : after_written_) waiting_after_.push_back(std::move(step));
    after_written_.clear();
    grace_.expires_after(kAfterReplyGrace);
    grace_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->run_after_sent();
    });
  }

  void run_after_sent() {
    if (closed_) {
      for (auto& step : after_written_) waiting_after_.push_back(std::move(step));
      after_written_.clear();
    }
    if (waiting_after_.empty()) return;
    grace_.cancel();
    shared_->state.runtime().spawn_detached("mcp after reply", [work = std::exchange(waiting_after_, {})] {
      for (const auto& step : work) step();
    });
  }

  // Asked to make room: a connection with no request in flight closes; one
  // answering says it takes no more streams and closes once they are done.
  void give_up_place() {
    if (closed_) return;
    if (!signed_in_ || busy_streams() == 0) {
      close();
      return;
    }
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    flush();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    deadline_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    for (auto& [id, stream] : streams_) {
      if (stream.running) continue;
      for (auto& step : stream.after_sent) after_written_.push_back(std::move(step));
      stream.after_sent.clear();
    }
    run_after_sent();
  }

  beast::tcp_stream stream_;
  net::steady_timer grace_;
  net::steady_timer deadline_;
  beast::flat_buffer received_;
  std::unique_ptr<listener::ConnectionSlot> slot_;
  std::shared_ptr<ServerShared> shared_;
  std::chrono::steady_clock::time_point sign_in_by_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::vector<std::int32_t> abandoned_;  // closed by the client while their answer was made
  AfterReply after_written_;  // of answers handed to the socket
  AfterReply waiting_after_;  // of answers written, until the client took them in
  std::string outgoing_;
  bool writing_ = false;
  bool signed_in_ = false;
  bool idle_armed_ = false;
  bool closed_ = false;
  bool receiving_ = false;  // inside nghttp2's reading of the client's bytes
};

}  // namespace

void serve_h2c(beast::tcp_stream stream, beast::flat_buffer received, std::unique_ptr<listener::ConnectionSlot> slot,
               std::shared_ptr<ServerShared> shared) {
  std::make_shared<H2cConnection>(std::move(stream), std::move(received), std::move(slot), std::move(shared))->run();
}

}  // namespace quaverlin::mcp
