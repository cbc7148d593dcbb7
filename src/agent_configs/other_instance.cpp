/*
 * Picks the earliest loopback address out of a registration's text and checks who holds its port,
 * so that a caller can tell a running copy's registration from a stale one.
 */
#include "agent_configs/other_instance.hpp"

#include <unistd.h>

#include <charconv>

#include "port_guard/port_guard.hpp"

namespace quaverlin::agent_configs {

std::optional<std::uint16_t> registered_loopback_port(std::string_view text) {
  std::optional<std::uint16_t> first;
  std::size_t first_at = std::string_view::npos;
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    const auto at = text.find(host);
    if (at == std::string_view::npos || at > first_at) continue;
    const char* digits = text.data() + at + host.size();
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(digits, text.data() + text.size(), port);
    if (error != std::errc() || port == 0) continue;
    first = port;
    first_at = at;
  }
  return first;
}

std::optional<std::uint32_t> other_instance_serving(std::string_view text) {
  const auto port = registered_loopback_port(text);
  if (!port) return std::nullopt;
  const auto holder = port_guard::find_port_holder(*port, port_guard::Protocol::tcp);
  // Each test rules out a holder that is no other copy: this process itself, a different program,
  // or one without the instance lock.
  if (!holder || holder->pid == static_cast<std::uint32_t>(::getpid()) || !holder->is_quaverlin ||
      !port_guard::holds_instance_lock(holder->pid)) {
    return std::nullopt;
  }
  return holder->pid;
}

}  // namespace quaverlin::agent_configs
