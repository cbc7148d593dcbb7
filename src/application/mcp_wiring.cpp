#include "application/mcp_wiring.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "logging/logger.hpp"
#include "mcp/server.hpp"
#include "mcp_auth/server_address.hpp"

namespace quaverlin::application {

std::uint16_t mcp_server_port() {
  const char* configured = std::getenv("QUAVERLIN_MCP_PORT");
  if (configured == nullptr || *configured == '\0') return mcp::kMcpServerPort;
  const std::string_view text(configured);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) {
    logging::logger("quaverlin_lib")
        ->warn("QUAVERLIN_MCP_PORT '{}' is not a port number; the MCP server uses port {}", text, mcp::kMcpServerPort);
    return mcp::kMcpServerPort;
  }
  return port;
}

startup::ServerStarter mcp_server_starter() {
  return startup::ServerStarter{
      .name = "MCP server",
      .slot = &app::AppState::mcp_server,
      .start = [](app::AppState& state) -> Result<std::shared_ptr<app::RunningServer>> {
        mcp::McpServerOptions options;
        options.port = mcp_server_port();
        auto server = mcp::bind_mcp_server(state, options);
        if (!server) return fail(server.error());
        mcp_auth::publish_mcp_server_port((*server)->port());
        return std::shared_ptr<app::RunningServer>(std::move(*server));
      }};
}

}  // namespace quaverlin::application
