#pragma once
// The environment values of an installed MCP server: sealed as one JSON list
// with the data folder's secrets key before they are stored, opened when the
// server is written into the agents or listed, and their ${NAME}
// placeholders expanded against the project's own values.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config_records/mcp_env.hpp"

namespace quaverlin::mcp_servers {

using config_records::McpEnvVarValue;

// The stored form (base64 of the sealed compact JSON array), or an error text.
std::expected<std::string, std::string> encrypt_env_vars(const std::vector<McpEnvVarValue>& values,
                                                         const std::filesystem::path& data_dir);
// The list back, or an error text ("Failed to decode base64: ...",
// "Decryption failed (wrong machine or tampered data)",
// "Failed to deserialize env vars: ...").
std::expected<std::vector<McpEnvVarValue>, std::string> decrypt_env_vars(std::string_view stored,
                                                                         const std::filesystem::path& data_dir);

// "${NAME}" replaced by the map's value (nothing for an unknown name); "$"
// without "{" kept; an unclosed "${NAME" runs to the end.
std::string substitute_env_placeholders(std::string_view text, const std::map<std::string, std::string>& values);

}  // namespace quaverlin::mcp_servers
