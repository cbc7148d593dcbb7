#include "secure_websocket/secure_websocket.hpp"

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "boost_net/net_headers.hpp"
#include "net_proxy/upstream_proxy.hpp"
#include "platform/authority.hpp"
#include "platform/host_lookup.hpp"

namespace quaverlin::secure_websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;

namespace {

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One client context per root-certificate setting: loading the roots is the
// costly part of a connection.
std::shared_ptr<ssl::context> client_context() {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  const std::string key = std::string(file ? file : "") + '\n' + (dir ? dir : "");
  std::lock_guard lock(mutex);
  auto& context = contexts[key];
  if (!context) {
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
  }
  return context;
}

}  // namespace

struct SecureWebSocket::Impl : std::enable_shared_from_this<Impl> {
  Impl(net::io_context& io, std::shared_ptr<ssl::context> tls)
      : tls_context(std::move(tls)), strand(net::make_strand(io)), ws(strand, *tls_context), write_timer(strand) {}

  std::shared_ptr<ssl::context> tls_context;
  net::strand<net::io_context::executor_type> strand;
  Stream ws;
  beast::flat_buffer buffer;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<WebSocketInput> inputs;
  bool reading = false;
  bool finished = false;  // the end or an error was queued: no more reads
  std::function<void()> wake;

  // Writes, one at a time on the strand.
  struct Pending {
    WsMessage message;
    bool ping = false;
    std::promise<std::expected<void, std::string>> done;
  };
  std::deque<std::shared_ptr<Pending>> writes;
  bool writing = false;
  bool dropped = false;
  // How long one write may take (nothing: as long as the peer makes it).
  // The socket's own expiry does not fit: a read is pending nearly always,
  // and a read started while a write's expiry is set keeps it, ending a
  // quiet connection at that deadline; the websocket's timeouts are about
  // reading only.
  std::optional<std::chrono::milliseconds> write_limit;
  net::steady_timer write_timer;

  void push_input(WebSocketInput input) {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      if (dropped) return;
      if (input.kind == WebSocketInput::Kind::closed || input.kind == WebSocketInput::Kind::ended ||
          input.kind == WebSocketInput::Kind::error) {
        finished = true;
      }
      inputs.push_back(std::move(input));
      arrived.notify_all();
      w = wake;
    }
    if (w) w();
  }

  // On the strand.
  void read_more() {
    {
      std::lock_guard lock(mutex);
      if (reading || finished || dropped || !inputs.empty()) return;
      reading = true;
    }
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      {
        std::lock_guard lock(self->mutex);
        self->reading = false;
      }
      if (ec) {
        if (ec == websocket::error::closed) {
          self->push_input({WebSocketInput::Kind::closed, std::to_string(self->ws.reason().code)});
        } else if (ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
                   ec == net::error::operation_aborted) {
          self->push_input({WebSocketInput::Kind::ended, {}});
        } else {
          self->push_input({WebSocketInput::Kind::error, ec.message()});
        }
        return;
      }
      auto data = beast::buffers_to_string(self->buffer.data());
      self->buffer.consume(self->buffer.size());
      self->push_input({self->ws.got_binary() ? WebSocketInput::Kind::binary : WebSocketInput::Kind::text, std::move(data)});
    });
  }

  void write_next() {
    if (writing || writes.empty()) return;
    auto pending = writes.front();
    bool gone = false;
    {
      std::lock_guard lock(mutex);
      gone = dropped;
    }
    if (gone) {
      writes.pop_front();
      pending->done.set_value(std::unexpected(std::string("connection closed")));
      return write_next();
    }
    writing = true;
    if (write_limit) {
      write_timer.expires_after(*write_limit);
      write_timer.async_wait([weak = weak_from_this(), pending](beast::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->writes.empty() || self->writes.front() != pending) return;
        self->time_out_write();
      });
    }
    auto done = [self = shared_from_this(), pending](beast::error_code ec, std::size_t = 0) {
      self->write_timer.cancel();
      self->writing = false;
      self->writes.pop_front();
      if (ec) pending->done.set_value(std::unexpected(ec.message()));
      else pending->done.set_value({});
      self->write_next();
    };
    if (pending->ping) {
      ws.async_ping({}, [done](beast::error_code ec) mutable { done(ec); });
    } else {
      ws.binary(pending->message.binary);
      ws.async_write(net::buffer(pending->message.data), done);
    }
  }

  // On the strand: the peer has not taken a write whole within the limit.
  // The connection is over: its reader learns it as an error, the write and
  // every later one fail.
  void time_out_write() {
    push_input({WebSocketInput::Kind::error, "write timed out"});
    {
      std::lock_guard lock(mutex);
      dropped = true;
      wake = nullptr;
    }
    close_socket();
  }

  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  std::expected<void, std::string> submit(std::shared_ptr<Pending> pending) {
    auto future = pending->done.get_future();
    {
      std::lock_guard lock(mutex);
      if (dropped) return std::unexpected(std::string("connection closed"));
    }
    net::post(strand, [self = shared_from_this(), pending] {
      self->writes.push_back(pending);
      self->write_next();
    });
    // A write the io threads never finish (they were stopped) fails once
    // the connection is dropped rather than hangs.
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      std::lock_guard lock(mutex);
      if (dropped) return std::unexpected(std::string("connection closed"));
    }
    return future.get();
  }

  std::optional<WebSocketInput> take_locked() {
    if (inputs.empty()) return std::nullopt;
    auto input = std::move(inputs.front());
    inputs.pop_front();
    return input;
  }
};

namespace {

using ImplPtr = std::shared_ptr<SecureWebSocket::Impl>;

// The handshake runs as one chain on the strand. What it needs lives as
// long as its handlers do: the opening thread may stop waiting before they end.
struct Opening {
  std::promise<std::expected<void, std::string>> opened;
  WebSocketAddress address;
  std::string host_header;
  std::optional<std::chrono::milliseconds> idle_limit;
  void fail(const beast::error_code& ec) { fail(ec.message()); }
  void fail(std::string error) { opened.set_value(std::unexpected(std::move(error))); }
};
using OpeningPtr = std::shared_ptr<Opening>;

// The environment's proxy for a connection to `host`, chosen as curl
// chooses one for https (this machine's own names and addresses are always
// reached directly).
std::optional<net_proxy::UpstreamProxy> proxy_for(const std::string& host) {
  return net_proxy::upstream_proxy_for("https", host);
}

// Over the connected socket: TLS with the host, then the websocket's own
// handshake.
void handshake(const OpeningPtr& opening, const ImplPtr& impl) {
  impl->ws.next_layer().async_handshake(ssl::stream_base::client, [opening, impl](beast::error_code ec) {
    if (ec) return opening->fail(ec);
    impl->ws.async_handshake(opening->host_header, opening->address.target, [opening, impl](beast::error_code ec2) {
      if (ec2) return opening->fail(ec2);
      auto& lowest = beast::get_lowest_layer(impl->ws);
      // From here on the websocket keeps the time, not the socket.
      lowest.expires_never();
      if (opening->idle_limit) {
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = SecureWebSocket::kOpenTimeout;
        timeout.idle_timeout = *opening->idle_limit;
        timeout.keep_alive_pings = true;
        impl->ws.set_option(timeout);
      }
      // Terminal frames are small and many: no waiting to fill packets.
      beast::error_code ignored;
      lowest.socket().set_option(net::ip::tcp::no_delay(true), ignored);
      opening->opened.set_value({});
    });
  });
}

void connect_directly(const OpeningPtr& opening, const ImplPtr& impl) {
  auto resolver = std::make_shared<net::ip::tcp::resolver>(impl->strand);
  resolver->async_resolve(opening->address.host, opening->address.port,
                          [opening, impl, resolver](beast::error_code ec, auto results) {
                            if (ec) return opening->fail(ec);
                            beast::get_lowest_layer(impl->ws).async_connect(
                                results, [opening, impl](beast::error_code ec2, auto) {
                                  if (ec2) return opening->fail(ec2);
                                  handshake(opening, impl);
                                });
                          });
}

// The proxy's tunnel to host:port, or why there is none; a proxy that has
// not opened it within the open's bound is given up on.
net::awaitable<net_proxy::UpstreamTunnel> open_tunnel(net_proxy::UpstreamProxy proxy, std::string host,
                                                      std::uint16_t port) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer timer(co_await net::this_coro::executor, SecureWebSocket::kOpenTimeout);
  auto outcome = co_await (net_proxy::open_upstream_tunnel(std::move(proxy), std::move(host), port) ||
                           timer.async_wait(net::as_tuple(net::use_awaitable)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return net_proxy::UpstreamTunnel{nullptr, "the proxy did not open the tunnel in time"};
}

// Through the environment's proxy: it is asked for a tunnel to the host by
// name, and TLS with the host runs inside that tunnel, checked as on a
// direct connection.
void connect_through(const OpeningPtr& opening, const ImplPtr& impl, net_proxy::UpstreamProxy proxy,
                     std::uint16_t port) {
  net::co_spawn(impl->strand, open_tunnel(std::move(proxy), opening->address.host, port),
                [opening, impl](std::exception_ptr thrown, net_proxy::UpstreamTunnel tunnel) {
                  if (thrown) return opening->fail(std::string("the proxy's tunnel could not be opened"));
                  if (!tunnel.socket) return opening->fail(std::move(tunnel.error));
                  bool gone = false;
                  {
                    std::lock_guard lock(impl->mutex);
                    gone = impl->dropped;
                  }
                  if (gone) {
                    // The open was given up on meanwhile.
                    beast::error_code ignored;
                    tunnel.socket->close(ignored);
                    return opening->fail(std::string("connection closed"));
                  }
                  beast::get_lowest_layer(impl->ws).socket() = std::move(*tunnel.socket);
                  handshake(opening, impl);
                });
}

}  // namespace

std::expected<WebSocketAddress, std::string> parse_wss_url(std::string_view url) {
  constexpr std::string_view scheme = "wss://";
  if (!url.starts_with(scheme)) return std::unexpected(std::string("address must start with wss://"));
  url.remove_prefix(scheme.size());
  WebSocketAddress out;
  const auto slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (!out.target.starts_with('/')) out.target.insert(0, "/");
  const auto parts = platform::parse_authority(authority);
  if (!parts) return std::unexpected("address " + parts.error());
  out.host = parts->host;
  if (parts->port) out.port = std::to_string(*parts->port);
  return out;
}

std::expected<std::shared_ptr<SecureWebSocket>, std::string> SecureWebSocket::open(
    net::io_context& io, std::string_view url, std::optional<std::chrono::milliseconds> write_limit,
    std::optional<std::chrono::milliseconds> idle_limit) {
  auto address = parse_wss_url(url);
  if (!address) return std::unexpected(address.error());
  auto impl = std::make_shared<Impl>(io, client_context());
  impl->write_limit = write_limit;
  impl->ws.read_message_max(kMessageLimit);
  // A server name is a name: an address literal is not sent as one.
  boost::system::error_code literal;
  (void)net::ip::make_address(address->host, literal);
  if (literal && !SSL_set_tlsext_host_name(impl->ws.next_layer().native_handle(), address->host.c_str())) {
    return std::unexpected(std::string("TLS: cannot set the server name"));
  }
  impl->ws.next_layer().set_verify_callback(ssl::host_name_verification(address->host));

  const auto proxy = proxy_for(address->host);
  const auto port = static_cast<std::uint16_t>(std::stoul(address->port));
  auto opening = std::make_shared<Opening>();
  opening->address = *address;
  opening->idle_limit = idle_limit;
  // The Host header as the address gave it: an IPv6 address in brackets,
  // a port other than the default after it.
  opening->host_header = address->host.find(':') == std::string::npos ? address->host : "[" + address->host + "]";
  if (address->port != "443") opening->host_header += ":" + address->port;
  auto result = opening->opened.get_future();
  net::post(impl->strand, [opening, impl, proxy, port] {
    beast::get_lowest_layer(impl->ws).expires_after(kOpenTimeout);
    if (proxy) {
      connect_through(opening, impl, *proxy, port);
    } else {
      connect_directly(opening, impl);
    }
  });
  // Only the io threads can answer: once they are stopped (the program is
  // ending) no handler runs again, and the open fails instead of waiting for
  // good. A name lookup has no timeout of its own, so the wait has a bound.
  std::expected<void, std::string> outcome;
  const auto give_up = std::chrono::steady_clock::now() + kOpenTimeout + std::chrono::seconds(5);
  for (;;) {
    if (result.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
      outcome = result.get();
      break;
    }
    if (io.stopped()) {
      outcome = std::unexpected(std::string("the connection could not open: the program's network threads have stopped"));
      break;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      outcome = std::unexpected(std::string("the connection did not open in time"));
      break;
    }
  }
  if (!outcome) {
    {
      std::lock_guard lock(impl->mutex);
      impl->dropped = true;
    }
    net::post(impl->strand, [impl] {
      beast::error_code ignored;
      beast::get_lowest_layer(impl->ws).socket().close(ignored);
    });
    return std::unexpected(outcome.error());
  }
  net::post(impl->strand, [impl] {
    // Control frames arrive while a read runs, on the strand; the weak
    // reference keeps the stream from owning itself.
    impl->ws.control_callback([weak = std::weak_ptr<Impl>(impl)](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self) return;
      if (kind == websocket::frame_type::ping) self->push_input({WebSocketInput::Kind::ping, {}});
      else if (kind == websocket::frame_type::pong) self->push_input({WebSocketInput::Kind::pong, {}});
    });
    impl->read_more();
  });
  return std::make_shared<SecureWebSocket>(std::move(impl));
}

SecureWebSocket::~SecureWebSocket() { drop(); }

std::expected<void, std::string> SecureWebSocket::send(const WsMessage& message) {
  auto pending = std::make_shared<Impl::Pending>();
  pending->message = message;
  return impl_->submit(std::move(pending));
}

std::expected<void, std::string> SecureWebSocket::ping() {
  auto pending = std::make_shared<Impl::Pending>();
  pending->ping = true;
  return impl_->submit(std::move(pending));
}

std::optional<WebSocketInput> SecureWebSocket::next(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::optional<WebSocketInput> input;
  {
    std::unique_lock lock(impl_->mutex);
    auto ready = [&] { return !impl_->inputs.empty(); };
    if (deadline) impl_->arrived.wait_until(lock, *deadline, ready);
    else impl_->arrived.wait(lock, ready);
    input = impl_->take_locked();
  }
  if (input) net::post(impl_->strand, [impl = impl_] { impl->read_more(); });
  return input;
}

std::optional<WebSocketInput> SecureWebSocket::next_message(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Kind = WebSocketInput::Kind;
  for (;;) {
    auto input = next(deadline);
    if (!input || (input->kind != Kind::ping && input->kind != Kind::pong)) return input;
  }
}

std::optional<WebSocketInput> SecureWebSocket::try_next() {
  std::optional<WebSocketInput> input;
  {
    std::lock_guard lock(impl_->mutex);
    input = impl_->take_locked();
  }
  if (input) net::post(impl_->strand, [impl = impl_] { impl->read_more(); });
  return input;
}

void SecureWebSocket::on_input(std::function<void()> wake) {
  bool waiting = false;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->wake = std::move(wake);
    waiting = !impl_->inputs.empty();
  }
  if (waiting && impl_->wake) impl_->wake();
}

void SecureWebSocket::finish(std::chrono::milliseconds wait) {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->dropped) return;
  }
  net::post(impl_->strand, [impl = impl_] {
    beast::error_code ignored;
    beast::get_lowest_layer(impl->ws).socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  });
  const auto until = std::chrono::steady_clock::now() + wait;
  while (auto input = next(until)) {
    if (input->kind == WebSocketInput::Kind::closed || input->kind == WebSocketInput::Kind::ended ||
        input->kind == WebSocketInput::Kind::error) {
      break;
    }
  }
  drop();
}

void SecureWebSocket::drop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->dropped) return;
    impl_->dropped = true;
    impl_->wake = nullptr;
    // The end is queued here, not on the io threads, so a waiting reader
    // wakes even when they no longer run.
    impl_->finished = true;
    impl_->inputs.push_back({WebSocketInput::Kind::ended, {}});
    impl_->arrived.notify_all();
  }
  net::post(impl_->strand, [impl = impl_] { impl->close_socket(); });
}

}  // namespace quaverlin::secure_websocket
