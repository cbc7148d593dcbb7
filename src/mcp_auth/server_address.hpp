#pragma once
// Where agents reach our MCP server: the loopback port it actually listens
// on, published by the server's start-up once bound. Registrations in the
// agents' configurations, the sandbox's proxy and the agents' variables all
// read it here, so none of them names a port the server may not hold.
//
// With it, what was found on the way that keeps agents from the server, or
// sends them to another port: the server's own bind and each agent type's
// registration say it here, and the front end shows it (mcp/server_status).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::mcp_auth {

void publish_mcp_server_port(std::uint16_t port);
// The port, or none while no server of this process listens.
[[nodiscard]] std::optional<std::uint16_t> listening_mcp_server_port();
// "http://127.0.0.1:<port>/mcp".
[[nodiscard]] std::string mcp_server_url(std::uint16_t port);

// What a note is about: the server's bind, or the registration of one agent
// type ("claude-code", ...).
inline constexpr std::string_view kMcpServerBindNote = "bind";
[[nodiscard]] std::string mcp_registration_note_about(std::string_view agent_type);
// Records what is said about `about`, replacing what was said before; none
// takes it back.
void record_mcp_server_note(std::string_view about, std::optional<std::string> note);
// The notes in effect: the bind's first, then the registrations' by agent type.
[[nodiscard]] std::vector<std::string> mcp_server_notes();

}  // namespace quaverlin::mcp_auth
