#pragma once
// How our MCP server's start went, for the front end: the port it holds
// (another one than the preferred when that was taken) and what was said
// about it, so that "the agents have no tools" is never told by the log alone.

#include <cstdint>
#include <optional>
#include <string>

#include "commands/command_table.hpp"
#include "records/record.hpp"

namespace quaverlin::mcp {

struct McpServerStatus {
  bool running = false;
  std::optional<std::uint16_t> port;
  std::uint16_t preferred_port = 0;
  // Why the server does not hold the preferred port, or does not run, and
  // why agents started here do not reach it (their registration names
  // another running copy's server): one line each.
  std::optional<std::string> note;
};

constexpr auto describe(records::tag<McpServerStatus>) {
  using R = McpServerStatus;
  return records::record<R>("McpServerStatus", records::field("running", &R::running), records::field("port", &R::port),
                            records::field("preferred_port", &R::preferred_port), records::field("note", &R::note));
}

// Start-up's bind of the server: the port asked for, the one held (none
// when it failed) and the note that goes with it (mcp_auth's note about the
// server's bind; the registrations record theirs there too).
void record_mcp_server_binding(std::uint16_t preferred, std::optional<std::uint16_t> held,
                               std::optional<std::string> note);

// A server of this process began or stopped listening on `port`
// (McpServer::start and stop). The status runs while the server of the port
// published for agents (mcp_auth/server_address) listens; the published port
// itself stays after a stop, for the shutdown's withdrawal of the agents'
// registrations that name it.
void record_mcp_server_listening(std::uint16_t port, bool listening);

McpServerStatus mcp_server_status();

// "get_mcp_server_status".
void register_mcp_server_status_command(commands::CommandTable& table);

}  // namespace quaverlin::mcp
