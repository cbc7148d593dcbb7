#pragma once
// Cleartext HTTP/2 for the MCP server: a client that opens its connection
// with the HTTP/2 preface is served by this connection, each stream checked
// by the same guards and answered by the same endpoint as an HTTP/1.1
// request.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <string_view>

#include "listener/connection_limits.hpp"
#include "mcp/server_shared.hpp"

namespace quaverlin::mcp {

// The 24 bytes an HTTP/2 client sends first.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection over HTTP/2 until either side ends it. `received`
// holds what was read while looking for the preface, the preface included.
void serve_h2c(boost::beast::tcp_stream stream, boost::beast::flat_buffer received,
               std::unique_ptr<listener::ConnectionSlot> slot, std::shared_ptr<ServerShared> shared);

}  // namespace quaverlin::mcp
