#pragma once
// The timeline tools: the session's checkpoints as a short listing and as a
// graph document. Both only read.

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

JsonRpcResponse timeline_log(const ToolCall& call);
JsonRpcResponse timeline_graph(const ToolCall& call);

// `limit` as timeline_log reads it: a 64-bit integer, else 20; then 1 to 1000.
std::int64_t timeline_limit(const json::Value* limit);

}  // namespace quaverlin::mcp
