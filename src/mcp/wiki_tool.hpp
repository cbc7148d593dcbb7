#pragma once
// The wiki tool: searches the project's wiki or reads one page of it, as
// Markdown text for the agent.

#include "mcp/json_rpc_response.hpp"
#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

JsonRpcResponse wiki_tool(const ToolCall& call);

}  // namespace quaverlin::mcp
