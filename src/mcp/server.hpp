#pragma once
// The MCP server: HTTP/1.1 and cleartext HTTP/2 on 127.0.0.1 port 45007
// (loopback only, never another interface), each request answered by the
// endpoint. Accepting and reading run on the runtime's io threads, each tool
// call on the blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "listener/connection_limits.hpp"
#include "listener/tcp_listener.hpp"
#include "mcp_auth/session_tokens.hpp"

namespace quaverlin::mcp {

inline constexpr std::uint16_t kMcpServerPort = 45007;

struct McpServerOptions {
  std::uint16_t port = kMcpServerPort;  // 0 picks a free port (tests)
  // The process's registry when empty.
  mcp_auth::SessionTokenRegistry* tokens = nullptr;
  // Every client is a local process on loopback, so the count per address
  // is the total: an agent's first request comes at once, and a burst of
  // agents starting together fits.
  listener::ConnectionCaps caps{.max_connections = 512, .max_waiting = 64, .max_waiting_per_address = 64};
  // How long a new connection may take to send its first request with a
  // session's token; once signed in, it may idle between requests longer.
  std::chrono::milliseconds sign_in_deadline = std::chrono::seconds(20);
};

class McpServer final : public app::RunningServer, public std::enable_shared_from_this<McpServer> {
 public:
  // Binds 127.0.0.1:<port> and starts accepting; a bind failure is the
  // internal error "Failed to bind MCP server to port <port>: <system text>".
  static Result<std::shared_ptr<McpServer>> start(app::AppState& state, McpServerOptions options = {});

  ~McpServer() override;
  // Closes the listener ("MCP HTTP server shutting down"); requests already
  // being answered still get their answer.
  void stop() override;

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  McpServer() = default;
  std::shared_ptr<listener::TcpListener> listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
};

// Binds 127.0.0.1:<port>; when the port is taken, lets the port guard stop a
// leftover copy of this program holding it and binds once more. A failure is
// logged as an error naming the holder (agents will report the tools as
// unavailable) and returned. Leaves the state's server slot alone: start-up's
// loopback-server step keeps the server there.
Result<std::shared_ptr<McpServer>> bind_mcp_server(app::AppState& state, McpServerOptions options = {});

// Start-up's step: bind 127.0.0.1:45007; when the port is taken, let the port
// guard stop a leftover copy of this program holding it and bind once more.
// On failure the error log names the holder and says that agents will report
// the tools as unavailable; start-up goes on either way. A server started
// earlier is stopped first. The server is held in the state's MCP-server
// slot. Returns the running server, or nothing.
std::shared_ptr<McpServer> start_mcp_server(app::AppState& state, McpServerOptions options = {});

// Stops the server start_mcp_server started, if any (graceful shutdown).
void stop_mcp_server(app::AppState& state);

}  // namespace quaverlin::mcp
