#pragma once
// Registering our MCP server ("quaverlin") in each agent CLI's own
// configuration: through the CLI's own `mcp` subcommands for Claude Code and
// Codex, in Gemini CLI's settings.json and in opencode.json for OpenCode. The
// address is the one the server listens on (mcp_auth/server_address).
//
// One registration serves every session: it sends the session's token from
// the agent's environment (QUAVERLIN_MCP_TOKEN, set when the agent starts)
// through each CLI's own way of taking a header from the environment. A
// registration that names another address or no token (an older one, or one
// a crash left behind with other values) is replaced, unless it names the
// server of another running instance of this program (other_instance.hpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/agent_configs.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"

namespace quaverlin::agent_configs {

inline constexpr std::string_view kMcpEntryName = "quaverlin";
// "Authorization: Bearer ${QUAVERLIN_MCP_TOKEN}" (expanded by the CLI when it connects).
[[nodiscard]] std::string mcp_authorization_header();
// OpenCode's entry: {"type": "remote", "url": U, "headers": {...}}.
[[nodiscard]] json::Value opencode_mcp_entry(std::string_view url);
// Gemini CLI's entry: {"url": U, "type": "http", "headers": {...}}.
[[nodiscard]] json::Value gemini_mcp_entry(std::string_view url);

// The arguments that add our server for `agent_type` (empty for OpenCode and
// types without a CLI registration).
[[nodiscard]] std::vector<std::string> mcp_add_args(std::string_view agent_type, std::string_view url);

// Makes the registration of one agent type current. Fails when the MCP
// server is not listening, when the CLI cannot be started, or when a
// settings file cannot be read, parsed or written; a CLI that refuses the
// add is logged and counts as done.
Result<void> ensure_agent_mcp_config(std::string_view agent_type, std::string_view executable_path);

// Makes the registration of `config`'s agent type current (as above), and
// with it the tool auto-approval kept inside the registration entry (Gemini
// CLI's "trust") when the configuration has auto_approve_tools: the entry
// leaves whole when the program ends (withdraw_agent_mcp_config), and is
// written again without it, so each writing of it puts the allowance back.
// The other agent types keep their allowance outside the entry, and it is
// left as it is.
Result<void> ensure_agent_registration(const db::AgentConfig& config);

// For the first configuration of each agent type, in order
// (ensure_agent_registration); failures are logged.
void ensure_agent_mcp_configs(const std::vector<db::AgentConfig>& configs);
void remove_agent_mcp_configs(const std::vector<db::AgentConfig>& configs);

// Removes the registration of the agent type of `config` when it still names
// our server at `port`: one another running instance has put in its place
// since is that instance's, and stays. Failures are logged.
void withdraw_agent_mcp_config(const db::AgentConfig& config, std::uint16_t port);

// Inner steps, public for the installed-server writer.
Result<void> remove_mcp_entry_via_cli(std::string_view program);

}  // namespace quaverlin::agent_configs
