#pragma once
// The bug hunt's tools: what has been found, and reporting a confirmed bug.

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

JsonRpcResponse excavator_list(const ToolCall& call);
JsonRpcResponse excavator_add(const ToolCall& call);

}  // namespace quaverlin::mcp
