#include "mcp/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <array>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <optional>
#include <utility>

#include "listener/tcp_listener.hpp"
#include "logging/logger.hpp"
#include "mcp/endpoint.hpp"
#include "mcp/h2c_connection.hpp"
#include "mcp/server_status.hpp"
#include "port_guard/port_guard.hpp"

namespace quaverlin::mcp {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = kMaxHeadBytes;

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::mcp::server"); }

std::optional<std::string_view> header(const http::request_parser<http::string_body>& parser, http::field field) {
  const auto& fields = parser.get();
  auto it = fields.find(field);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

using Shared = ServerShared;

class McpConnection : public std::enable_shared_from_this<McpConnection> {
 public:
  McpConnection(tcp::socket&& socket, std::unique_ptr<listener::ConnectionSlot> slot, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), grace_(stream_.get_executor()), slot_(std::move(slot)), shared_(std::move(shared)) {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void run() {
    // Made to give its place to a newer connection: before it signed in, or
    // signed in and idle between requests.
    slot_->on_evict([weak = weak_from_this(), executor = stream_.get_executor()] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->give_up_place();
      });
    });
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->sniff(); });
  }

 private:
  // The first bytes tell the protocol: a client that opens with the HTTP/2
  // preface is served over cleartext HTTP/2, any other over HTTP/1.1. Part
  // of the preface is followed by the rest within the same deadline.
  void sniff() {
    if (buffer_.size() == 0) stream_.expires_after(shared_->sign_in_deadline);
    stream_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) {
        if (ec != net::error::eof) log()->debug("MCP connection error: {}", ec.message());
        return;
      }
      if (self->buffer_.size() == 0) self->slot_->heard_from();
      self->buffer_.commit(n);
      const auto data = self->buffer_.cdata();
      const std::string_view seen(static_cast<const char*>(data.data()), data.size());
      const auto compared = std::min(seen.size(), kHttp2Preface.size());
      if (seen.substr(0, compared) != kHttp2Preface.substr(0, compared)) {
        self->read_head();
      } else if (seen.size() < kHttp2Preface.size()) {
        self->sniff();
      } else {
        serve_h2c(std::move(self->stream_), std::move(self->buffer_), std::move(self->slot_), self->shared_);
      }
    });
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The length is judged after the head's guards, so that a refused
    // request is refused for what it is rather than for its size.
    parser_->body_limit(boost::none);
    if (signed_in_) {
      stream_.expires_after(kIdleRequestTimeout);
      between_requests_ = true;
      slot_->between_requests();
    } else {
      stream_.expires_after(shared_->sign_in_deadline);
    }
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  void on_head(beast::error_code ec) {
    if (between_requests_) {
      between_requests_ = false;
      slot_->serving();
    }
    // The client read the last answer: it closed, or sent its next request.
    run_after_sent();
    if (ec == http::error::end_of_stream) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    if (ec) {
      log()->debug("MCP connection error: {}", ec.message());
      return;
    }
    const auto& request = parser_->get();
    const RequestHead head{std::string_view(request.method_string().data(), request.method_string().size()),
                           std::string_view(request.target().data(), request.target().size()),
                           header(*parser_, http::field::origin), header(*parser_, http::field::authorization)};
    auto caller = check_request_head(head, shared_->tokens);
    if (!caller) {
      // The body is left unread: answer and close.
      send(std::move(caller.error()), false);
      return;
    }
    caller_ = std::move(*caller);
    if (!signed_in_) {
      signed_in_ = true;
      slot_->signed_in();
    }
    if (auto length = parser_->content_length(); length && *length > kMaxBodyBytes) {
      send(body_read_failure("length limit exceeded"), false);
      return;
    }
    parser_->body_limit(kMaxBodyBytes);  // chunked bodies
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      send(body_read_failure("length limit exceeded"), false);
      return;
    }
    if (ec) {
      send(body_read_failure(ec.message()), false);
      return;
    }
    keep_alive_ = parser_->get().keep_alive();
    auto body = std::move(parser_->get().body());
    // No deadline while the tool runs: it has its own limits, and the
    // request's read deadline must not end the connection under it.
    stream_.expires_never();
    // Tools run git and the database: off the io threads.
    auto self = shared_from_this();
    shared_->state.runtime().spawn_detached("mcp request", [self, body = std::move(body)]() mutable {
      auto answer = answer_request_body(body, self->shared_->state, self->caller_);
      net::post(self->stream_.get_executor(),
                [self, answer = std::move(answer)]() mutable { self->send(std::move(answer), self->keep_alive_); });
    });
  }

  void send(EndpointAnswer answer, bool keep_alive) {
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), parser_ ? parser_->get().version() : 11);
    if (answer.content_type) response->set(http::field::content_type, *answer.content_type);
    response->body() = std::move(answer.body);
    response->keep_alive(keep_alive && !leaving_);
    response->prepare_payload();
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *response, [self = shared_from_this(), response,
                                           after_sent = std::move(answer.after_sent)](beast::error_code ec,
                                                                                      std::size_t) mutable {
      self->hold_after_sent(std::move(after_sent));
      if (ec) {
        log()->debug("MCP connection error: {}", ec.message());
        return;
      }
      if (!response->keep_alive()) {
        self->linger();
        return;
      }
      self->read_head();
    });
  }

  // A request that came in while its place was being given away is still
  // answered; the connection closes after it.
  void give_up_place() {
    if (signed_in_ && !between_requests_) {
      leaving_ = true;
      return;
    }
    stream_.close();
  }

  // Work left for after an answer (a restore that stops the caller's own
  // agent) waits until the client has taken the answer in: it closes the
  // connection or sends its next request. A client that keeps the connection
  // open and quiet gets a short grace. The work runs whether or not the
  // answer arrived: the caller asked for it.
  void hold_after_sent(AfterReply work) {
    if (work.empty()) return;
    run_after_sent();
    after_sent_ = std::move(work);
    grace_.expires_after(kAfterReplyGrace);
    grace_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->run_after_sent();
    });
  }

  void run_after_sent() {
    if (after_sent_.empty()) return;
    grace_.cancel();
    shared_->state.runtime().spawn_detached("mcp after reply", [work = std::exchange(after_sent_, {})] {
      for (const auto& step : work) step();
    });
  }

  // Closing while the client still sends (a refused request's unread body)
  // would reset the connection and lose the answer just written: end our
  // side, then read and drop what still comes, for a few seconds at most.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(5));
    drain();
  }

  void drain() {
    auto scratch = std::make_shared<std::array<char, 16 * 1024>>();
    stream_.async_read_some(net::buffer(*scratch), [self = shared_from_this(), scratch](beast::error_code ec, std::size_t) {
      if (!ec) {
        self->drain();
        return;
      }
      self->run_after_sent();
    });
  }

  beast::tcp_stream stream_;
  net::steady_timer grace_;
  std::unique_ptr<listener::ConnectionSlot> slot_;
  bool signed_in_ = false;  // a request carried a session's token
  bool between_requests_ = false;  // signed in, waiting for the next request head
  bool leaving_ = false;           // gave its place away while serving a request
  AfterReply after_sent_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Shared> shared_;
  mcp_auth::TokenHolder caller_;
  bool keep_alive_ = true;
};

// Limits come before the token: a local process that opens connections and
// never signs in takes the places of its own oldest, never the agents'.
void admit_connection(tcp::socket socket, const std::shared_ptr<Shared>& shared) {
  auto slot = listener::admit_accepted(*shared->limits, socket);
  if (!slot) return;
  std::make_shared<McpConnection>(std::move(socket), std::move(slot), shared)->run();
}

}  // namespace

Result<std::shared_ptr<McpServer>> McpServer::start(app::AppState& state, McpServerOptions options) {
  auto& tokens = options.tokens != nullptr ? *options.tokens : mcp_auth::session_tokens();
  auto shared = std::make_shared<Shared>(
      Shared{state, tokens, std::make_shared<listener::ConnectionLimits>(options.caps), options.sign_in_deadline});
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), options.port);
  beast::error_code ec;
  auto listener = listener::TcpListener::bind(
      state.runtime().io(), endpoint,
      {.logger_name = "quaverlin_lib::mcp::server",
       .closing_line = "MCP HTTP server shutting down",
       .error_prefix = "MCP accept error: "},
      [shared](tcp::socket socket) { admit_connection(std::move(socket), shared); }, ec);
  if (!listener) {
    return fail(AppError::internal(fmt::format("Failed to bind MCP server to port {}: {}", options.port, ec.message())));
  }
  std::shared_ptr<McpServer> server(new McpServer());
  server->port_ = listener->port();
  server->listener_ = listener;
  listener->start();
  record_mcp_server_listening(server->port_, true);
  return server;
}

McpServer::~McpServer() { stop(); }

void McpServer::stop() {
  if (stopped_.exchange(true)) return;
  if (listener_) listener_->close();
  record_mcp_server_listening(port_, false);
}

Result<std::shared_ptr<McpServer>> bind_mcp_server(app::AppState& state, McpServerOptions options) {
  auto started = McpServer::start(state, options);
  if (!started && options.port != 0 && port_guard::reap_port_holder(options.port, port_guard::Protocol::tcp)) {
    started = McpServer::start(state, options);
  }
  if (started) {
    log()->info("MCP HTTP server started on port {}", (*started)->port());
    record_mcp_server_binding(options.port, (*started)->port(), std::nullopt);
    return started;
  }
  const std::string conflict =
      port_guard::describe_port_conflict("The Quaverlin MCP server", options.port, port_guard::Protocol::tcp);
  if (options.port != 0) {
    // Another program (or a second copy of this one) keeps the port: a free
    // one serves the agents as well, since their registrations name the
    // port the server really holds.
    auto fallback = options;
    fallback.port = 0;
    if (auto elsewhere = McpServer::start(state, fallback)) {
      const auto note = fmt::format("{} The MCP server listens on port {} instead.", conflict, (*elsewhere)->port());
      log()->warn("{}", note);
      record_mcp_server_binding(options.port, (*elsewhere)->port(), note);
      return elsewhere;
    }
  }
  log()->error("{} Agents will report the Quaverlin MCP tools as unavailable.", conflict);
  record_mcp_server_binding(options.port, std::nullopt, conflict + " Agents will report the Quaverlin MCP tools as unavailable.");
  return fail(AppError::internal(conflict));
}

std::shared_ptr<McpServer> start_mcp_server(app::AppState& state, McpServerOptions options) {
  std::shared_ptr<McpServer> server;
  state.mcp_server().with([&](std::shared_ptr<app::RunningServer>& slot) {
    if (slot) slot->stop();
    slot.reset();
    if (auto started = bind_mcp_server(state, options)) server = *started;
    slot = server;
  });
  return server;
}

void stop_mcp_server(app::AppState& state) {
  state.mcp_server().with([](std::shared_ptr<app::RunningServer>& slot) {
    if (slot) slot->stop();
    slot.reset();
  });
}

}  // namespace quaverlin::mcp
