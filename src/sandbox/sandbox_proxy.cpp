#include "sandbox/sandbox_proxy.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <future>

#include "listener/connection_limits.hpp"
#include "logging/logger.hpp"
#include "net_proxy/upstream_proxy.hpp"
#include "platform/authority.hpp"
#include "sandbox/address_check.hpp"
#include "sandbox/carrier_lines.hpp"
#include "sandbox/proxy_handshake.hpp"
#include "sandbox/tls_server_name.hpp"

namespace quaverlin::sandbox {

namespace asio = boost::asio;
using asio::ip::tcp;
using local_socket = asio::local::stream_protocol::socket;
using namespace asio::experimental::awaitable_operators;
using error::AppError;

namespace {
// Destinations a session is told about; past this, refusals are recorded
// and logged but no longer announced.
constexpr std::size_t told_limit = 256;

// One client connection as the caps and the end of its session see it.
// Another thread closes it by shutting its sockets down, never by closing
// them, and only while it still holds them, so that a descriptor number
// reused meanwhile is never touched; its reads and writes then end as if the
// far ends had closed.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  explicit ClientConnection(int client_fd) : client_fd_(client_fd) {}

  // A place under the caps for `key`, in place of the one it had; when it
  // must make room, the connection is shut.
  void move_place(listener::ConnectionLimits& limits, const std::string& key, bool heard);
  void heard_from() {
    if (slot_) slot_->heard_from();
  }
  // The upstream socket it relays to now (-1: none), shut at once when the
  // connection has been.
  void hold_upstream(int fd);
  void shut();
  [[nodiscard]] bool shut_down() const;
  // Counts it among its session's connections, which end with the session;
  // false, and shut, when the session's token is gone already.
  bool join(const std::shared_ptr<SandboxProxy::Shared>& shared, const ProxySessionEntry& entry);
  // Before its descriptors are closed: nothing shuts them afterwards, and its
  // place and its session let go of it.
  void end();

 private:
  mutable std::mutex mutex_;
  int client_fd_;
  int upstream_fd_ = -1;
  bool shut_ = false;
  bool ended_ = false;
  std::unique_ptr<listener::ConnectionSlot> slot_;
  std::weak_ptr<SandboxProxy::Shared> shared_;
  std::string session_id_;
};

// The key of the TCP listener's connections still in their handshake: no
// token is empty. Those that came over a carrier count by their carrier
// (see carrier_handshake_key), so that one sandbox's connections make room
// for one another, never for another sandbox's.
const std::string tcp_handshake_key;

// No token holds a space.
std::string carrier_handshake_key(std::uint64_t carrier) { return fmt::format("carrier {}", carrier); }
}  // namespace

struct SandboxProxy::Shared {
  ProxyRegistry registry;
  std::shared_ptr<listener::ConnectionLimits> limits;
  std::mutex open_mutex;
  std::map<std::string, std::set<std::shared_ptr<ClientConnection>>> open;  // per session
  mutable std::mutex blocked_mutex;
  std::deque<BlockedAttempt> blocked;
  std::map<std::string, std::set<std::string>> told;  // per session: "host:port reason"
  std::function<void(const BlockedAttempt&)> listener;

  // Records the refusal; true when the session has not been told of it yet.
  bool record_block(const BlockedAttempt& attempt) {
    std::lock_guard lock(blocked_mutex);
    blocked.push_back(attempt);
    if (blocked.size() > 256) blocked.pop_front();
    auto& seen = told[attempt.session_id];
    if (seen.size() >= told_limit) return false;
    // A host name is at most 253 bytes; a longer one is cut in the key.
    const std::string_view host = std::string_view(attempt.host).substr(0, 256);
    return seen.insert(fmt::format("{}:{} {}", host, attempt.port, static_cast<int>(attempt.reason))).second;
  }

  // The carriers whose relay asked for its session's loopback ports, per
  // session (see carrier_lines.hpp): each is told them again when one opens.
  struct Watcher {
    std::weak_ptr<local_socket> carrier;
    std::string token;
  };
  std::mutex watch_mutex;
  std::map<std::string, std::vector<Watcher>> watchers;

  // A full carrier drops the line, as it does a notice.
  static void tell_ports(local_socket& carrier, const std::set<std::uint16_t>& ports) {
    const std::string line = loopback_ports_line(ports);
    (void)::send(carrier.native_handle(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // Tells the relay behind `carrier` the loopback ports of `token`'s session
  // (none for a token nobody holds), now and whenever one opens.
  void watch(const std::shared_ptr<local_socket>& carrier, const std::string& token) {
    std::lock_guard lock(watch_mutex);
    const auto entry = registry.find_token(token);
    tell_ports(*carrier, entry ? entry->policy.loopback_ports : std::set<std::uint16_t>{});
    if (entry) watchers[entry->session_id].push_back({carrier, token});
  }

  bool add_loopback_port(const std::string& session_id, std::uint16_t port) {
    // Under the watchers' lock: a relay that asks meanwhile is told the port
    // either way.
    std::lock_guard lock(watch_mutex);
    if (!registry.add_loopback_port(session_id, port)) return false;
    const auto found = watchers.find(session_id);
    if (found == watchers.end()) return true;
    std::erase_if(found->second, [&](const Watcher& watcher) {
      const auto carrier = watcher.carrier.lock();
      const auto entry = carrier ? registry.find_token(watcher.token) : std::nullopt;
      if (!entry) return true;
      tell_ports(*carrier, entry->policy.loopback_ports);
      return false;
    });
    if (found->second.empty()) watchers.erase(found);
    return true;
  }

  void forget_watchers(const std::string& session_id) {
    std::lock_guard lock(watch_mutex);
    watchers.erase(session_id);
  }

  std::function<void(const BlockedAttempt&)> current_listener() const {
    std::lock_guard lock(blocked_mutex);
    return listener;
  }

  void end_session(const std::string& session_id) {
    std::set<std::shared_ptr<ClientConnection>> ending;
    {
      std::lock_guard lock(open_mutex);
      if (auto it = open.find(session_id); it != open.end()) {
        ending = std::move(it->second);
        open.erase(it);
      }
    }
    for (const auto& connection : ending) connection->shut();
  }
};

namespace {

void ClientConnection::move_place(listener::ConnectionLimits& limits, const std::string& key, bool heard) {
  slot_.reset();
  slot_ = limits.admit(key, heard);
  if (!slot_) {
    shut();
    return;
  }
  slot_->on_evict([weak = weak_from_this()] {
    if (auto connection = weak.lock()) connection->shut();
  });
}

void ClientConnection::hold_upstream(int fd) {
  std::lock_guard lock(mutex_);
  upstream_fd_ = fd;
  if (shut_ && !ended_ && fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ClientConnection::shut() {
  std::lock_guard lock(mutex_);
  shut_ = true;
  if (ended_) return;
  ::shutdown(client_fd_, SHUT_RDWR);
  if (upstream_fd_ >= 0) ::shutdown(upstream_fd_, SHUT_RDWR);
}

bool ClientConnection::shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_;
}

bool ClientConnection::join(const std::shared_ptr<SandboxProxy::Shared>& shared, const ProxySessionEntry& entry) {
  shared_ = shared;
  session_id_ = entry.session_id;
  {
    std::lock_guard lock(shared->open_mutex);
    shared->open[session_id_].insert(shared_from_this());
  }
  // Unregistered since the token was checked: its sweep may have missed this one.
  if (shared->registry.find_token(entry.token)) return true;
  shut();
  return false;
}

void ClientConnection::end() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  if (auto shared = shared_.lock()) {
    std::lock_guard lock(shared->open_mutex);
    if (auto it = shared->open.find(session_id_); it != shared->open.end()) {
      it->second.erase(shared_from_this());
      if (it->second.empty()) shared->open.erase(it);
    }
  }
  slot_.reset();
}

// Ends the connection once the coroutine serving it is done with its
// sockets, unless relay threads took them over.
struct ConnectionEnd {
  std::shared_ptr<ClientConnection> connection;
  explicit ConnectionEnd(std::shared_ptr<ClientConnection> c) : connection(std::move(c)) {}
  ConnectionEnd(const ConnectionEnd&) = delete;
  ConnectionEnd& operator=(const ConnectionEnd&) = delete;
  ~ConnectionEnd() {
    if (connection) connection->end();
  }
};

}  // namespace

struct SandboxProxy::Listeners {
  asio::io_context& io;
  std::shared_ptr<tcp::acceptor> tcp_acceptor;
  std::shared_ptr<asio::local::stream_protocol::acceptor> unix_acceptor;
  std::uint16_t port = 0;
  explicit Listeners(asio::io_context& ctx) : io(ctx) {}
};

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto handshake_limit = std::chrono::seconds(5);
constexpr std::size_t http_header_limit = kProxyHeadLimit;

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::sandbox::proxy"); }

// A plain HTTP request admitted by the handshake, whose relay rewrites it
// and every later request head of its connection.
struct PlainRequest {
  ProxyRequestHead head;
  std::string rest;  // what the client sent after the head
  ProxySessionEntry entry;
  std::string host;
  std::uint16_t port = 0;
  // The HTTP proxy the upstream connection leads to; none when it leads to
  // the destination.
  std::optional<net_proxy::UpstreamProxy> via;
};

// A tunnel's destination as its handshake named it.
struct TunnelDestination {
  std::string protocol;  // "SOCKS5" or the request's method (CONNECT)
  std::string host;
  std::uint16_t port = 0;
};

// The upstream connection, or the error that ended the handshake.
struct Handshake {
  std::shared_ptr<tcp::socket> upstream;
  std::string error;
  std::optional<PlainRequest> plain;
  std::optional<ProxySessionEntry> entry;  // whose connection it is
  std::optional<TunnelDestination> tunnel;  // none for a plain request
};
Handshake failed(std::string error) {
  return {nullptr, std::move(error), std::nullopt, std::nullopt, std::nullopt};
}

// Why the session may not reach host:port, judged before any name is
// resolved; nothing when it may.
std::optional<BlockReason> refused_by_name(const ProxySessionEntry& entry, const std::string& host, std::uint16_t port) {
  if (host_is_loopback(host)) {
    if (entry.policy.loopback_ports.contains(port)) return std::nullopt;
    return BlockReason::loopback_port;
  }
  if (host_matches_allow_list(host, entry.policy.allowed_hosts)) return std::nullopt;
  return BlockReason::not_on_allow_list;
}

// Connects to host:port. The name is resolved once and every address is
// checked before any is dialled; the checked addresses are the ones dialled,
// so a second lookup cannot swap them. An allowed name never leads to
// loopback (another session's services, the application's own), to the
// metadata services or to this host: only the loopback names themselves
// reach the session's own ports. Where the program's environment names an
// outbound proxy for the destination, an allowed name is handed to it
// instead (an address is checked first); the loopback names never are.
struct Connected {
  std::shared_ptr<tcp::socket> socket;  // none on failure
  // The HTTP proxy `socket` leads to, which takes each plain request in
  // absolute form; none for a tunnel or a direct connection.
  std::optional<net_proxy::UpstreamProxy> via;
  std::optional<BlockReason> refused;
  std::string address;       // the refused address
  std::string address_kind;  // what it is
  std::string error;
};

// Through the environment's proxy: a destination given as an address is
// judged as a resolved one would be, since the proxy dials it as it stands.
// `forward`: a plain request goes to the proxy itself, as a forward request
// (a proxy refuses CONNECT to a port that is not TLS's, as a rule); anything
// else through a tunnel.
asio::awaitable<Connected> connect_upstream(net_proxy::UpstreamProxy upstream, std::string host, std::uint16_t port,
                                            bool forward) {
  Connected out;
  boost::system::error_code not_address;
  const auto address = asio::ip::make_address(host, not_address);
  if (!not_address) {
    if (auto kind = refused_address_kind(address, this_host_addresses())) {
      out.refused = BlockReason::refused_address;
      out.address = address.to_string();
      out.address_kind = std::string(*kind);
      co_return out;
    }
  }
  if (forward) {
    auto connection = co_await net_proxy::open_upstream_connection(upstream);
    out.socket = std::move(connection.socket);
    out.error = std::move(connection.error);
    if (out.socket) out.via = std::move(upstream);
    co_return out;
  }
  auto tunnel = co_await net_proxy::open_upstream_tunnel(std::move(upstream), std::move(host), port);
  out.socket = std::move(tunnel.socket);
  out.error = std::move(tunnel.error);
  co_return out;
}

// `scheme`: what the environment's proxy is chosen for, "http" for a plain
// request and "https" for a tunnel.
asio::awaitable<Connected> connect_checked(const ProxySessionEntry& entry, std::string host, std::uint16_t port,
                                           std::string_view scheme) {
  Connected out;
  out.refused = refused_by_name(entry, host, port);
  if (out.refused) co_return out;
  if (!host_is_loopback(host)) {
    if (auto upstream = net_proxy::upstream_proxy_for(scheme, host)) {
      log()->debug("Sandbox proxy: {}:{} through the environment's proxy {}:{}", host, port, upstream->host,
                   upstream->port);
      co_return co_await connect_upstream(std::move(*upstream), std::move(host), port, scheme == "http");
    }
  }
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (ec) {
    out.error = ec.message();
    co_return out;
  }
  const bool loopback_name = host_is_loopback(host);
  const auto own = loopback_name ? std::vector<asio::ip::address>{} : this_host_addresses();
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : results) {
    const auto address = r.endpoint().address();
    if (loopback_name) {
      // The loopback names lead to loopback only, whatever the hosts file says.
      if (address.is_loopback()) endpoints.push_back(r.endpoint());
      continue;
    }
    if (auto kind = refused_address_kind(address, own)) {
      out.refused = BlockReason::refused_address;
      out.address = address.to_string();
      out.address_kind = std::string(*kind);
      co_return out;
    }
    endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) {
    out.error = "no address to connect to";
    co_return out;
  }
  auto socket = std::make_shared<tcp::socket>(executor);
  auto [cec, endpoint] = co_await asio::async_connect(*socket, endpoints, use_tuple);
  if (cec) {
    out.error = cec.message();
    co_return out;
  }
  socket->set_option(tcp::no_delay(true), cec);
  out.socket = std::move(socket);
  co_return out;
}

using Carrier = std::shared_ptr<local_socket>;  // none for clients of the TCP listener

// Records a refusal and, the first time for the destination, tells the
// sandbox it came from (a line on its carrier, which its relay prints on the
// terminal) and the listener (the session's log). A full carrier drops the
// line rather than hold the proxy up.
void report_block(SandboxProxy::Shared& shared, const Carrier& carrier, BlockedAttempt attempt) {
  if (!shared.record_block(attempt)) return;
  if (carrier) {
    const std::string line = blocked_notice(attempt) + "\n";
    (void)::send(carrier->native_handle(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  if (auto listener = shared.current_listener()) listener(attempt);
}

BlockedAttempt blocked_attempt(const ProxySessionEntry& entry, std::string protocol, std::string host,
                               std::uint16_t port, const Connected& upstream) {
  return {entry.session_id, std::move(protocol), std::move(host), port, *upstream.refused, upstream.address,
          upstream.address_kind};
}

template <class Stream>
asio::awaitable<bool> write_all(Stream& s, const void* data, std::size_t n) {
  auto [ec, written] = co_await asio::async_write(s, asio::buffer(data, n), use_tuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<Handshake> socks5_handshake(Stream& client, SandboxProxy::Shared& shared, Carrier carrier) {
  Socks5Opening opening;
  std::optional<ProxySessionEntry> entry;
  std::string field;
  while (opening.stage() != Socks5Opening::Stage::done) {
    Socks5Opening::Step step;
    if (opening.stage() == Socks5Opening::Stage::token_check) {
      entry = shared.registry.find_token(opening.user());
      step = opening.token_checked(entry.has_value());
    } else {
      field.assign(opening.wanted(), '\0');
      if (!field.empty()) {
        auto [ec, got] = co_await asio::async_read(client, asio::buffer(field), use_tuple);
        if (ec) co_return failed(ec.message());
      }
      step = opening.take(field);
    }
    const bool written = step.reply.empty() || co_await write_all(client, step.reply.data(), step.reply.size());
    if (step.failure) co_return failed(std::move(*step.failure));
    if (!written) co_return failed(std::string("write failed"));
  }
  const std::string& host = opening.host();
  const std::uint16_t port = opening.port();
  log()->debug("Sandbox proxy: SOCKS5 CONNECT to {}:{}", host, port);
  Connected upstream = co_await connect_checked(*entry, host, port, "https");
  if (upstream.refused) {
    log()->info("Sandbox proxy: blocked SOCKS5 connection to {}:{}", host, port);
    report_block(shared, carrier, blocked_attempt(*entry, "SOCKS5", host, port, upstream));
    const auto reply = socks5_reply(2);
    co_await write_all(client, reply.data(), reply.size());
    co_return failed(fmt::format("Domain not allowed: {}", host));
  }
  if (!upstream.socket) {
    log()->debug("Sandbox proxy: failed to connect to {}:{}: {}", host, port, upstream.error);
    const auto reply = socks5_reply(4);
    co_await write_all(client, reply.data(), reply.size());
    co_return failed(fmt::format("Failed to connect to {}:{}: {}", host, port, upstream.error));
  }
  const auto reply = socks5_reply(0);
  co_await write_all(client, reply.data(), reply.size());
  co_return Handshake{upstream.socket, {}, std::nullopt, std::move(entry), TunnelDestination{"SOCKS5", host, port}};
}

// `body`: what the agent's program shows its user; by default the status.
template <class Stream>
asio::awaitable<void> http_error(Stream& client, unsigned code, std::string_view reason, std::string body = {}) {
  if (body.empty()) body = fmt::format("{} {}", code, reason);
  body += "\n";
  std::string response = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", code, reason,
      body.size(), body);
  co_await write_all(client, response.data(), response.size());
}

// A plain request's destination, admitted or answered: the upstream
// connection, or none once the client has its refusal (407, 403 with the
// reason the terminal shows, 502).
struct Admitted {
  std::optional<ProxySessionEntry> entry;
  std::string host;
  std::uint16_t port = 0;
  std::shared_ptr<tcp::socket> upstream;
  std::optional<net_proxy::UpstreamProxy> via;  // see Connected
  std::string error;
};

template <class Stream>
asio::awaitable<Admitted> admit_request(Stream& client, SandboxProxy::Shared& shared, const Carrier& carrier,
                                        const ProxyRequestHead& head, const ProxySessionEntry* current,
                                        std::string_view current_host, std::uint16_t current_port) {
  Admitted out;
  out.entry = shared.registry.find_token(head.token);
  if (!out.entry) {
    log()->warn("Sandbox proxy: HTTP {} to {} -- auth rejected (token len={})", head.method, head.authority,
                head.token.size());
    co_await http_error(client, 407, "Proxy Authentication Required");
    out.error = "Invalid auth token";
    co_return out;
  }
  out.host = head.host;
  out.port = head.port;
  // The connection already open leads to the same destination for the same
  // session: it was checked when it was opened.
  if (current != nullptr && current->session_id == out.entry->session_id && out.host == current_host &&
      out.port == current_port) {
    co_return out;
  }
  log()->debug("Sandbox proxy: HTTP {} {}:{}", head.method, out.host, out.port);
  Connected upstream = co_await connect_checked(*out.entry, out.host, out.port, head.tunnel ? "https" : "http");
  if (upstream.refused) {
    log()->info("Sandbox proxy: blocked {} to {}:{}", head.method, out.host, out.port);
    const auto attempt = blocked_attempt(*out.entry, head.method, out.host, out.port, upstream);
    report_block(shared, carrier, attempt);
    co_await http_error(client, 403, "Forbidden", blocked_notice(attempt));
    out.error = fmt::format("Domain not allowed: {}", out.host);
    co_return out;
  }
  if (!upstream.socket) {
    log()->debug("Sandbox proxy: failed to connect to {}:{}: {}", out.host, out.port, upstream.error);
    co_await http_error(client, 502, "Bad Gateway");
    out.error = fmt::format("Failed to connect to {}:{}: {}", out.host, out.port, upstream.error);
    co_return out;
  }
  out.upstream = std::move(upstream.socket);
  out.via = std::move(upstream.via);
  co_return out;
}

template <class Stream>
asio::awaitable<Handshake> http_handshake(Stream& client, SandboxProxy::Shared& shared, Carrier carrier) {
  std::string data;
  auto buffer = asio::dynamic_buffer(data, http_header_limit);
  auto [ec, header_end] = co_await asio::async_read_until(client, buffer, "\r\n\r\n", use_tuple);
  if (ec) co_return failed(ec.message());
  auto head = read_proxy_request_head(std::string_view(data.data(), header_end));
  if (!head) {
    if (head.error().bad_request) co_await http_error(client, 400, "Bad Request");
    co_return failed(std::move(head.error().reason));
  }
  auto admitted = co_await admit_request(client, shared, carrier, *head, nullptr, {}, 0);
  if (!admitted.upstream) co_return failed(std::move(admitted.error));
  if (head->tunnel) {
    static constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    if (!co_await write_all(client, established.data(), established.size())) {
      co_return failed("write failed");
    }
    co_return Handshake{admitted.upstream, {}, std::nullopt, std::move(admitted.entry),
                        TunnelDestination{head->method, std::move(admitted.host), admitted.port}};
  }
  PlainRequest plain{std::move(*head), data.substr(header_end), *admitted.entry, std::move(admitted.host),
                     admitted.port, std::move(admitted.via)};
  co_return Handshake{admitted.upstream, {}, std::move(plain), std::move(admitted.entry), std::nullopt};
}

// A plain request's head as its destination takes it: the request line in
// origin form ("METHOD /path?query version"), then the header lines.
std::string origin_form(const ProxyRequestHead& head) {
  return fmt::format("{} {} {}\r\n{}", head.method, head.origin_target, head.version, head.header_lines);
}

// A plain request's head as the environment's HTTP proxy takes it: the
// target in absolute form ("http://host:port/path") and the proxy's own
// credentials after the request line.
std::string forward_form(const ProxyRequestHead& head, const net_proxy::UpstreamProxy& via) {
  return fmt::format("{} http://{}{} {}\r\n{}{}", head.method, platform::format_authority(head.host, head.port),
                     head.origin_target, head.version, net_proxy::upstream_credentials_header(via),
                     head.header_lines);
}

// The connection of plain requests: each head is rewritten (origin form, or
// absolute form with its credentials for the environment's proxy; the
// proxy's own headers dropped) and checked as the first was, the bodies are
// passed on as their framing says, and the answers flow back as they come.
// A request for another destination gets a connection of its own, and so
// does one that asks to switch protocols, so that the first answer on its
// connection is its own: the bytes past it are relayed unread only once
// that answer is a 101. Until then, and for good when the server answers
// otherwise, the connection is HTTP and each later head is checked (bytes
// passed on unread to the environment's proxy would reach any host).
template <class Stream>
class PlainRelay : public std::enable_shared_from_this<PlainRelay<Stream>> {
 public:
  PlainRelay(asio::any_io_executor strand, Stream& client, std::shared_ptr<SandboxProxy::Shared> shared,
             Carrier carrier, PlainRequest first, std::shared_ptr<tcp::socket> upstream,
             std::shared_ptr<ClientConnection> connection)
      : strand_(std::move(strand)),
        client_(client),
        connection_(std::move(connection)),
        shared_(std::move(shared)),
        carrier_(std::move(carrier)),
        head_(std::move(first.head)),
        entry_(std::move(first.entry)),
        host_(std::move(first.host)),
        port_(first.port),
        pending_(std::move(first.rest)),
        upstream_(std::move(upstream)),
        via_(std::move(first.via)),
        answers_done_(strand_),
        switch_decided_(strand_) {}

  asio::awaitable<void> run() {
    connection_->hold_upstream(upstream_->native_handle());
    start_answers(head_.upgrade);
    co_await forward_requests();
    boost::system::error_code ignored;
    if (upstream_) upstream_->shutdown(asio::socket_base::shutdown_send, ignored);
    // The answers to what was sent still come back; then both ends close.
    while (running_answers_ > 0) co_await answers_done_.async_wait(use_tuple);
    connection_->hold_upstream(-1);
  }

 private:
  // `asks_to_switch`: the first request on upstream_ asks to switch
  // protocols, and its answer tells whether it did.
  void start_answers(bool asks_to_switch) {
    ++running_answers_;
    answers_done_.expires_at(asio::steady_timer::time_point::max());
    switched_.reset();
    switch_decided_.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(strand_, pass_answers(this->shared_from_this(), upstream_, asks_to_switch), asio::detached);
  }

  // Upstream to client until the upstream ends; a server that closes ends
  // the client's connection too (an answer may be framed by the close).
  static asio::awaitable<void> pass_answers(std::shared_ptr<PlainRelay> self, std::shared_ptr<tcp::socket> upstream,
                                            bool asks_to_switch) {
    std::vector<char> buffer(proxy_relay_buffer);
    // The first answer's opening, kept until it tells whether the server
    // switched protocols.
    std::string opening;
    bool deciding = asks_to_switch;
    for (;;) {
      auto [rec, n] = co_await upstream->async_read_some(asio::buffer(buffer), use_tuple);
      std::optional<bool> switched;
      if (deciding && n > 0) {
        opening.append(buffer.data(), n);
        if (const auto answer = read_switch_answer(opening); answer != SwitchAnswer::undecided) {
          switched = answer == SwitchAnswer::switched;
        }
      }
      if (n > 0 && !co_await write_all(self->client_, buffer.data(), n)) break;
      if (switched) {
        deciding = false;
        opening = {};
        self->decide_switch(upstream, *switched);
      }
      if (rec) break;
    }
    // An upstream that ended, or a client that did, before the answer said so.
    if (deciding) self->decide_switch(upstream, false);
    boost::system::error_code ignored;
    if (upstream == self->upstream_) {
      self->client_.shutdown(asio::socket_base::shutdown_send, ignored);
      self->client_.cancel(ignored);
      self->ended_ = true;
    }
    if (--self->running_answers_ == 0) self->answers_done_.cancel();
  }

  void decide_switch(const std::shared_ptr<tcp::socket>& upstream, bool switched) {
    if (upstream != upstream_) return;
    switched_ = switched;
    switch_decided_.cancel();
  }

  asio::awaitable<bool> send_upstream(std::string_view bytes) {
    co_return co_await write_all(*upstream_, bytes.data(), bytes.size());
  }

  // More bytes from the client into pending_; false at its end.
  asio::awaitable<bool> read_more() {
    std::array<char, 16 * 1024> chunk{};
    auto [ec, n] = co_await client_.async_read_some(asio::buffer(chunk), use_tuple);
    pending_.append(chunk.data(), n);
    co_return n > 0 || !ec;
  }

  asio::awaitable<void> forward_requests() {
    for (;;) {
      std::string head_bytes = via_ ? forward_form(head_, *via_) : origin_form(head_);
      head_bytes += "\r\n";
      if (!co_await send_upstream(head_bytes)) co_return;
      RequestBodyFraming body(head_);
      while (!body.done()) {
        if (pending_.empty() && !co_await read_more()) co_return;
        const std::size_t n = body.take(pending_);
        if (body.failed()) co_return;
        if (!co_await send_upstream(std::string_view(pending_).substr(0, n))) co_return;
        pending_.erase(0, n);
      }
      if (head_.upgrade) {
        // What the client sends meanwhile waits for the answer.
        while (!switched_) co_await switch_decided_.async_wait(use_tuple);
        if (ended_) co_return;
        if (*switched_) {
          // Past a switch of protocols the bytes are relayed as they come.
          for (;;) {
            if (!pending_.empty() && !co_await send_upstream(pending_)) co_return;
            pending_.clear();
            if (!co_await read_more()) co_return;
          }
        }
      }
      if (!co_await next_request()) co_return;
    }
  }

  // Reads, checks and admits the next head; false when the connection ends.
  asio::awaitable<bool> next_request() {
    auto buffer = asio::dynamic_buffer(pending_, http_header_limit);
    auto [ec, header_end] = co_await asio::async_read_until(client_, buffer, "\r\n\r\n", use_tuple);
    if (ec || ended_) co_return false;
    auto head = read_proxy_request_head(std::string_view(pending_.data(), header_end));
    if (!head || head->tunnel) {
      co_await stop_answers();
      co_await http_error(client_, 400, "Bad Request");
      co_return false;
    }
    pending_.erase(0, header_end);
    // A request that asks to switch protocols is dialled anew (see above).
    auto admitted =
        co_await admit_request(client_, *shared_, carrier_, *head, head->upgrade ? nullptr : &entry_, host_, port_);
    if (!admitted.entry || (!admitted.upstream && !admitted.error.empty())) co_return false;
    if (admitted.upstream) {
      // Another destination: the earlier connection has answered (the
      // client waited for its answer before it asked again) and is let go.
      co_await stop_answers();
      upstream_ = std::move(admitted.upstream);
      via_ = std::move(admitted.via);
      connection_->hold_upstream(upstream_->native_handle());
      host_ = std::move(admitted.host);
      port_ = admitted.port;
      entry_ = std::move(*admitted.entry);
      start_answers(head->upgrade);
    }
    head_ = std::move(*head);
    co_return true;
  }

  asio::awaitable<void> stop_answers() {
    auto old = std::exchange(upstream_, nullptr);
    connection_->hold_upstream(-1);
    boost::system::error_code ignored;
    if (old) old->close(ignored);
    while (running_answers_ > 0) co_await answers_done_.async_wait(use_tuple);
  }

  asio::any_io_executor strand_;
  Stream& client_;
  std::shared_ptr<ClientConnection> connection_;
  std::shared_ptr<SandboxProxy::Shared> shared_;
  Carrier carrier_;
  ProxyRequestHead head_;
  ProxySessionEntry entry_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string pending_;
  std::shared_ptr<tcp::socket> upstream_;
  std::optional<net_proxy::UpstreamProxy> via_;  // see Connected
  asio::steady_timer answers_done_;
  int running_answers_ = 0;
  bool ended_ = false;
  // Whether the server switched protocols for the request that asked to;
  // none until its answer has said.
  std::optional<bool> switched_;
  asio::steady_timer switch_decided_;
};

// Whether a tunnel's ClientHello may ask for `name`: the tunnel's own host
// (matched both ways round, so that a name under it is not taken for it) or
// a host the session's allow-list admits, judged as the tunnel's host was.
bool server_name_admitted(const ProxySessionEntry& entry, const std::string& tunnel_host, const std::string& name) {
  if (!host_is_well_formed(name)) return false;
  if (host_matches_allow_list(name, {tunnel_host}) && host_matches_allow_list(tunnel_host, {name})) return true;
  return host_matches_allow_list(name, entry.policy.allowed_hosts);
}

// Why a tunnel's first bytes are refused; none when they may go on.
std::optional<std::string> refused_first_bytes(const ClientHelloName& hello, const ProxySessionEntry& entry,
                                               const TunnelDestination& tunnel) {
  switch (hello.status) {
    case ClientHelloName::Status::not_tls:
      return std::nullopt;
    case ClientHelloName::Status::incomplete:
      return fmt::format("a TLS hello longer than {} bytes", kClientHelloReadLimit);
    case ClientHelloName::Status::malformed:
      return fmt::format("a malformed TLS hello ({})", hello.problem);
    case ClientHelloName::Status::complete:
      break;
  }
  if (!hello.server_name) {
    // Without a name a front end serves its default site, which the
    // tunnel's host need not be; a client names no server when it dials an
    // address.
    boost::system::error_code not_address;
    (void)asio::ip::make_address(tunnel.host, not_address);
    if (!not_address) return std::nullopt;
    return std::string("a TLS hello without a server name");
  }
  if (server_name_admitted(entry, tunnel.host, *hello.server_name)) return std::nullopt;
  if (!host_is_well_formed(*hello.server_name)) return std::string("a TLS hello whose server name is no host name");
  return fmt::format("a TLS hello for {}", *hello.server_name);
}

// A refused hello is answered with a fatal access_denied alert before the
// connection is closed, so that the client's TLS library says it was refused
// rather than that the connection broke.
constexpr std::array<char, 7> access_denied_alert{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x31};

// What an admitted tunnel's client sends first is read before any of it is
// relayed (into `first`, which then goes upstream ahead of the relay): a
// front end that many sites share serves the one the ClientHello's
// server_name names, whatever host the tunnel was opened for. A hello
// that names a host the session may not reach, names none for a tunnel
// to a name, or cannot be read is refused; bytes that begin no TLS
// handshake record are relayed as they are. The wait for the first byte
// has no limit, as a relayed tunnel's quiet has none; the whole hello must
// then come within the handshake's time. A server that speaks first is no
// TLS server waiting for a hello, and its tunnel is relayed unread.
// False when the tunnel is refused or ended.
template <class Stream>
asio::awaitable<bool> admit_first_bytes(Stream& client, tcp::socket& upstream, SandboxProxy::Shared& shared,
                                        const Carrier& carrier, const ProxySessionEntry& entry,
                                        const TunnelDestination& tunnel, std::string& first) {
  auto ready = co_await (client.async_wait(asio::socket_base::wait_read, use_tuple) ||
                         upstream.async_wait(asio::socket_base::wait_read, use_tuple));
  if (ready.index() == 1) {
    if (std::get<0>(std::get<1>(ready))) co_return false;
    // Bytes, not the end of the upstream's stream: a server that ends its
    // side before the client has spoken leaves nothing to relay a hello for.
    char byte = 0;
    co_return ::recv(upstream.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  if (std::get<0>(std::get<0>(ready))) co_return false;
  asio::steady_timer timer(client.get_executor());
  timer.expires_after(handshake_limit);
  std::array<char, 4096> chunk{};
  for (;;) {
    const std::size_t room = std::min(chunk.size(), kClientHelloReadLimit - first.size());
    auto got = co_await (client.async_read_some(asio::buffer(chunk.data(), room), use_tuple) ||
                         timer.async_wait(use_tuple));
    if (got.index() == 1) {
      log()->debug("Sandbox proxy client error: deadline has elapsed");
      co_return false;
    }
    auto [ec, n] = std::get<0>(got);
    first.append(chunk.data(), n);
    // A client that ends its side without a byte sent leaves nothing to judge.
    if (first.empty()) co_return ec == asio::error::eof;
    const ClientHelloName hello = read_client_hello_name(first);
    if (hello.status == ClientHelloName::Status::incomplete && first.size() < kClientHelloReadLimit) {
      if (ec) co_return false;
      continue;
    }
    const auto refused = refused_first_bytes(hello, entry, tunnel);
    if (!refused) co_return true;
    log()->info("Sandbox proxy: blocked {} in {} to {}:{}", *refused, tunnel.protocol, tunnel.host, tunnel.port);
    if (hello.server_name && host_is_well_formed(*hello.server_name)) {
      report_block(shared, carrier,
                   BlockedAttempt{entry.session_id, "TLS", *hello.server_name, tunnel.port,
                                  BlockReason::not_on_allow_list, {}, {}});
    }
    co_await write_all(client, access_denied_alert.data(), access_denied_alert.size());
    co_return false;
  }
}

// Keeps SIGPIPE from the calling thread for the rest of its life. A splice
// into a socket whose peer is gone raises it on the thread that splices
// (splice takes no MSG_NOSIGNAL), and where nothing ignores it its default
// ends the whole program; blocked, the write fails with EPIPE alone, and the
// signal left pending on the thread ends with it.
void block_sigpipe_on_this_thread() {
  sigset_t pipe_signal;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

// Moves bytes from `from` to `to` through a pipe until `from` ends, then ends
// `to`'s sending side. Runs on a thread of its own.
void splice_direction(int from, int to) {
  block_sigpipe_on_this_thread();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::shutdown(to, SHUT_WR);
    return;
  }
  ::fcntl(pipe_fds[1], F_SETPIPE_SZ, static_cast<int>(proxy_relay_buffer * 16));
  // No SPLICE_F_MORE: it corks the socket like MSG_MORE, and a small write
  // (a keystroke over ssh, a request line) would wait for the kernel's cork
  // timer before it leaves.
  for (;;) {
    ssize_t in = ::splice(from, nullptr, pipe_fds[1], nullptr, proxy_relay_buffer * 16, SPLICE_F_MOVE);
    if (in < 0 && errno == EINTR) continue;
    if (in <= 0) break;
    while (in > 0) {
      ssize_t out = ::splice(pipe_fds[0], nullptr, to, nullptr, static_cast<std::size_t>(in), SPLICE_F_MOVE);
      if (out < 0 && errno == EINTR) continue;
      if (out <= 0) {
        in = -1;
        break;
      }
      in -= out;
    }
    if (in < 0) break;
  }
  ::shutdown(to, SHUT_WR);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// Where no thread can be started (the machine's task limit is reached) the
// connection is closed, both ends: the client sees it end rather than wait
// on a relay that never runs, and the program goes on.
void start_splice_relay(int client_fd, int upstream_fd, std::shared_ptr<ClientConnection> connection) {
  // Both descriptors are the relay's now, closed only after it ends the connection.
  connection->hold_upstream(upstream_fd);
  const auto close_both = [client_fd, upstream_fd, connection](const std::system_error& error) {
    log()->warn("Sandbox proxy: no thread for a relay ({}); the connection is closed", error.what());
    connection->end();
    ::close(client_fd);
    ::close(upstream_fd);
  };
  try {
    std::thread([client_fd, upstream_fd, connection, close_both] {
      std::thread back;
      try {
        back = std::thread([client_fd, upstream_fd] { splice_direction(upstream_fd, client_fd); });
      } catch (const std::system_error& error) {
        close_both(error);
        return;
      }
      splice_direction(client_fd, upstream_fd);
      back.join();
      connection->end();
      ::close(client_fd);
      ::close(upstream_fd);
    }).detach();
  } catch (const std::system_error& error) {
    close_both(error);
  }
}

// `handshake_key`: where the connection's place is kept until its handshake
// has named its token.
template <class Stream>
asio::awaitable<void> handle_client(Stream client, std::shared_ptr<SandboxProxy::Shared> shared, Carrier carrier,
                                    std::string handshake_key) {
  ConnectionEnd ending(std::make_shared<ClientConnection>(client.native_handle()));
  ClientConnection& connection = *ending.connection;
  connection.move_place(*shared->limits, handshake_key, false);
  if (connection.shut_down()) co_return;
  // The handshake's time runs from the connection: a client inside the
  // sandbox that sends nothing must not hold its socket (and one of the
  // program's descriptors) for ever.
  asio::steady_timer timer(client.get_executor());
  timer.expires_after(handshake_limit);
  std::array<char, 1> first{};
  auto peek = co_await (client.async_receive(asio::buffer(first), asio::socket_base::message_peek, use_tuple) ||
                        timer.async_wait(use_tuple));
  if (peek.index() == 1) {
    log()->debug("Sandbox proxy client sent nothing within {} s", handshake_limit.count());
    co_return;
  }
  auto [pec, peeked] = std::get<0>(peek);
  if (pec && pec != asio::error::eof) {
    log()->debug("Sandbox proxy client error: {}", pec.message());
    co_return;
  }
  connection.heard_from();
  const bool socks = peeked == 1 && first[0] == 5;
  Handshake result;
  bool timed_out = false;
  if (socks) {
    auto outcome = co_await (socks5_handshake(client, *shared, carrier) || timer.async_wait(use_tuple));
    if (outcome.index() == 0) {
      result = std::move(std::get<0>(outcome));
    } else {
      timed_out = true;
    }
  } else {
    auto outcome = co_await (http_handshake(client, *shared, carrier) || timer.async_wait(use_tuple));
    if (outcome.index() == 0) {
      result = std::move(std::get<0>(outcome));
    } else {
      timed_out = true;
    }
  }
  if (timed_out) {
    log()->debug("Sandbox proxy client error: deadline has elapsed");
    co_return;
  }
  if (!result.upstream) {
    log()->debug("Sandbox proxy client error: {}", result.error);
    co_return;
  }
  // Made room for another meanwhile.
  if (connection.shut_down()) co_return;
  // From here the connection counts as its token's.
  connection.move_place(*shared->limits, result.entry->token, true);
  if (!connection.join(shared, *result.entry)) co_return;
  // A loopback tunnel reaches only the session's own ports, whatever name
  // its hello asks for (and the sandbox's relay names every connection to
  // them "localhost", the client's hello naming none when it dialled
  // 127.0.0.1): no front end there serves other sites by that name.
  if (result.tunnel && !host_is_loopback(result.tunnel->host)) {
    connection.hold_upstream(result.upstream->native_handle());
    std::string first;
    bool relayed = co_await admit_first_bytes(client, *result.upstream, *shared, carrier, *result.entry,
                                              *result.tunnel, first);
    if (relayed && !first.empty()) relayed = co_await write_all(*result.upstream, first.data(), first.size());
    connection.hold_upstream(-1);
    if (!relayed || connection.shut_down()) co_return;
  }
  if (result.plain) {
    // One strand: the requests and the answers of the connection share it.
    asio::any_io_executor strand = asio::make_strand(client.get_executor());
    auto relay = std::make_shared<PlainRelay<Stream>>(strand, client, shared, carrier, std::move(*result.plain),
                                                      result.upstream, ending.connection);
    co_await asio::co_spawn(strand, relay->run(), asio::use_awaitable);
    co_return;
  }
  // The bytes move between the two sockets inside the kernel (splice), each
  // direction on a thread of its own, so the relay costs little more than a
  // direct connection.
  boost::system::error_code ec;
  client.native_non_blocking(false, ec);
  result.upstream->native_non_blocking(false, ec);
  const int client_fd = client.release(ec);
  if (ec) co_return;
  const int upstream_fd = result.upstream->release(ec);
  if (ec) {
    connection.end();
    ending.connection.reset();
    ::close(client_fd);
    co_return;
  }
  start_splice_relay(client_fd, upstream_fd, std::move(ending.connection));
}

// After a failed accept (no descriptor left, as a rule) the loop waits a
// moment: trying again at once would spin and fill the log.
template <class Executor>
asio::awaitable<void> pause_after_accept_error(Executor executor) {
  asio::steady_timer pause(executor);
  pause.expires_after(std::chrono::milliseconds(50));
  (void)co_await pause.async_wait(use_tuple);
}

template <class Acceptor>
asio::awaitable<void> accept_loop(std::shared_ptr<Acceptor> acceptor, std::shared_ptr<SandboxProxy::Shared> shared,
                                  std::uint16_t port) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
      log()->info("Sandbox proxy on port {} shutting down", port);
      co_return;
    }
    if (ec) {
      log()->warn("Sandbox proxy accept error: {}", ec.message());
      co_await pause_after_accept_error(acceptor->get_executor());
      continue;
    }
    asio::co_spawn(acceptor->get_executor(), handle_client(std::move(socket), shared, Carrier{}, tcp_handshake_key),
                   asio::detached);
  }
}

// A connection is accepted as a client only when it is a Unix stream socket.
bool stream_socket(int fd) {
  int type = 0;
  int domain = 0;
  socklen_t length = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) return false;
  length = sizeof(int);
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

// One sandbox's carrier: each message brings one client connection as a
// descriptor; bytes without one make up the relay's lines (its one watch
// line, see carrier_lines.hpp); any other descriptor that arrives is closed.
// `handshake_key`: its clients' (see carrier_handshake_key).
asio::awaitable<void> serve_carrier(Carrier carrier, std::shared_ptr<SandboxProxy::Shared> shared,
                                    std::string handshake_key) {
  constexpr std::size_t most_descriptors = 4;
  std::string line;
  bool watched = false;
  for (;;) {
    auto [ec] = co_await carrier->async_wait(asio::socket_base::wait_read, use_tuple);
    if (ec) co_return;
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(most_descriptors * sizeof(int))> control{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t got = ::recvmsg(carrier->native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    std::vector<int> received;
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
      if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
        received.push_back(fd);
      }
    }
    if (got == 1 && received.empty() && (message.msg_flags & MSG_CTRUNC) == 0) {
      if (byte != '\n') {
        if (line.size() <= kCarrierLineLimit) line.push_back(byte);
        continue;
      }
      // One watch a carrier: a sandbox cannot make the proxy keep more.
      if (line.size() <= kCarrierLineLimit && !watched) {
        if (auto token = read_carrier_watch_line(line)) {
          watched = true;
          shared->watch(carrier, *token);
        }
      }
      line.clear();
      continue;
    }
    const bool usable = got > 0 && (message.msg_flags & MSG_CTRUNC) == 0 && received.size() == 1 &&
                        stream_socket(received.front());
    if (!usable) {
      for (const int fd : received) ::close(fd);
      if (got <= 0) co_return;
      continue;
    }
    boost::system::error_code assign_error;
    local_socket client(carrier->get_executor());
    client.assign(asio::local::stream_protocol(), received.front(), assign_error);
    if (assign_error) {
      ::close(received.front());
      continue;
    }
    asio::co_spawn(carrier->get_executor(), handle_client(std::move(client), shared, carrier, handshake_key),
                   asio::detached);
  }
}

asio::awaitable<void> carrier_accept_loop(std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor,
                                          std::shared_ptr<SandboxProxy::Shared> shared) {
  std::uint64_t carriers = 0;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      log()->warn("Sandbox proxy accept error: {}", ec.message());
      co_await pause_after_accept_error(acceptor->get_executor());
      continue;
    }
    asio::co_spawn(acceptor->get_executor(),
                   serve_carrier(std::make_shared<local_socket>(std::move(socket)), shared,
                                 carrier_handshake_key(++carriers)),
                   asio::detached);
  }
}

}  // namespace

SandboxProxy::SandboxProxy(std::filesystem::path unix_socket, ProxyConnectionCaps caps)
    : unix_socket_(std::move(unix_socket)), shared_(std::make_shared<Shared>()) {
  // No connection signs in, so every one counts as waiting: the cap per
  // address is the cap per token, and the one on waiting ones the total.
  shared_->limits = std::make_shared<listener::ConnectionLimits>(listener::ConnectionCaps{
      .max_connections = caps.total, .max_waiting = caps.total, .max_waiting_per_address = caps.per_token, .total_from_fullest = true});
}

SandboxProxy::~SandboxProxy() { stop(); }

Result<std::uint16_t> SandboxProxy::ensure(asio::io_context& io) {
  if (listeners_) return listeners_->port;
  auto listeners = std::make_shared<Listeners>(io);
  boost::system::error_code ec;
  listeners->tcp_acceptor = std::make_shared<tcp::acceptor>(io);
  auto& acceptor = *listeners->tcp_acceptor;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(AppError::environmental(fmt::format("Failed to bind sandbox proxy: {}", ec.message())));
  listeners->port = acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(AppError::environmental(fmt::format("Failed to get proxy address: {}", ec.message())));
  if (!unix_socket_.empty()) {
    std::filesystem::remove(unix_socket_, ec);
    listeners->unix_acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(io);
    auto& ua = *listeners->unix_acceptor;
    ua.open(asio::local::stream_protocol(), ec);
    if (!ec) ua.bind(asio::local::stream_protocol::endpoint(unix_socket_.string()), ec);
    if (!ec) ua.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::unexpected(AppError::environmental(
          fmt::format("Failed to bind sandbox proxy socket {}: {}", unix_socket_.string(), ec.message())));
    }
    std::filesystem::permissions(unix_socket_, std::filesystem::perms::owner_all, ec);
  }
  log()->info("Sandbox proxy listening on 127.0.0.1:{}", listeners->port);
  listeners_ = listeners;
  asio::co_spawn(io, accept_loop(listeners->tcp_acceptor, shared_, listeners->port), asio::detached);
  if (listeners->unix_acceptor) {
    asio::co_spawn(io, carrier_accept_loop(listeners->unix_acceptor, shared_), asio::detached);
  }
  return listeners->port;
}

void SandboxProxy::stop() {
  if (!listeners_) return;
  auto listeners = listeners_;
  auto close = [listeners] {
    boost::system::error_code ignored;
    listeners->tcp_acceptor->close(ignored);
    if (listeners->unix_acceptor) listeners->unix_acceptor->close(ignored);
  };
  if (listeners->io.stopped() || listeners->io.get_executor().running_in_this_thread()) {
    close();
  } else {
    std::promise<void> done;
    asio::post(listeners->io, [&] {
      close();
      done.set_value();
    });
    if (done.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) close();
  }
  if (!unix_socket_.empty()) {
    std::error_code ec;
    std::filesystem::remove(unix_socket_, ec);
  }
  listeners_.reset();
}

bool SandboxProxy::running() const { return listeners_ != nullptr; }
std::uint16_t SandboxProxy::port() const { return listeners_ ? listeners_->port : 0; }

std::string SandboxProxy::register_session(const std::string& session_id, SessionPolicy policy) {
  // The relays of the token it replaces are told no more; none holds the
  // new one yet.
  shared_->forget_watchers(session_id);
  std::string token = shared_->registry.register_session(session_id, std::move(policy));
  // The token it replaces is gone: its connections end as at the session's
  // end. None holds the new one yet.
  shared_->end_session(session_id);
  return token;
}

bool SandboxProxy::add_loopback_port(const std::string& session_id, std::uint16_t port) {
  // Its connections stay: a port only ever opens this way. The relays that
  // watch the session's ports listen on it too.
  return shared_->add_loopback_port(session_id, port);
}

void SandboxProxy::unregister_session(const std::string& session_id) {
  shared_->registry.unregister_session(session_id);
  // After the token is gone: a connection that joins later sees that itself.
  shared_->end_session(session_id);
  shared_->forget_watchers(session_id);
  std::lock_guard lock(shared_->blocked_mutex);
  shared_->told.erase(session_id);
}

void SandboxProxy::set_block_listener(std::function<void(const BlockedAttempt&)> listener) {
  std::lock_guard lock(shared_->blocked_mutex);
  shared_->listener = std::move(listener);
}

std::vector<BlockedAttempt> SandboxProxy::blocked() const {
  std::lock_guard lock(shared_->blocked_mutex);
  return {shared_->blocked.begin(), shared_->blocked.end()};
}

}  // namespace quaverlin::sandbox
