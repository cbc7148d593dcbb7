/*
 * Answers DNS queries for the local namespace over UDP and TCP on the loopback address.
 * handle_dns_query turns query bytes into answer bytes without touching a socket, and both
 * transports call it: udp_loop per datagram, tcp_connection per length-prefixed message on a
 * connection that tcp_loop accepted and serve_tcp admitted. The coroutines share the route table
 * and the atomic unrouted mode with DnsServer through shared pointers, so a change made while
 * serving reaches later queries. start binds both sockets before it spawns a loop; stop closes
 * them, which ends both loops.
 */
#include "domains/dns_server.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include "domains/dns_message.hpp"
#include "domains/io_close.hpp"
#include "logging/logger.hpp"
#include "port_guard/port_guard.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::domains {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using error::AppError;
// Awaited operations hand back their error code in a tuple instead of throwing. The loops depend
// on this: an exception would leave the coroutine, and since it is spawned detached, the loop
// would end without a word.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::domain::dns"); }

std::string ascii_lower(std::string text) {
  for (char& c : text) c = text::ascii_lower(c);
  return text;
}

// The proxy's address for an A question; no record for any other type (the
// proxy listens on IPv4 alone).
void add_answer(DnsMessage& answer, const DnsQuestion& q) {
  // An AAAA question for a name of ours therefore stays in the answer with NOERROR and no record,
  // which tells the client that the name exists but has no address of that type.
  if (q.type != dns_type_a) return;
  DnsRecord rec;
  rec.labels = q.labels;
  rec.klass = dns_class_in;
  rec.ttl = dns_answer_ttl;
  rec.type = dns_type_a;
  const auto bytes = proxy_address().to_bytes();
  rec.data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  answer.answers.push_back(std::move(rec));
}

}  // namespace

Result<std::vector<std::uint8_t>> handle_dns_query(std::span<const std::uint8_t> query, const DnsRoutes& routes,
                                                   UnroutedNames unrouted) {
  // Nothing is answered to bytes that do not parse. The caller decides what follows: the UDP loop
  // drops the datagram, the TCP connection ends.
  auto parsed = parse_dns_message(query);
  if (!parsed) return std::unexpected(AppError::internal(fmt::format("Failed to parse DNS query: {}", parsed.error().text())));
  const DnsMessage& q = *parsed;

  DnsMessage answer;
  // The client matches an answer to its query by this id, so it is echoed unchanged.
  answer.id = q.id;
  answer.response = true;
  answer.opcode = 0;
  answer.authoritative = true;
  answer.recursion_desired = q.recursion_desired;
  answer.rcode = dns_rcode_noerror;
  if (q.edns) {
    // An OPT record goes out only when the query carried one. The size is the client's own, raised
    // to 512 when smaller: 100 becomes 512, 4096 stays.
    answer.edns = DnsEdns{.udp_size = std::max<std::uint16_t>(q.edns->udp_size, 512), .version = 0, .dnssec_ok = false};
    // Another EDNS version is answered before any name is looked at, with the questions and no
    // records. answer.edns must be set by now, because the upper bits of the code 16 travel in the
    // OPT record.
    if (q.edns->version != 0) {
      answer.rcode = dns_rcode_badvers;
      answer.questions = q.questions;
      auto bytes = encode_dns_message(answer);
      if (!bytes) return std::unexpected(AppError::internal(fmt::format("Failed to encode DNS BADVERS response: {}", bytes.error().text())));
      return bytes;
    }
  }

  for (const auto& question : q.questions) {
    // Only names whose last label is the namespace's are ours; the test is on
    // whole labels, so "xzorv" is somebody else's name.
    if (question.labels.empty() || ascii_lower(question.labels.back()) != local_namespace_label) {
      answer.rcode = dns_rcode_nxdomain;
      continue;
    }
    // Lower-casing meets what DnsRoutes::routed expects. The 2 below counts the dot before the
    // label and the root dot: "a.b.zorv." has 9 characters, and 9 - 4 - 2 leaves the 3 of "a.b";
    // "zorv." has 5, which is not above 6, and gives "".
    std::string presentation = ascii_lower(question.presentation());
    // "a.b.zorv." gives "a.b"; the bare namespace name gives "".
    std::string subdomain = presentation.size() > local_namespace_label.size() + 2
                                ? presentation.substr(0, presentation.size() - local_namespace_label.size() - 2)
                                : std::string();
    // The route table matters in this mode alone; in the other one every name of the namespace
    // gets the proxy's address.
    if (unrouted == UnroutedNames::nxdomain && !routes.routed(subdomain)) {
      answer.rcode = dns_rcode_nxdomain;
      continue;
    }
    add_answer(answer, question);
    answer.questions.push_back(question);
    answer.rcode = dns_rcode_noerror;
  }
  auto bytes = encode_dns_message(answer);
  if (!bytes) return std::unexpected(AppError::internal(fmt::format("Failed to encode DNS response: {}", bytes.error().text())));
  return bytes;
}

// What start leaves behind for stop. DnsServer counts as running exactly while it holds one of
// these.
struct DnsServer::Listeners {
  asio::io_context& io;
  std::uint16_t port = 0;
  // The loops own the sockets; the record keeps handles to close them.
  std::weak_ptr<udp::socket> udp_socket;
  std::weak_ptr<tcp::acceptor> acceptor;

  explicit Listeners(asio::io_context& ctx) : io(ctx) {}
};

namespace {

using UnroutedCell = std::shared_ptr<std::atomic<UnroutedNames>>;

// Serves one datagram at a time, so a single buffer and a single sender endpoint are enough: the
// answer is sent before the next receive overwrites them.
asio::awaitable<void> udp_loop(std::shared_ptr<udp::socket> socket, std::shared_ptr<DnsRoutes> routes,
                               UnroutedCell unrouted) {
  // One byte more than a query may have, so that a longer datagram shows.
  std::array<std::uint8_t, dns_udp_buffer + 1> buffer{};
  udp::endpoint sender;
  for (;;) {
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), sender, use_tuple);
    // stop closes the socket, which aborts a waiting receive. The is_open test covers a close that
    // came while no receive was pending: the next one then fails with another error, and without
    // the test the loop would retry on a closed socket forever.
    if (ec == asio::error::operation_aborted || !socket->is_open()) {
      log()->info("DNS UDP server shutting down");
      co_return;
    }
    if (ec) {
      log()->warn("DNS UDP recv error: {}", ec.message());
      continue;
    }
    // 512 bytes received is a full-sized query that passes; 513 means the datagram was at least
    // that long and may have been cut off.
    if (n > dns_udp_buffer) {
      log()->warn("DNS UDP recv error: datagram longer than {} bytes", dns_udp_buffer);
      continue;
    }
    auto answer = handle_dns_query(std::span<const std::uint8_t>(buffer.data(), n), *routes, unrouted->load());
    // A query that fails gets no reply, and the loop goes on for the other clients.
    if (!answer) continue;
    boost::system::error_code send_ec;
    socket->send_to(asio::buffer(*answer), sender, 0, send_ec);
    if (send_ec) log()->warn("Failed to send DNS UDP response: {}", send_ec.message());
  }
}

// Ordinary ends of a connection, not worth a warning: the client left, the idle time ran out
// (Beast's timeout), or an eviction closed the socket and aborted the pending operation.
bool quiet_close(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::operation_aborted || ec == boost::beast::error::timeout;
}

// One object for the accept loop and its connections. Each holds it by shared pointer, so a
// connection still open after stop, or after the DnsServer is gone, keeps valid routes and
// settings.
struct TcpShared {
  std::shared_ptr<DnsRoutes> routes;
  UnroutedCell unrouted;
  std::shared_ptr<listener::ConnectionLimits> limits;
  std::chrono::milliseconds idle;
};

// The coroutine owns the stream and the slot through its parameters, so each co_return destroys
// both and thereby closes the socket.
asio::awaitable<void> tcp_connection(std::shared_ptr<boost::beast::tcp_stream> connection,
                                     std::unique_ptr<listener::ConnectionSlot> slot, std::shared_ptr<TcpShared> shared) {
  auto& stream = *connection;
  std::array<std::uint8_t, 2> prefix{};
  std::vector<std::uint8_t> payload;
  for (;;) {
    // A query, prefix and all, within the idle time.
    stream.expires_after(shared->idle);
    // The deadline is set once per round and is not renewed by partial progress: the prefix, the
    // payload and the write of the answer share it, so a client sending one byte at a time cannot
    // stretch it.
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), use_tuple);
    if (ec) {
      if (!quiet_close(ec)) log()->warn("DNS TCP read error: {}", ec.message());
      co_return;
    }
    // Big-endian, as DNS over TCP frames its messages: 0x01 0x2C gives 300. Two bytes also bound
    // the payload allocated below to 65535.
    const std::size_t length = static_cast<std::size_t>((prefix[0] << 8) | prefix[1]);
    // An empty message is skipped without reaching the parser or marking the slot, and the next
    // round starts a new deadline.
    if (length == 0) continue;
    payload.assign(length, 0);
    auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(payload), use_tuple);
    if (ec2) {
      if (!quiet_close(ec2)) log()->warn("DNS TCP payload read error: {}", ec2.message());
      co_return;
    }
    // Reported only once a whole query has been read, so a connection that sent just a prefix
    // still counts as one that never asked anything when room has to be made.
    slot->heard_from();
    auto answer = handle_dns_query(payload, *shared->routes, shared->unrouted->load());
    if (!answer) {
      log()->warn("Failed to handle DNS TCP query: {}", answer.error().display());
      co_return;
    }
    // The prefix has 16 bits and could not state a larger size; the client would then lose the
    // boundary between messages.
    if (answer->size() > 0xFFFF) {
      log()->warn("DNS TCP response too large: {} bytes", answer->size());
      co_return;
    }
    std::array<std::uint8_t, 2> out_prefix{static_cast<std::uint8_t>(answer->size() >> 8),
                                           static_cast<std::uint8_t>(answer->size() & 0xFF)};
    // Prefix and answer go out as one gathered write. The buffers only point at out_prefix and
    // answer, which live in the coroutine frame until the write completes.
    std::array<asio::const_buffer, 2> parts{asio::buffer(out_prefix), asio::buffer(*answer)};
    auto [ec3, n3] = co_await asio::async_write(stream, parts, use_tuple);
    if (ec3) {
      if (!quiet_close(ec3)) log()->warn("DNS TCP response write error: {}", ec3.message());
      co_return;
    }
  }
}

// Admits an accepted connection (making room when the cap is reached) and
// serves it, or closes it at once.
void serve_tcp(tcp::socket socket, const std::shared_ptr<TcpShared>& shared) {
  auto slot = listener::admit_accepted(*shared->limits, socket);
  if (!slot) return;
  // The socket's executor is a strand of its own: the close below and the
  // connection's steps never run at once.
  auto stream = std::make_shared<boost::beast::tcp_stream>(std::move(socket));
  // Copied before the spawn below moves the stream pointer away, since the order in which call
  // arguments are evaluated is not fixed. For the same reason on_evict is set while the slot is
  // still held here.
  const auto executor = stream->get_executor();
  // Closing cancels the read the connection waits in, which then ends.
  slot->on_evict([weak = std::weak_ptr<boost::beast::tcp_stream>(stream), executor] {
    // Posted rather than closed directly, because an eviction may be called from outside this
    // connection's strand. The weak pointer makes the close do nothing when the connection has
    // ended by then.
    asio::post(executor, [weak] {
      boost::system::error_code ignored;
      if (auto open = weak.lock()) open->socket().close(ignored);
    });
  });
  asio::co_spawn(executor, tcp_connection(std::move(stream), std::move(slot), shared), asio::detached);
}

asio::awaitable<void> tcp_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<TcpShared> shared) {
  asio::steady_timer pause(acceptor->get_executor());
  for (;;) {
    // Each accepted socket gets a new strand over the acceptor's executor; serve_tcp relies on it
    // to keep an eviction and the connection's own steps apart.
    auto [ec, socket] =
        co_await acceptor->async_accept(asio::any_io_executor(asio::make_strand(acceptor->get_executor())), use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
      log()->info("DNS TCP server shutting down");
      co_return;
    }
    if (ec) {
      // Out of descriptors and the like: a short pause rather than a spin.
      log()->warn("DNS TCP accept error: {}", ec.message());
      pause.expires_after(std::chrono::milliseconds(50));
      // A stop during the pause is noticed right after it: the next accept fails on the closed
      // acceptor and the is_open test ends the loop.
      co_await pause.async_wait(use_tuple);
      continue;
    }
    serve_tcp(std::move(socket), shared);
  }
}

constexpr std::string_view kServerLabel = "The Quaverlin DNS server";

std::string port_conflict(std::uint16_t port, std::string_view protocol, const boost::system::error_code& ec) {
  return fmt::format("{} cannot listen on 127.0.0.1 port {} ({}): {}.{}", kServerLabel, port, protocol, ec.message(),
                     ec == asio::error::address_in_use ? " Another program holds the port." : "");
}

}  // namespace

// Routes and mode exist from construction, apart from the listeners, so they can be set before
// start and survive a stop followed by another start.
DnsServer::DnsServer(DnsTcpLimits limits)
    : limits_(limits),
      routes_(std::make_shared<DnsRoutes>()),
      unrouted_(std::make_shared<std::atomic<UnroutedNames>>(UnroutedNames::resolve_to_proxy)) {}

DnsServer::~DnsServer() { stop(); }

bool DnsServer::running() const { return listeners_ != nullptr; }

std::uint16_t DnsServer::port() const { return listeners_ ? listeners_->port : 0; }

// Works on local sockets and stores nothing in the server until both protocols are bound, so a
// failed start leaves it stopped and able to be started again. The UDP bind settles the port
// number and TCP has to follow it.
Result<void> DnsServer::start(asio::io_context& io, std::uint16_t port) {
  if (listeners_) return {};
  auto address = asio::ip::make_address_v4("127.0.0.1");
  // Port 0 asks for any free port: the system picks the UDP one, and its
  // TCP twin may already be taken by an unrelated connection, so a few
  // other picks are tried before giving up. A named port is tried once.
  const int attempts = port == 0 ? 16 : 1;
  std::shared_ptr<udp::socket> udp_socket;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::uint16_t bound = 0;
  // Each call makes a new socket, as one that is already open cannot be opened again. It binds the
  // requested port, so with 0 the system picks anew each time.
  const auto bind_udp = [&] {
    udp_socket = std::make_shared<udp::socket>(io);
    boost::system::error_code ec;
    udp_socket->open(udp::v4(), ec);
    if (!ec) udp_socket->bind(udp::endpoint(address, port), ec);
    return ec;
  };
  for (int attempt = 1;; ++attempt) {
    auto ec = bind_udp();
    if (ec == asio::error::address_in_use && port != 0) {
      // A leftover copy of this program (an earlier run that hung on its
      // way out, or was stopped) may still hold the port: it is ended and
      // the bind tried once more. Any other holder is named to the user.
      if (port_guard::reap_port_holder(port, port_guard::Protocol::udp)) ec = bind_udp();
      if (ec == asio::error::address_in_use) {
        return std::unexpected(AppError::environmental(
            port_guard::describe_port_conflict(kServerLabel, port, port_guard::Protocol::udp)));
      }
    }
    if (ec) return std::unexpected(AppError::environmental(port_conflict(port, "UDP", ec)));
    // With port 0 the real number is known only after the bind; TCP must be given this one, not
    // the 0.
    bound = udp_socket->local_endpoint().port();

    acceptor = std::make_shared<tcp::acceptor>(io);
    acceptor->open(tcp::v4(), ec);
    // On POSIX systems this lets a restart bind while connections of an earlier run still linger
    // in TIME_WAIT.
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(tcp::endpoint(address, bound), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    // The first step that fails skips the later ones and leaves its error in ec, so reaching the
    // break means open, option, bind and listen all succeeded.
    if (!ec) break;
    // One half is of no use without the other, so the UDP port is given up too. A named port
    // returns its TCP error at once; port 0 does so after the 16th pick.
    udp_socket->close();
    if (attempt >= attempts) return std::unexpected(AppError::environmental(port_conflict(bound, "TCP", ec)));
  }
  log()->info("DNS server listening on 127.0.0.1:{} (udp/tcp)", bound);

  auto listeners = std::make_shared<Listeners>(io);
  listeners->port = bound;
  listeners->udp_socket = udp_socket;
  listeners->acceptor = acceptor;
  listeners_ = listeners;
  // Both sockets are already open, so queries that arrive before the loops first run wait in the
  // system's queues.
  asio::co_spawn(io, udp_loop(udp_socket, routes_, unrouted_), asio::detached);
  // The limits are made anew for each start, so connections left from an earlier run are not
  // counted in them.
  auto tcp_shared = std::make_shared<TcpShared>(
      TcpShared{routes_, unrouted_, std::make_shared<listener::ConnectionLimits>(limits_.caps), limits_.idle});
  asio::co_spawn(io, tcp_loop(acceptor, std::move(tcp_shared)), asio::detached);
  return {};
}

// Does nothing on a stopped server, which lets the destructor follow an explicit stop. A lock that
// yields null means that the loop has already ended and released its socket.
void DnsServer::stop() {
  if (!listeners_) return;
  auto udp_socket = listeners_->udp_socket.lock();
  auto acceptor = listeners_->acceptor.lock();
  // Asio sockets must not be used from two threads at once, so they are closed on the io context
  // that runs the loops. The wait is needed as well: the lambda refers to locals of this function.
  run_on_io_and_wait(listeners_->io, [&] {
    boost::system::error_code ignored;
    if (udp_socket) udp_socket->close(ignored);
    if (acceptor) acceptor->close(ignored);
  });
  listeners_.reset();
}

}  // namespace quaverlin::domains
