#pragma once
// `get_review_threads`: the review threads of the caller's pull request with
// the review status their markers give them, as one Markdown report. It only
// reads.

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

JsonRpcResponse get_review_threads(const ToolCall& call);

}  // namespace quaverlin::mcp
