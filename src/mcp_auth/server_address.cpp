#include "mcp_auth/server_address.hpp"

#include <atomic>

#include <fmt/format.h>

namespace quaverlin::mcp_auth {

namespace {
std::atomic<std::uint16_t> listening_port{0};
}  // namespace

void publish_mcp_server_port(std::uint16_t port) { listening_port.store(port); }

std::optional<std::uint16_t> listening_mcp_server_port() {
  const std::uint16_t port = listening_port.load();
  if (port == 0) return std::nullopt;
  return port;
}

std::string mcp_server_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/mcp", port); }

}  // namespace quaverlin::mcp_auth
