/*
 * Describes the MCP server to start-up as a name, a state slot and a function that binds it on the
 * configured port.
 */
#include "application/mcp_wiring.hpp"

#include "application/port_variable.hpp"
#include "mcp/server.hpp"
#include "mcp_auth/server_address.hpp"

namespace quaverlin::application {

std::uint16_t mcp_server_port() { return port_from_variable("QUAVERLIN_MCP_PORT", mcp::kMcpServerPort); }

startup::ServerStarter mcp_server_starter() {
  return startup::ServerStarter{
      .name = "MCP server",
      .slot = &app::AppState::mcp_server,
      .start = [](app::AppState& state) -> Result<std::shared_ptr<app::RunningServer>> {
        mcp::McpServerOptions options;
        options.port = mcp_server_port();
        auto server = mcp::bind_mcp_server(state, options);
        if (!server) return fail(server.error());
        // Read from the bound server, not from options: with QUAVERLIN_MCP_PORT=0 the requested
        // port is 0, which no client could reach. A failed bind returns before anything is
        // published.
        mcp_auth::publish_mcp_server_port((*server)->port());
        return std::shared_ptr<app::RunningServer>(std::move(*server));
      }};
}

}  // namespace quaverlin::application
