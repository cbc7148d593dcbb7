#pragma once
// A port the environment may choose, as the MCP server's and the local
// domain system's are: tests running side by side give each program free
// ports of its own.

#include <cstdint>

namespace quaverlin::application {

// The port number `variable` holds (0: any free port), or `fallback` when it
// is unset or empty. A value that is no port is logged and `fallback` kept.
[[nodiscard]] std::uint16_t port_from_variable(const char* variable, std::uint16_t fallback);

}  // namespace quaverlin::application
