#pragma once
// Where agents reach our MCP server: the loopback port it actually listens
// on, published by the server's start-up once bound. Registrations in the
// agents' configurations, the sandbox's proxy and the agents' variables all
// read it here, so none of them names a port the server may not hold.

#include <cstdint>
#include <optional>
#include <string>

namespace quaverlin::mcp_auth {

void publish_mcp_server_port(std::uint16_t port);
// The port, or none while no server of this process listens.
[[nodiscard]] std::optional<std::uint16_t> listening_mcp_server_port();
// "http://127.0.0.1:<port>/mcp".
[[nodiscard]] std::string mcp_server_url(std::uint16_t port);

}  // namespace quaverlin::mcp_auth
