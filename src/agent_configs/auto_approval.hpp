#pragma once
// Letting an agent CLI run our MCP server's tools without asking, written
// into the CLI's own settings file (no CLI is started):
//
//   claude-code  ~/.claude/settings.json  permissions.allow holds "mcp__quaverlin__*"
//   opencode     opencode.json            permission."quaverlin_*" = "allow"
//   gemini-cli   gemini/settings.json     mcpServers.quaverlin.trust = true
//   codex        config.toml              [apps.quaverlin] default_tools_approval_mode = "auto"
//
// Removing takes out the allowances of both "quaverlin" and "quaverlin-dev".
// Everything else in the files stays byte for byte.

#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::agent_configs {

// Both fail (internal error) when the file cannot be read, parsed or
// written; other agent types succeed without doing anything.
Result<void> enable_tool_auto_approval(std::string_view agent_type);
Result<void> remove_tool_auto_approval(std::string_view agent_type);

}  // namespace quaverlin::agent_configs
