#pragma once
// Tools whose outside connection (an issue tracker) this build does
// not have. They read and check their arguments like the
// finished tools and then answer an error result that says what is missing;
// none of them answers a made-up success.

#include <string_view>

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

// Issue tools: the project's issue tracker.
JsonRpcResponse issue_tool(const ToolCall& call, std::string_view name);

}  // namespace quaverlin::mcp
