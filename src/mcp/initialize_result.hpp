#pragma once
// The answer to `initialize`: the protocol revision, the tools capability,
// who we are, and the usage instructions handed to the agent.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quaverlin::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-03-26";
inline constexpr std::string_view kServerName = "quaverlin";
inline constexpr std::string_view kServerVersion = "2.3.11";

// The instructions the endpoint passes to every agent.
std::string_view server_instructions();

// protocolVersion, capabilities {"tools":{}}, serverInfo {name, version}, and
// instructions when given (an empty text included).
json::Value build_initialize_result(std::optional<std::string> instructions);

}  // namespace quaverlin::mcp
