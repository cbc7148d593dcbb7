#pragma once
// Tools whose outside connection (forge) this build does
// not have. They read and check their arguments like the
// finished tools and then answer an error result that says what is missing;
// none of them answers a made-up success.

#include <string_view>

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

// Pull-request and CI tools: the session's pull request through its forge.
JsonRpcResponse forge_tool(const ToolCall& call, std::string_view name);

}  // namespace quaverlin::mcp
