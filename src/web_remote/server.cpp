#include "web_remote/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <optional>
#include <type_traits>

#include "logging/logger.hpp"
#include "web_remote/http_service.hpp"
#include "web_remote/tls_identity.hpp"
#include "web_remote/websocket_session.hpp"

namespace quaverlin::web_remote {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = kHttpHeaderLimit;
constexpr std::uint64_t kBodyLimit = kHttpBodyLimit;
constexpr auto kIdleRequestTimeout = std::chrono::seconds(60);
// A request's header and body, and what a client sends ahead of the reply.
constexpr std::size_t kBufferLimit = 2 * (kHeaderLimit + kBodyLimit);

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::web_remote::server"); }

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  // `buffer` holds what was read from the connection before: the start of
  // the TLS handshake, or of the first request. `plain_refused`: a plain
  // connection from another machine, answered only with a pointer to https.
  HttpSession(Stream&& stream, beast::flat_buffer&& buffer, std::string address, std::unique_ptr<ConnectionSlot> slot,
              std::shared_ptr<ServerShared> shared, bool plain_refused = false)
      : stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        sign_in_deadline_(stream_.get_executor()),
        slowed_answer_(stream_.get_executor()),
        slot_(std::move(slot)),
        shared_(std::move(shared)),
        address_(std::move(address)),
        plain_refused_(plain_refused) {}

  void run() {
    slot_->on_evict([weak = this->weak_from_this(), executor = stream_.get_executor()] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->give_up_place();
      });
    });
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      // A connection that never signs in is closed at the deadline, however
      // busy it keeps itself with refused requests.
      self->sign_in_deadline_.expires_after(self->shared_->sign_in_deadline);
      self->sign_in_deadline_.async_wait([weak = self->weak_from_this()](beast::error_code ec) {
        auto session = weak.lock();
        if (!ec && session && !session->signed_in_) session->drop();
      });
      if constexpr (kTls) {
        beast::get_lowest_layer(self->stream_).expires_after(self->shared_->sign_in_deadline);
        // The handler takes the byte count as a pack: this Boost's check of
        // the buffered handshake's handler asks for the unbuffered signature.
        self->stream_.async_handshake(boost::asio::ssl::stream_base::server, self->buffer_.data(),
                                      [self](beast::error_code ec, auto... used) {
                                        if (ec) {
                                          log()->debug("Web remote TLS handshake failed: {}", ec.message());
                                          return;
                                        }
                                        (self->buffer_.consume(used), ...);
                                        self->read_request();
                                      });
      } else {
        self->read_request();
      }
    });
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }

  void drop() {
    // Handed over to the websocket session (which closes it from now on).
    if (!slot_) return;
    beast::error_code ignored;
    sign_in_deadline_.cancel();
    slowed_answer_.cancel();
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  // Made to give its place to a newer connection: before it signed in, or
  // signed in and idle between requests. A request that came in meanwhile is
  // still answered; the connection closes after it. One signed in whose
  // answer is held back is closed only when the server stops: it goes at once,
  // as it would have before it signed in.
  void give_up_place() {
    if (slot_ && signed_in_ && !between_requests_ && !holding_answer_) {
      leaving_ = true;
      return;
    }
    drop();
  }

  void read_request() {
    // Signed in and kept alive: at the total cap this connection may make
    // room for another client until its next request comes.
    if (signed_in_) {
      between_requests_ = true;
      slot_->between_requests();
    }
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    beast::get_lowest_layer(stream_).expires_after(kIdleRequestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_request(ec); });
  }

  void on_request(beast::error_code ec) {
    if (between_requests_) {
      between_requests_ = false;
      slot_->serving();
    }
    if (ec == http::error::end_of_stream) {
      socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    if (ec) {
      log()->debug("Web remote connection error: {}", ec.message());
      return;
    }
    HttpRequest request = parser_->release();
    if (plain_refused_) {
      // Nothing of the workspace crosses the network in clear.
      send(refusal(request, "This workspace is reached from other machines over https://"));
      return;
    }
    if (!host_allowed(request)) {
      log()->warn("Web remote request refused: unknown host name");
      send(refusal(request, "This server answers only to the names and addresses of its own machine"));
      return;
    }
    if (is_websocket_upgrade(request)) {
      if (!upgrade_origin_allowed(request, shared_->hosts)) {
        log()->warn("WebSocket upgrade refused: foreign origin");
        send(refusal(request, "WebSocket upgrade refused: the page's origin is not this server"));
        return;
      }
      beast::get_lowest_layer(stream_).expires_never();
      sign_in_deadline_.cancel();
      std::make_shared<WebSocketSession<Stream>>(std::move(stream_), std::move(slot_), shared_)->start(std::move(request));
      return;
    }
    // Limits come before the credentials: an address that failed too often
    // waits for each answer, the right password's included, so that guessing
    // is slow whatever the answer. The credentials are read and counted at
    // once all the same: the right ones sign the connection in while its
    // answer waits, so that the newer connections from that address (every
    // client of a tunnel) make room among themselves, never at the cost of
    // the user. No io thread waits meanwhile.
    const bool held = !signed_in_ && shared_->throttle.slowed(address_);
    HttpResponse response = answer(request);
    if (held) {
      holding_answer_ = true;
      slowed_answer_.expires_after(shared_->slowed_answer_delay);
      slowed_answer_.async_wait(
          [self = this->shared_from_this(), response = std::move(response)](beast::error_code ec) mutable {
            self->holding_answer_ = false;
            if (!ec) self->send(std::move(response));
          });
      return;
    }
    send(std::move(response));
  }

  HttpResponse answer(const HttpRequest& request) {
    HttpContext context{shared_->credentials, shared_->ws_token, *shared_->assets, shared_->throttle, address_};
    HttpResponse response = serve_web_remote_http(request, context);
    if (context.signed_in && !signed_in_) {
      signed_in_ = true;
      slot_->signed_in();
      sign_in_deadline_.cancel();
    }
    return response;
  }

  bool host_allowed(const HttpRequest& request) {
    auto host = request.find(http::field::host);
    return host != request.end() && shared_->hosts.allows(host->value());
  }

  static HttpResponse refusal(const HttpRequest& request, std::string body) {
    HttpResponse response{http::status::forbidden, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = std::move(body);
    response.keep_alive(false);
    response.prepare_payload();
    return response;
  }

  void send(HttpResponse response) {
    auto held = std::make_shared<HttpResponse>(std::move(response));
    http::async_write(stream_, *held, [self = this->shared_from_this(), held](beast::error_code ec, std::size_t) {
      if (ec) {
        log()->debug("Web remote connection error: {}", ec.message());
        return;
      }
      if (!held->keep_alive() || self->leaving_) {
        beast::error_code ignored;
        self->socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read_request();
    });
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  net::steady_timer sign_in_deadline_;
  net::steady_timer slowed_answer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<ConnectionSlot> slot_;
  std::shared_ptr<ServerShared> shared_;
  std::string address_;
  bool plain_refused_ = false;
  bool signed_in_ = false;
  bool between_requests_ = false;  // signed in, waiting for the next request
  bool leaving_ = false;           // gave its place away while answering
  bool holding_answer_ = false;    // its answer waits out the failed sign-in delay
};

// The first bytes of a connection tell TLS from plain HTTP. Plain HTTP is
// served to this machine only; when the server listens beyond loopback,
// other machines speak TLS.
class ConnectionStart : public std::enable_shared_from_this<ConnectionStart> {
 public:
  ConnectionStart(tcp::socket&& socket, std::string address, bool loopback_peer, std::unique_ptr<ConnectionSlot> slot,
                  std::shared_ptr<ServerShared> shared)
      : stream_(std::move(socket)),
        buffer_(kBufferLimit),
        address_(std::move(address)),
        loopback_peer_(loopback_peer),
        slot_(std::move(slot)),
        shared_(std::move(shared)) {
    beast::error_code ec;
    // Replies are small and answered at once: no waiting to fill a segment.
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  void run() {
    slot_->on_evict([executor = stream_.get_executor(), weak = weak_from_this()] {
      net::post(executor, [weak] {
        // Once handed over (the slot went with it), the session closes it.
        if (auto self = weak.lock(); self && self->slot_) self->stream_.close();
      });
    });
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->stream_.expires_after(std::min(self->shared_->first_byte_deadline, self->shared_->sign_in_deadline));
      beast::async_detect_ssl(self->stream_, self->buffer_,
                              [self](beast::error_code ec, bool tls) { self->on_detected(ec, tls); });
    });
  }

 private:
  void on_detected(beast::error_code ec, bool tls) {
    if (ec) return;
    slot_->heard_from();
    if (tls) {
      if (!shared_->tls) return;  // closes: this server speaks plain HTTP on loopback only
      using TlsStream = beast::ssl_stream<beast::tcp_stream>;
      beast::error_code local_ec;
      const auto local = stream_.socket().local_endpoint(local_ec);
      TlsStream tls_stream(std::move(stream_), *shared_->tls);
      // The certificate names the address the client dialled, one the machine
      // gained after the start included.
      if (!local_ec) set_dialled_address(tls_stream.native_handle(), local.address().to_string());
      std::make_shared<HttpSession<TlsStream>>(std::move(tls_stream), std::move(buffer_), std::move(address_),
                                               std::move(slot_), shared_)
          ->run();
      return;
    }
    const bool refused = shared_->tls != nullptr && !loopback_peer_;
    std::make_shared<HttpSession<beast::tcp_stream>>(std::move(stream_), std::move(buffer_), std::move(address_),
                                                     std::move(slot_), shared_, refused)
        ->run();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string address_;
  bool loopback_peer_;
  std::unique_ptr<ConnectionSlot> slot_;
  std::shared_ptr<ServerShared> shared_;
};

// Admits an accepted connection or closes it at once.
void serve_connection(tcp::socket socket, const std::shared_ptr<ServerShared>& shared) {
  // A client that spoke before it was accepted (a browser, when accepting
  // lags behind) is no silent one.
  auto slot = listener::admit_accepted(*shared->limits, socket);
  if (!slot) return;
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return;
  std::string address = peer.address().to_string();
  const bool loopback = peer.address().is_loopback() ||
                        (peer.address().is_v6() && peer.address().to_v6().is_v4_mapped() &&
                         net::ip::make_address_v4(net::ip::v4_mapped, peer.address().to_v6()).is_loopback());
  std::make_shared<ConnectionStart>(std::move(socket), std::move(address), loopback, std::move(slot), shared)->run();
}

}  // namespace

Result<std::shared_ptr<WebRemoteServer>> WebRemoteServer::start(app::AppState& state, WebRemoteOptions options) {
  if (options.credentials.username.empty() || options.credentials.password.empty()) {
    return fail(AppError::config("Web remote username and password must be set before starting"));
  }
  if (!options.commands) options.commands = state.command_table();
  if (!options.commands) return fail(AppError::internal("The web remote has no command table to serve"));
  if (!options.assets) options.assets = built_in_web_assets();
  const std::uint16_t port = options.port;
  const std::string bind_address = options.bind_address;
  auto shared = std::make_shared<ServerShared>(state, options, new_ws_token());
  auto bind_failure = [&](const beast::error_code& ec) {
    return fail(AppError::internal(
        fmt::format("Failed to bind web remote server to port {}: {}", port, ec.message())));
  };
  beast::error_code ec;
  const auto address = net::ip::make_address(bind_address, ec);
  if (ec) return bind_failure(ec);
  if (!address.is_loopback() && !shared->tls) {
    // Credentials and the page carrying the token never cross a network in clear.
    return fail(AppError::config("The web remote listens beyond this machine only over TLS"));
  }
  auto listener = listener::TcpListener::bind(
      state.runtime().io(), tcp::endpoint(address, port),
      {.logger_name = "quaverlin_lib::web_remote::server",
       .closing_line = "Web remote server shutting down",
       .error_prefix = "Web remote accept error: "},
      [shared](tcp::socket socket) { serve_connection(std::move(socket), shared); }, ec);
  if (!listener) return bind_failure(ec);

  auto server = std::shared_ptr<WebRemoteServer>(new WebRemoteServer());
  server->shared_ = std::move(shared);
  server->listener_ = listener;
  server->port_ = listener->port();
  log()->info("Web remote server started on port {}", server->port_);
  listener->start();
  return server;
}

WebRemoteServer::~WebRemoteServer() { stop(); }

void WebRemoteServer::stop() {
  if (stopped_.exchange(true)) return;
  listener_->close();
  // A keep-alive connection or an open websocket would go on under this
  // run's credentials and token after a save has replaced them.
  shared_->limits->evict_all();
}

}  // namespace quaverlin::web_remote
