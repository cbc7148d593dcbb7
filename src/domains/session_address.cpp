/*
 * Builds session URLs and keeps, in one process-wide atomic, the port they should carry.
 */
#include "domains/session_address.hpp"

#include <atomic>

#include <fmt/format.h>

namespace quaverlin::domains {

namespace {
// Relaxed order is enough for every access, since the number stands alone and publishes no other
// data.
std::atomic<std::uint16_t> serving_port{0};
}  // namespace

std::vector<std::uint16_t> default_proxy_ports() { return {443, 8443}; }

std::string session_domain_url(std::string_view subdomain, std::uint16_t proxy_port) {
  if (proxy_port == 443 || proxy_port == 0) return fmt::format("https://{}.zorv", subdomain);
  return fmt::format("https://{}.zorv:{}", subdomain, proxy_port);
}

void note_serving_proxy_port(std::uint16_t port) { serving_port.store(port, std::memory_order_relaxed); }

void forget_serving_proxy_port(std::uint16_t port) {
  // Clears on a match alone: if the proxy on 443 stops after 8443 was noted, the exchange fails
  // and 8443 stays.
  serving_port.compare_exchange_strong(port, 0, std::memory_order_relaxed);
}

std::uint16_t serving_proxy_port() { return serving_port.load(std::memory_order_relaxed); }

std::string served_session_url(std::string_view subdomain) {
  std::uint16_t port = serving_proxy_port();
  if (port == 0) port = default_proxy_ports().front();
  return session_domain_url(subdomain, port);
}

}  // namespace quaverlin::domains
