#include "mcp/server_status.hpp"

#include <mutex>
#include <set>
#include <vector>

#include "commands/command_row.hpp"
#include "mcp_auth/server_address.hpp"

namespace quaverlin::mcp {

namespace {

std::mutex status_mutex;
McpServerStatus recorded;
// The ports this process's servers listen on.
std::set<std::uint16_t> listening_servers;

}  // namespace

void record_mcp_server_binding(std::uint16_t preferred, std::optional<std::uint16_t> held,
                               std::optional<std::string> note) {
  {
    std::lock_guard lock(status_mutex);
    recorded.preferred_port = preferred;
    recorded.port = held;
  }
  mcp_auth::record_mcp_server_note(mcp_auth::kMcpServerBindNote, std::move(note));
}

void record_mcp_server_listening(std::uint16_t port, bool listening) {
  std::lock_guard lock(status_mutex);
  if (listening) listening_servers.insert(port);
  else listening_servers.erase(port);
}

McpServerStatus mcp_server_status() {
  McpServerStatus status;
  // The server published its port for the agents; a stopped one no longer holds it.
  const auto published = mcp_auth::listening_mcp_server_port();
  {
    std::lock_guard lock(status_mutex);
    status = recorded;
    status.running = published && listening_servers.contains(*published);
  }
  if (status.running) status.port = published;
  // The bind's note, then what the agents' registrations found, a line each.
  const std::vector<std::string> notes = mcp_auth::mcp_server_notes();
  if (!notes.empty()) {
    std::string text;
    for (const auto& note : notes) {
      if (!text.empty()) text += '\n';
      text += note;
    }
    status.note = std::move(text);
  }
  return status;
}

void register_mcp_server_status_command(commands::CommandTable& table) {
  table.add(commands::command("get_mcp_server_status", [](app::AppState&) { return mcp_server_status(); }));
}

}  // namespace quaverlin::mcp
