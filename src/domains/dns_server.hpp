#pragma once
// The authoritative resolver of the local namespace: answers every name
// ending in the label "zorv" with 127.0.0.1, where the HTTPS reverse proxy
// listens (a name without a route too, unless those are set to get
// NXDOMAIN), NXDOMAIN for everything else; it never forwards or recurses.
// Listens on 127.0.0.1 over UDP and TCP.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "domains/dns_routes.hpp"
#include "error/app_error.hpp"
#include "listener/connection_limits.hpp"

namespace quaverlin::domains {

// Unprivileged by default; the name-resolution rule points the namespace at it.
inline constexpr std::uint16_t default_dns_port = 10053;
inline constexpr std::uint32_t dns_answer_ttl = 300;
inline constexpr std::size_t dns_udp_buffer = 512;

// What a name of the namespace without a route gets: 127.0.0.1, where the
// reverse proxy answers "No route configured", or NXDOMAIN, so that the name
// of a stopped session stops resolving at all.
enum class UnroutedNames { resolve_to_proxy, nxdomain };

// Answers one query; an internal error when it cannot be parsed or answered.
Result<std::vector<std::uint8_t>> handle_dns_query(std::span<const std::uint8_t> query, const DnsRoutes& routes,
                                                   UnroutedNames unrouted = UnroutedNames::resolve_to_proxy);

// What a client may hold of the server over TCP. Resolvers use TCP for the
// rare answer too long for a datagram, so few connections are ever open: past
// the cap the oldest makes room (those that never sent a query first), and a
// connection with no query for the idle time is closed.
struct DnsTcpLimits {
  listener::ConnectionCaps caps{.max_connections = 64, .max_waiting = 64, .max_waiting_per_address = 64};
  std::chrono::milliseconds idle = std::chrono::seconds(10);
};

class DnsServer {
 public:
  explicit DnsServer(DnsTcpLimits limits = {});
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;
  // Stops the server.
  ~DnsServer();

  // Binds 127.0.0.1:<port> over UDP and TCP (port 0 picks a free port, the
  // same for both) and serves on `io`. Starting a running server does nothing.
  // A named port a leftover copy of this program still holds is taken back
  // from it (the copy is ended, which may take a few seconds); a port held
  // by anyone else is an environmental error naming the holder.
  Result<void> start(boost::asio::io_context& io, std::uint16_t port = default_dns_port);
  // Closes both listeners; accepted TCP connections end at their idle time.
  void stop();
  [[nodiscard]] bool running() const;
  // The port bound (0 when not running).
  [[nodiscard]] std::uint16_t port() const;

  // Takes effect for the next query.
  void set_unrouted_names(UnroutedNames mode) { *unrouted_ = mode; }

  void add_route(std::string_view subdomain) { routes_->add(subdomain); }
  void remove_route(std::string_view subdomain) { routes_->remove(subdomain); }
  [[nodiscard]] const DnsRoutes& routes() const { return *routes_; }

 private:
  struct Listeners;
  DnsTcpLimits limits_;
  std::shared_ptr<DnsRoutes> routes_;
  std::shared_ptr<std::atomic<UnroutedNames>> unrouted_;
  std::shared_ptr<Listeners> listeners_;
};

}  // namespace quaverlin::domains
