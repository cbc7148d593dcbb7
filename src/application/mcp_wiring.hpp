#pragma once
// The local MCP server as a start-up server: bound after the sessions are
// loaded, held in the state's MCP-server slot, stopped at shutdown.

#include <cstdint>
#include <optional>
#include <string>

#include "startup/startup_hooks.hpp"

namespace quaverlin::application {

// The port of the MCP server: QUAVERLIN_MCP_PORT when it holds a port number
// (0 picks a free port, for tests running side by side), else 45007. A value
// that is no port is logged and the default kept.
[[nodiscard]] std::uint16_t mcp_server_port();

[[nodiscard]] startup::ServerStarter mcp_server_starter();

}  // namespace quaverlin::application
