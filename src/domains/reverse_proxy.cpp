#include "domains/reverse_proxy.hpp"

#include <atomic>
#include <expected>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "domains/cert_resolver.hpp"
#include "domains/certificates.hpp"
#include "domains/dns_routes.hpp"
#include "domains/io_close.hpp"
#include "logging/logger.hpp"
#include "platform/authority.hpp"
#include "text/utf8.hpp"

namespace quaverlin::domains {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using error::AppError;
using namespace asio::experimental::awaitable_operators;

struct ReverseProxy::Shared {
  ProxyRoutes routes;
  std::shared_ptr<ssl::context> server_tls;  // none: plain HTTP
  std::shared_ptr<ssl::context> upstream_tls = make_upstream_tls();
  std::shared_ptr<DynamicCertResolver> resolver;
  std::shared_ptr<listener::ConnectionLimits> limits = std::make_shared<listener::ConnectionLimits>(proxy_connection_caps);
  std::atomic<std::chrono::steady_clock::duration> answer_timeout{proxy_upstream_answer_timeout};
};

struct ReverseProxy::Listener {
  asio::io_context& io;
  std::weak_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  explicit Listener(asio::io_context& ctx) : io(ctx) {}
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto probe_timeout = std::chrono::seconds(3);
constexpr std::size_t header_limit = 64 * 1024;
constexpr std::size_t tunnel_buffer = 8192;
constexpr std::size_t relay_buffer = 16 * 1024;
// How long the rest of a refused body is read after the answer.
constexpr auto oversize_linger = std::chrono::seconds(10);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using UpstreamParser = http::response_parser<http::buffer_body>;

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::domain::proxy"); }

bool is_clean_end(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted;
}

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// "host:port" from an absolute-form target ("http://host:port/path"), else "".
std::string_view target_authority(std::string_view target) {
  auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The authority the browser named, read: the Host header, else that of an
// absolute-form target (where a user part may stand and is dropped). Naming
// none leaves the host empty, which no route has; a malformed one is an
// error in words that follow "the authority".
std::expected<platform::Authority, std::string> request_authority(const Request& req) {
  // "host:" is read as "host", as the address grammar allows.
  if (auto it = req.find(http::field::host); it != req.end() && visible_ascii(it->value())) {
    if (it->value().empty()) return platform::Authority{};
    return platform::parse_authority(it->value(), {.empty_port = true});
  }
  const std::string_view authority = target_authority(req.target());
  if (authority.empty()) return platform::Authority{};
  return platform::parse_authority(authority, {.user_info = true, .empty_port = true});
}

// The host the browser named; empty where it named none or a malformed one.
std::string request_host(const Request& req) {
  auto authority = request_authority(req);
  return authority ? std::move(authority->host) : std::string();
}

// The host as the browser addressed it, for "X-Forwarded-Host": with the
// port it named, unless that is the scheme's own, so that a server building
// an absolute address (a redirect, a sign-in callback) sends the browser
// back to the port it came in on.
std::string forwarded_host(const platform::Authority& authority, bool is_tls) {
  const std::uint16_t own = is_tls ? 443 : 80;
  return platform::format_authority(authority.host, authority.port == own ? std::nullopt : authority.port);
}

// Host names compare without case, as DNS names do: the namespace suffix
// too, so the name is lowered before it is cut.
std::string route_key(const std::string& host) {
  std::string key = text::lowercase_unicode(host);
  // A fully qualified name ("main.app.zorv.") is the same name.
  if (key.ends_with('.')) key.pop_back();
  if (key.ends_with(".zorv")) key.resize(key.size() - 5);
  return key;
}

std::string request_path(const Request& req) {
  std::string_view target = req.target();
  if (target.find("://") != std::string_view::npos) {
    auto rest = target.substr(target.find("://") + 3);
    auto slash = rest.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (target.empty() || (target.front() != '/' && target != "*")) {
    target = {};
  }
  if (target.empty()) return "/";
  if (target.front() == '?') return "/" + std::string(target);
  return std::string(target);
}

std::string authority_of(const ProxyRoute& route) {
  return platform::format_authority(route.target_host, route.target_port);
}

// The upstream as the log shows it: without the query, where sign-in codes
// and dev-server tokens travel, and the log is what users attach to reports.
std::string upstream_url(const ProxyRoute& route, UpstreamScheme scheme, std::string_view path) {
  return fmt::format("{}://{}{}", scheme == UpstreamScheme::https ? "https" : "http", authority_of(route),
                     path.substr(0, path.find_first_of("?#")));
}

bool is_upgrade_request(const Request& req) {
  for (const auto& field : req) {
    if (!beast::iequals(field.name_string(), "connection")) continue;
    std::string value(field.value());
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value.find("upgrade") != std::string::npos) return true;
  }
  return false;
}

// The forwarding headers the proxy sets itself: a client's own values are
// dropped, never passed on beside them, since servers read the first value
// as often as the last. "X-Forwarded-For" is a chain and only gains a link.
bool is_set_by_proxy(std::string_view name) {
  for (std::string_view own : {"host", "expect", "x-forwarded-proto", "x-forwarded-host", "x-forwarded-port",
                               "x-real-ip"}) {
    if (beast::iequals(name, own)) return true;
  }
  return false;
}

struct Forwarding {
  std::string host;  // as the browser addressed it (forwarded_host)
  std::string client_ip;
  std::uint16_t port = 0;  // the proxy's port the client connected to
  bool is_tls = false;
};

Request build_upstream_request(const Request& in, const ProxyRoute& route, const std::string& path,
                               const Forwarding& forwarding) {
  Request out;
  out.method(in.method());
  if (in.method() == http::verb::unknown) out.method_string(in.method_string());
  out.target(path);
  out.version(11);
  for (const auto& field : in) {
    // The body goes whole: the server has nothing to say before it (a
    // "100 Continue" it sends anyway is passed over when its answer is read).
    if (is_set_by_proxy(field.name_string())) continue;
    out.insert(field.name_string(), field.value());
  }
  out.set(http::field::host, authority_of(route));
  out.insert("X-Forwarded-For", forwarding.client_ip);
  out.insert("X-Forwarded-Proto", forwarding.is_tls ? "https" : "http");
  out.insert("X-Forwarded-Host", forwarding.host);
  out.insert("X-Forwarded-Port", std::to_string(forwarding.port));
  out.insert("X-Real-IP", forwarding.client_ip);
  out.body() = in.body();
  // The body is sent whole, so its length frames it.
  out.erase(http::field::transfer_encoding);
  out.erase(http::field::content_length);
  if (!out.body().empty() || in.has_content_length()) out.content_length(out.body().size());
  return out;
}

Response text_response(const Request& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The endpoints of an address target, in the order they are tried. A dev
// server on this machine may listen on the IPv6 loopback alone (Node and
// Vite bind "localhost", which resolves to ::1 first on most systems), so
// 127.0.0.1 is followed by ::1 at the same port.
std::vector<tcp::endpoint> address_endpoints(const asio::ip::address& address, std::uint16_t port) {
  std::vector<tcp::endpoint> out{tcp::endpoint(address, port)};
  if (address == asio::ip::address(asio::ip::address_v4::loopback())) {
    out.emplace_back(asio::ip::address_v6::loopback(), port);
  }
  return out;
}

// Connects to the route's target, trying each address of a host name.
asio::awaitable<boost::system::error_code> connect_target(tcp::socket& socket, const ProxyRoute& route) {
  boost::system::error_code literal;
  auto address = asio::ip::make_address(route.target_host, literal);
  if (!literal) {
    // An address needs no resolver round trip.
    const auto endpoints = address_endpoints(address, route.target_port);
    auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    co_return ec;
  }
  tcp::resolver resolver(socket.get_executor());
  auto [ec, results] = co_await resolver.async_resolve(route.target_host, std::to_string(route.target_port), use_tuple);
  if (ec) co_return ec;
  auto [ec2, endpoint] = co_await asio::async_connect(socket, results, use_tuple);
  if (!ec2) socket.set_option(tcp::no_delay(true), ec2);
  co_return ec2;
}

std::string tls_server_name(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return host;
  if (!host.empty() && host.size() < 254 && visible_ascii(host) && host.find_first_of(" /\\:") == std::string::npos) {
    return host;
  }
  return "localhost";
}

asio::awaitable<UpstreamScheme> probe_scheme(const ProxyRoute& route, ssl::context& upstream_tls) {
  const std::string address = authority_of(route);
  auto executor = co_await asio::this_coro::executor;
  ssl::stream<tcp::socket> stream(executor, upstream_tls);
  asio::steady_timer timer(executor);
  timer.expires_after(probe_timeout);
  auto connected = co_await (connect_target(stream.next_layer(), route) || timer.async_wait(use_tuple));
  if (connected.index() == 1 || std::get<0>(connected)) {
    std::string why = connected.index() == 1 ? "timed out" : std::get<0>(connected).message();
    log()->debug("Scheme probe: TCP connect to {} failed: {}", address, why);
    co_return UpstreamScheme::http;
  }
  const std::string name = tls_server_name(route.target_host);
  boost::system::error_code ignored;
  asio::ip::make_address(name, ignored);
  if (ignored) SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
  timer.expires_after(probe_timeout);
  auto shaken = co_await (stream.async_handshake(ssl::stream_base::client, use_tuple) || timer.async_wait(use_tuple));
  if (shaken.index() == 0 && !std::get<0>(std::get<0>(shaken))) {
    log()->debug("Scheme probe: {} completed a TLS handshake -> https", address);
    co_return UpstreamScheme::https;
  }
  std::string why = shaken.index() == 1 ? "timed out" : std::get<0>(std::get<0>(shaken)).message();
  log()->debug("Scheme probe: {} did not complete a TLS handshake ({}) -> http", address, why);
  co_return UpstreamScheme::http;
}

asio::awaitable<UpstreamScheme> detect_upstream_scheme(const ProxyRoute& route, ssl::context& upstream_tls) {
  UpstreamScheme known = route.scheme->load(std::memory_order_relaxed);
  if (known != UpstreamScheme::unknown) co_return known;
  UpstreamScheme found = co_await probe_scheme(route, upstream_tls);
  route.scheme->store(found, std::memory_order_relaxed);
  log()->debug("Detected upstream scheme for {} ({}:{}): {}", route.subdomain, route.target_host, route.target_port,
               found == UpstreamScheme::https ? "https" : "http");
  co_return found;
}

// One upstream connection, plain or TLS.
struct Upstream {
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<ssl::stream<tcp::socket>> secure;
  beast::flat_buffer buffer;
};

// The outcome of sending: the answer's head came (`parser` holds it, the
// body still unread), or the exchange failed before it (`send_error`).
struct Exchange {
  std::optional<std::string> send_error;
  std::unique_ptr<UpstreamParser> parser;
};

template <class Stream>
asio::awaitable<Exchange> exchange_on(Stream& stream, beast::flat_buffer& buffer, const Request& upreq) {
  Exchange out;
  auto [wec, wn] = co_await http::async_write(stream, const_cast<Request&>(upreq), use_tuple);
  if (wec) {
    out.send_error = wec.message();
    co_return out;
  }
  // Interim heads (100 Continue, 103 Early Hints) come before the answer and
  // are passed over; a 101 is the answer to an upgrade.
  std::unique_ptr<UpstreamParser> parser;
  for (;;) {
    parser = std::make_unique<UpstreamParser>();
    parser->header_limit(header_limit);
    // The body is relayed as it comes, never held whole.
    parser->body_limit(boost::none);
    if (upreq.method() == http::verb::head) parser->skip(true);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, *parser, use_tuple);
    if (hec) {
      out.send_error = hec.message();
      co_return out;
    }
    const unsigned status = parser->get().result_int();
    if (status >= 200 || status == 101) break;
  }
  out.parser = std::move(parser);
  co_return out;
}

// Passes the upstream's answer on: the head at once (status and headers as
// received, framed anew), then the body piece by piece as it comes, so that
// event streams and long polls reach the client live and a slow client holds
// the upstream back rather than filling memory. Returns whether the client
// connection can carry another request; once the head is out, an upstream
// failure can only end the connection.
template <class Client, class Server>
asio::awaitable<Result<bool>> relay_answer(Client& client, Server& server, beast::flat_buffer& server_buffer,
                                           UpstreamParser& parser, const Request& req, bool keep_alive) {
  http::response<http::buffer_body> res;
  res.base() = parser.get().base();
  res.version(req.version());
  const unsigned status = res.result_int();
  const bool has_body = req.method() != http::verb::head && status >= 200 && status != 204 && status != 304;
  if (has_body) {
    res.erase(http::field::transfer_encoding);
    res.erase(http::field::content_length);
    if (auto length = parser.content_length()) {
      res.content_length(*length);
    } else if (req.version() >= 11) {
      res.chunked(true);
    } else {
      // An HTTP/1.0 client can only learn the end of the body from the close.
      keep_alive = false;
    }
  }
  res.keep_alive(keep_alive);
  res.body().data = nullptr;
  res.body().more = has_body && !parser.is_done();
  http::response_serializer<http::buffer_body> serializer(res);
  auto [hec, hn] = co_await http::async_write_header(client, serializer, use_tuple);
  if (hec) co_return std::unexpected(AppError::internal(fmt::format("HTTP error: {}", hec.message())));
  if (!has_body) co_return keep_alive;
  std::array<char, relay_buffer> piece{};
  for (;;) {
    if (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      auto [rec, rn] = co_await http::async_read_some(server, server_buffer, parser, use_tuple);
      if (rec && rec != http::error::need_buffer) {
        co_return std::unexpected(AppError::internal(fmt::format("Upstream answer broke off: {}", rec.message())));
      }
      // No data at all rather than an empty piece, which would end a chunked body.
      res.body().size = piece.size() - parser.get().body().size;
      res.body().data = res.body().size > 0 ? piece.data() : nullptr;
    }
    res.body().more = !parser.is_done();
    auto [wec, wn] = co_await http::async_write(client, serializer, use_tuple);
    if (wec && wec != http::error::need_buffer) {
      // The client went away: nothing more to tell it.
      log()->debug("Client left during an answer: {}", wec.message());
      co_return false;
    }
    if (serializer.is_done()) co_return keep_alive;
  }
}

asio::awaitable<Exchange> send_upstream(Upstream& up, const ProxyRoute& route, UpstreamScheme scheme,
                                        ssl::context& upstream_tls, const Request& upreq) {
  auto executor = co_await asio::this_coro::executor;
  Exchange out;
  if (scheme == UpstreamScheme::https) {
    up.secure = std::make_unique<ssl::stream<tcp::socket>>(executor, upstream_tls);
    if (auto ec = co_await connect_target(up.secure->next_layer(), route)) {
      out.send_error = ec.message();
      co_return out;
    }
    const std::string name = tls_server_name(route.target_host);
    SSL_set_tlsext_host_name(up.secure->native_handle(), name.c_str());
    auto [hec] = co_await up.secure->async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) {
      out.send_error = hec.message();
      co_return out;
    }
    co_return co_await exchange_on(*up.secure, up.buffer, upreq);
  }
  up.plain = std::make_unique<tcp::socket>(executor);
  if (auto ec = co_await connect_target(*up.plain, route)) {
    out.send_error = ec.message();
    co_return out;
  }
  co_return co_await exchange_on(*up.plain, up.buffer, upreq);
}

// Completes only once the client has gone (end of stream or an error), so
// that racing it against the upstream frees the upstream the moment nobody
// waits for its answer any more. What the client sends meanwhile (a next
// request, pipelined) is kept in `buffer` for the connection to read, up to
// the size of a request head; more is left unread.
template <class Client>
asio::awaitable<void> watch_client(Client& client, beast::flat_buffer& buffer) {
  while (buffer.size() < header_limit) {
    auto [ec, n] = co_await client.async_read_some(buffer.prepare(header_limit - buffer.size()), use_tuple);
    buffer.commit(n);
    if (ec) co_return;
  }
  asio::steady_timer parked(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await parked.async_wait(use_tuple);
}

// How the wait for an upstream's answer head ended: the head came or the
// exchange failed (`exchange`), the deadline passed, or the client left.
struct HeadWait {
  Exchange exchange;
  bool timed_out = false;
  bool client_left = false;
};

template <class Client>
asio::awaitable<HeadWait> await_head(Client& client, beast::flat_buffer& client_buffer, Upstream& up,
                                     const ProxyRoute& route, UpstreamScheme scheme, ssl::context& upstream_tls,
                                     const Request& upreq, std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto ended = co_await (send_upstream(up, route, scheme, upstream_tls, upreq) || timer.async_wait(use_tuple) ||
                         watch_client(client, client_buffer));
  HeadWait out;
  if (ended.index() == 0) out.exchange = std::move(std::get<0>(ended));
  out.timed_out = ended.index() == 1;
  out.client_left = ended.index() == 2;
  if (out.client_left) log()->debug("Client left before the answer");
  co_return out;
}

// Relays the answer unless the client leaves first: an event stream that is
// silent for minutes would otherwise hold its upstream connection until its
// next write.
template <class Client, class Server>
asio::awaitable<Result<bool>> relay_while_client_stays(Client& client, beast::flat_buffer& client_buffer,
                                                       Server& server, beast::flat_buffer& server_buffer,
                                                       UpstreamParser& parser, const Request& req, bool keep_alive) {
  auto ended = co_await (relay_answer(client, server, server_buffer, parser, req, keep_alive) ||
                         watch_client(client, client_buffer));
  if (ended.index() == 0) co_return std::move(std::get<0>(ended));
  log()->debug("Client left during an answer");
  co_return false;
}

std::string duration_text(std::chrono::steady_clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

template <class Stream>
void shutdown_send(Stream& stream) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ignored);
}

template <class S>
constexpr bool is_tls_stream = !std::is_same_v<S, tcp::socket>;

// Copies `from` to `to` until the end of `from`; then ends `to`'s sending side
// when `half_close` says so.
template <class From, class To>
asio::awaitable<boost::system::error_code> pump(From& from, To& to, bool half_close) {
  std::array<char, tunnel_buffer> buffer{};
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple);
      if (wec) co_return wec;
    }
    if (rec) {
      if (half_close) shutdown_send(to);
      co_return is_clean_end(rec) ? boost::system::error_code{} : rec;
    }
  }
}

template <class Client, class Server>
asio::awaitable<void> run_tunnel(Client& client, beast::flat_buffer& client_buffer, Server& server,
                                 beast::flat_buffer& server_buffer) {
  // Bytes either side sent right behind the handshake are passed on first.
  if (client_buffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(server, client_buffer.data(), use_tuple);
    if (ec) co_return;
    client_buffer.consume(client_buffer.size());
  }
  if (server_buffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(client, server_buffer.data(), use_tuple);
    if (ec) co_return;
    server_buffer.consume(server_buffer.size());
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer grace(executor);
  bool client_done = false;
  auto client_to_server = [&]() -> asio::awaitable<boost::system::error_code> {
    auto ec = co_await pump(client, server, true);
    client_done = true;
    grace.cancel();
    co_return ec;
  };
  auto server_to_client = [&]() -> asio::awaitable<boost::system::error_code> {
    // A TLS client cannot be half-closed without a close_notify, which only a
    // full shutdown sends: it gets a moment to end its side, then the tunnel
    // closes under it.
    auto ec = co_await pump(server, client, !is_tls_stream<Client>);
    if (is_tls_stream<Client> && !client_done) {
      grace.expires_after(std::chrono::seconds(5));
      co_await grace.async_wait(use_tuple);
      if (!client_done) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(client).cancel(ignored);
      }
    }
    co_return ec;
  };
  auto [up, down] = co_await (client_to_server() && server_to_client());
  if constexpr (is_tls_stream<Client>) {
    asio::steady_timer limit(executor);
    limit.expires_after(std::chrono::seconds(2));
    co_await (client.async_shutdown(use_tuple) || limit.async_wait(use_tuple));
  }
  if (up || down) log()->debug("WebSocket tunnel closed: {}", (up ? up : down).message());
}

// What closes a connection that must make room: its socket while it is
// served (touched on the connection's strand only).
struct Closer {
  tcp::socket* socket = nullptr;
};

struct Context {
  std::shared_ptr<ReverseProxy::Shared> shared;
  tcp::endpoint peer;
  std::uint16_t local_port = 0;
  bool is_tls = false;
  std::shared_ptr<listener::ConnectionSlot> slot;
  std::shared_ptr<Closer> closer;
};

// Answers one request; the connection goes on after it unless it returns
// false (an upgrade took the connection over, or an error ended it).
template <class Stream>
asio::awaitable<Result<bool>> handle_proxy_request(Stream& client, beast::flat_buffer& client_buffer, Request& req,
                                                   const Context& ctx) {
  const bool keep_alive = req.keep_alive();
  auto answer = [&](Response res) -> asio::awaitable<Result<bool>> {
    res.keep_alive(keep_alive);
    auto [ec, n] = co_await http::async_write(client, res, use_tuple);
    if (ec) co_return std::unexpected(AppError::internal(fmt::format("HTTP error: {}", ec.message())));
    co_return keep_alive;
  };
  const auto authority = request_authority(req);
  if (!authority) {
    log()->debug("Proxy request with a malformed host: the authority {}", authority.error());
    co_return co_await answer(
        text_response(req, http::status::bad_request, "Bad Request: the authority " + authority.error()));
  }
  const std::string& host = authority->host;
  const std::string key = route_key(host);
  std::optional<ProxyRoute> route = ctx.shared->routes.find(key);
  log()->debug("Proxy request: host={}, subdomain={}, route_found={}", host, key, route.has_value());
  if (!route) co_return co_await answer(text_response(req, http::status::not_found, "No route configured for: " + host));
  auto relay = [&](Upstream& up, UpstreamParser& parser) -> asio::awaitable<Result<bool>> {
    if (up.secure) {
      co_return co_await relay_while_client_stays(client, client_buffer, *up.secure, up.buffer, parser, req,
                                                  keep_alive);
    }
    co_return co_await relay_while_client_stays(client, client_buffer, *up.plain, up.buffer, parser, req, keep_alive);
  };

  const std::string path = request_path(req);
  const Forwarding forwarding{forwarded_host(*authority, ctx.is_tls), ctx.peer.address().to_string(), ctx.local_port,
                              ctx.is_tls};
  ssl::context& upstream_tls = *ctx.shared->upstream_tls;
  const auto answer_timeout = ctx.shared->answer_timeout.load(std::memory_order_relaxed);
  // An upstream that took the request and never answers: nothing has gone to
  // the client yet, so it can still be told. The next request probes again,
  // in case the server now speaks the other scheme and waits for more.
  auto gateway_timeout = [&](const std::string& url) -> asio::awaitable<Result<bool>> {
    route->scheme->store(UpstreamScheme::unknown, std::memory_order_relaxed);
    log()->warn("Proxy timeout to {}: no answer within {}", url, duration_text(answer_timeout));
    co_return co_await answer(text_response(
        req, http::status::gateway_timeout,
        fmt::format("Gateway Timeout: the server sent no answer within {}", duration_text(answer_timeout))));
  };

  if (is_upgrade_request(req)) {
    UpstreamScheme scheme = co_await detect_upstream_scheme(*route, upstream_tls);
    const auto deadline = std::chrono::steady_clock::now() + answer_timeout;
    const std::string url = upstream_url(*route, scheme, path);
    log()->debug("WebSocket upgrade request to {}", url);
    Request upreq = build_upstream_request(req, *route, path, forwarding);
    Upstream up;
    HeadWait head = co_await await_head(client, client_buffer, up, *route, scheme, upstream_tls, upreq, deadline);
    if (head.client_left) co_return false;
    if (head.timed_out) co_return co_await gateway_timeout(url);
    Exchange& ex = head.exchange;
    if (ex.send_error) {
      route->scheme->store(UpstreamScheme::unknown, std::memory_order_relaxed);
      log()->warn("Upgrade proxy error to {}: {}", url, *ex.send_error);
      co_return co_await answer(text_response(req, http::status::bad_gateway, "Bad Gateway: " + *ex.send_error));
    }
    if (ex.parser->get().result() != http::status::switching_protocols) co_return co_await relay(up, *ex.parser);
    Response switching{http::status::switching_protocols, req.version()};
    for (const auto& field : ex.parser->get()) switching.insert(field.name_string(), field.value());
    http::response_serializer<http::string_body> serializer(switching);
    serializer.split(true);
    auto [ec, n] = co_await http::async_write_header(client, serializer, use_tuple);
    if (ec) co_return std::unexpected(AppError::internal(fmt::format("HTTP error: {}", ec.message())));
    if (up.secure) {
      co_await run_tunnel(client, client_buffer, *up.secure, up.buffer);
    } else {
      co_await run_tunnel(client, client_buffer, *up.plain, up.buffer);
    }
    co_return false;
  }

  UpstreamScheme first = co_await detect_upstream_scheme(*route, upstream_tls);
  // One wait for the head, a retry under the other scheme included.
  const auto deadline = std::chrono::steady_clock::now() + answer_timeout;
  const std::string first_url = upstream_url(*route, first, path);
  Request upreq = build_upstream_request(req, *route, path, forwarding);
  Upstream up;
  HeadWait head = co_await await_head(client, client_buffer, up, *route, first, upstream_tls, upreq, deadline);
  if (head.client_left) co_return false;
  if (head.timed_out) co_return co_await gateway_timeout(first_url);
  if (head.exchange.send_error) {
    const std::string first_error = *head.exchange.send_error;
    log()->debug("Proxy transport error to {} ({}); re-detecting upstream scheme", first_url, first_error);
    route->scheme->store(UpstreamScheme::unknown, std::memory_order_relaxed);
    UpstreamScheme second = co_await detect_upstream_scheme(*route, upstream_tls);
    if (second == first) {
      log()->warn("Proxy error to {}: {}", first_url, first_error);
      co_return co_await answer(text_response(req, http::status::bad_gateway, "Bad Gateway: " + first_error));
    }
    const std::string second_url = upstream_url(*route, second, path);
    Upstream retry;
    HeadWait again = co_await await_head(client, client_buffer, retry, *route, second, upstream_tls, upreq, deadline);
    if (again.client_left) co_return false;
    if (again.timed_out) co_return co_await gateway_timeout(second_url);
    if (again.exchange.send_error) {
      log()->warn("Proxy error to {}: {}", second_url, *again.exchange.send_error);
      co_return co_await answer(
          text_response(req, http::status::bad_gateway, "Bad Gateway: " + *again.exchange.send_error));
    }
    co_return co_await relay(retry, *again.exchange.parser);
  }
  co_return co_await relay(up, *head.exchange.parser);
}

// A request whose body is over the cap gets an answer that says so, never a
// bare reset, and the connection ends. What the client still sends is read
// and dropped for a while before the close: closing on unread bytes resets
// the connection, and the answer would be lost with it.
template <class Stream>
asio::awaitable<void> refuse_oversize_body(Stream& stream, const Request& head, const Context& ctx) {
  const std::string host = request_host(head);
  std::string text = fmt::format("Request body larger than {} MiB: the local HTTPS proxy does not forward it",
                                 proxy_request_body_limit >> 20);
  if (auto route = ctx.shared->routes.find(route_key(host))) {
    text += fmt::format("; send it to the server at {} directly", authority_of(*route));
  }
  log()->warn("Refused a request body larger than {} MiB for {}", proxy_request_body_limit >> 20, host);
  Response res = text_response(head, http::status::payload_too_large, std::move(text));
  res.keep_alive(false);
  auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
  shutdown_send(stream);
  if (ec) co_return;
  auto drain = [&]() -> asio::awaitable<void> {
    std::array<char, relay_buffer> discard{};
    for (;;) {
      auto [rec, got] = co_await stream.async_read_some(asio::buffer(discard), use_tuple);
      if (rec) co_return;
    }
  };
  asio::steady_timer linger(co_await asio::this_coro::executor);
  linger.expires_after(oversize_linger);
  co_await (drain() || linger.async_wait(use_tuple));
}

template <class Stream>
asio::awaitable<Result<void>> serve_http(Stream& stream, const Context& ctx) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(proxy_request_body_limit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec == http::error::body_limit) {
      co_await refuse_oversize_body(stream, parser.get(), ctx);
      co_return Result<void>{};
    }
    if (ec) {
      if (is_clean_end(ec)) co_return Result<void>{};
      co_return std::unexpected(AppError::internal(fmt::format("HTTP error: {}", ec.message())));
    }
    ctx.slot->heard_from();
    Request req = parser.release();
    auto more = co_await handle_proxy_request(stream, buffer, req, ctx);
    if (!more) co_return std::unexpected(more.error());
    if (!*more) break;
  }
  shutdown_send(stream);
  co_return Result<void>{};
}

asio::awaitable<void> handle_proxy_connection(tcp::socket socket, Context ctx) {
  Result<void> result;
  if (ctx.shared->server_tls) {
    ssl::stream<tcp::socket> stream(std::move(socket), *ctx.shared->server_tls);
    ctx.closer->socket = &stream.next_layer();
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) {
      result = std::unexpected(AppError::internal(fmt::format("TLS handshake failed: {}", ec.message())));
    } else {
      result = co_await serve_http(stream, ctx);
    }
    ctx.closer->socket = nullptr;
  } else {
    ctx.closer->socket = &socket;
    result = co_await serve_http(socket, ctx);
    ctx.closer->socket = nullptr;
  }
  if (!result) {
    log()->warn("Connection error from {}:{}: {}", ctx.peer.address().to_string(), ctx.peer.port(),
                result.error().display());
  }
}

asio::awaitable<void> proxy_accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                        std::shared_ptr<ReverseProxy::Shared> shared,
                                        std::shared_ptr<listener::ConnectionLimits> limits) {
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    // Each connection on a strand of its own, so that closing it to make
    // room never runs beside its own steps.
    auto [ec, socket] =
        co_await acceptor->async_accept(asio::any_io_executor(asio::make_strand(acceptor->get_executor())), use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
      log()->info("Reverse proxy shutting down");
      co_return;
    }
    if (ec) {
      // Out of descriptors and the like: a short pause rather than a spin.
      log()->warn("Accept error: {}", ec.message());
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    std::shared_ptr<listener::ConnectionSlot> slot = listener::admit_accepted(*limits, socket);
    if (!slot) continue;
    boost::system::error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    boost::system::error_code local_ec;
    const std::uint16_t local_port = socket.local_endpoint(local_ec).port();
    socket.set_option(tcp::no_delay(true), peer_ec);
    auto closer = std::make_shared<Closer>();
    const auto executor = socket.get_executor();
    slot->on_evict([executor, weak = std::weak_ptr<Closer>(closer)] {
      asio::post(executor, [weak] {
        auto open = weak.lock();
        boost::system::error_code ignored;
        if (open && open->socket != nullptr) open->socket->close(ignored);
      });
    });
    Context ctx{shared, peer, local_port, shared->server_tls != nullptr, std::move(slot), std::move(closer)};
    asio::co_spawn(executor, handle_proxy_connection(std::move(socket), std::move(ctx)), asio::detached);
  }
}

}  // namespace

ReverseProxy::ReverseProxy() : shared_(std::make_shared<Shared>()) {}

ReverseProxy::~ReverseProxy() { stop(); }

std::unique_ptr<ReverseProxy> ReverseProxy::make_plain() { return std::unique_ptr<ReverseProxy>(new ReverseProxy()); }

Result<std::unique_ptr<ReverseProxy>> ReverseProxy::make_tls(std::string_view ca_cert_pem, std::string_view ca_key_pem) {
  auto key = parse_private_key_pem(ca_key_pem);
  if (!key) return std::unexpected(AppError::internal(fmt::format("Failed to parse CA key: {}", key.error().text())));
  auto certs = parse_certificates_pem(ca_cert_pem);
  if (!certs) return std::unexpected(AppError::internal(fmt::format("Failed to parse CA PEM: {}", certs.error().text())));
  if (certs->empty()) return std::unexpected(AppError::internal("No cert found in CA PEM"));
  auto resolver = std::make_shared<DynamicCertResolver>(std::shared_ptr<X509>(certs->front().release(), X509_free),
                                                        std::shared_ptr<EVP_PKEY>(key->release(), EVP_PKEY_free));
  auto tls = make_proxy_server_tls(resolver);
  if (!tls) return std::unexpected(tls.error());
  auto proxy = make_plain();
  proxy->shared_->server_tls = *tls;
  proxy->shared_->resolver = resolver;
  return proxy;
}

Result<void> ReverseProxy::start(asio::io_context& io, const std::vector<std::uint16_t>& ports) {
  const auto address = proxy_address();
  boost::system::error_code ec;
  std::shared_ptr<tcp::acceptor> acceptor;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    auto candidate = std::make_shared<tcp::acceptor>(io);
    candidate->open(tcp::v4(), ec);
    if (!ec) candidate->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) candidate->bind(tcp::endpoint(address, ports[i]), ec);
    if (!ec) candidate->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      log()->info("Successfully bound to port {}", candidate->local_endpoint().port());
      acceptor = candidate;
      break;
    }
    if (i + 1 < ports.size()) {
      log()->warn("Could not bind to port {}: {}. Falling back to {}.", ports[i], ec.message(), ports[i + 1]);
    }
  }
  if (!acceptor) {
    return std::unexpected(AppError::internal(
        fmt::format("Failed to bind proxy to port {}: {}", ports.empty() ? 0 : ports.back(), ec.message())));
  }
  log()->info("Reverse proxy listening on {}:{}", address.to_string(), acceptor->local_endpoint().port());
  stop();
  auto listener = std::make_shared<Listener>(io);
  listener->acceptor = acceptor;
  listener->port = acceptor->local_endpoint().port();
  listener_ = listener;
  asio::co_spawn(io, proxy_accept_loop(acceptor, shared_, shared_->limits), asio::detached);
  return {};
}

void ReverseProxy::stop() {
  if (!listener_) return;
  auto acceptor = listener_->acceptor.lock();
  run_on_io_and_wait(listener_->io, [&] {
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
  });
  listener_.reset();
}

bool ReverseProxy::running() const { return listener_ != nullptr; }
std::uint16_t ReverseProxy::port() const { return listener_ ? listener_->port : 0; }
bool ReverseProxy::is_tls() const { return shared_->server_tls != nullptr; }

void ReverseProxy::add_route(std::string_view subdomain, std::string target_host, std::uint16_t target_port) {
  shared_->routes.add(subdomain, std::move(target_host), target_port);
}
void ReverseProxy::set_connection_caps(listener::ConnectionCaps caps) {
  shared_->limits = std::make_shared<listener::ConnectionLimits>(caps);
}
void ReverseProxy::set_upstream_answer_timeout(std::chrono::steady_clock::duration timeout) {
  shared_->answer_timeout.store(timeout, std::memory_order_relaxed);
}
void ReverseProxy::remove_route(std::string_view subdomain) { shared_->routes.remove(subdomain); }
bool ReverseProxy::remove_route_unless_led_elsewhere(std::string_view subdomain, std::uint16_t target_port) {
  return shared_->routes.remove_unless_led_elsewhere(subdomain, target_port);
}
std::vector<DomainRouteInfo> ReverseProxy::list_routes() const { return shared_->routes.list(); }
std::shared_ptr<DynamicCertResolver> ReverseProxy::resolver() const { return shared_->resolver; }

}  // namespace quaverlin::domains
