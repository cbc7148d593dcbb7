#include "mcp/server_status.hpp"

#include <mutex>

#include "commands/command_row.hpp"
#include "mcp_auth/server_address.hpp"

namespace quaverlin::mcp {

namespace {

std::mutex status_mutex;
McpServerStatus recorded;

}  // namespace

void record_mcp_server_binding(std::uint16_t preferred, std::optional<std::uint16_t> held,
                               std::optional<std::string> note) {
  std::lock_guard lock(status_mutex);
  recorded.preferred_port = preferred;
  recorded.port = held;
  recorded.note = std::move(note);
}

McpServerStatus mcp_server_status() {
  McpServerStatus status;
  {
    std::lock_guard lock(status_mutex);
    status = recorded;
  }
  // The server published while it listens; a stopped one no longer holds a port.
  const auto listening = mcp_auth::listening_mcp_server_port();
  status.running = listening.has_value();
  if (listening) status.port = listening;
  return status;
}

void register_mcp_server_status_command(commands::CommandTable& table) {
  table.add(commands::command("get_mcp_server_status", [](app::AppState&) { return mcp_server_status(); }));
}

}  // namespace quaverlin::mcp
