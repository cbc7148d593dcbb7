#pragma once
// The HTTPS reverse proxy behind the names of the local namespace: it
// terminates TLS on 127.0.0.1 with a certificate issued for the name asked
// for, looks the host up in its route table and forwards each request to the
// session's development server (plain HTTP or HTTPS, found out once per
// route) with forwarding headers; WebSocket upgrades become a byte tunnel.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "domains/proxy_routes.hpp"
#include "domains/session_address.hpp"
#include "error/app_error.hpp"
#include "listener/connection_limits.hpp"

namespace quaverlin::domains {

class DynamicCertResolver;

// Request bodies are buffered and capped: a larger one is answered "413
// Payload Too Large" and ends the connection. Answers are relayed as they
// come and need no cap.
inline constexpr std::uint64_t proxy_request_body_limit = 64ull << 20;

// How long the proxy waits for an upstream's answer head, from connecting
// until its status line and headers are in, before it answers 504 Gateway
// Timeout. Once the head is passed on there is no limit: an event stream may
// stay silent for as long as it likes.
inline constexpr std::chrono::seconds proxy_upstream_answer_timeout{60};

// How many connections the proxy holds. Every client is on loopback (a
// browser, a tool, any local process), so the cap is one for all: past it a
// newcomer takes the place of the oldest connection that never sent a
// request, or else of the oldest of all; nobody is turned away.
inline constexpr listener::ConnectionCaps proxy_connection_caps{
    .max_connections = 1024, .max_waiting = 1024, .max_waiting_per_address = 1024};

class ReverseProxy {
 public:
  // A proxy that serves plain HTTP (no server TLS).
  static std::unique_ptr<ReverseProxy> make_plain();
  // A proxy that terminates TLS with certificates signed by the CA given as
  // PEM texts (the first certificate of the text is used).
  static Result<std::unique_ptr<ReverseProxy>> make_tls(std::string_view ca_cert_pem, std::string_view ca_key_pem);

  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;
  // Stops the accept loop; connections already accepted run on.
  ~ReverseProxy();

  // Binds the first free port of `ports` on 127.0.0.1 (0 picks any) and
  // serves on `io`. Starting again replaces the listener.
  Result<void> start(boost::asio::io_context& io, const std::vector<std::uint16_t>& ports = default_proxy_ports());
  void stop();
  [[nodiscard]] bool running() const;
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] bool is_tls() const;

  // For the connections accepted from the next start on.
  void set_connection_caps(listener::ConnectionCaps caps);
  // For the requests that come from now on.
  void set_upstream_answer_timeout(std::chrono::steady_clock::duration timeout);

  void add_route(std::string_view subdomain, std::string target_host, std::uint16_t target_port);
  void remove_route(std::string_view subdomain);
  // As ProxyRoutes::remove_unless_led_elsewhere.
  bool remove_route_unless_led_elsewhere(std::string_view subdomain, std::uint16_t target_port);
  [[nodiscard]] std::vector<DomainRouteInfo> list_routes() const;
  [[nodiscard]] std::shared_ptr<DynamicCertResolver> resolver() const;

  // What every connection shares (defined with the connection code).
  struct Shared;

 private:
  ReverseProxy();
  struct Listener;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Listener> listener_;
};

}  // namespace quaverlin::domains
