#pragma once
// What checkpoints contain, read-only: one checkpoint's changed files or the
// semantic diff of one of its files, the same for the checkpoint a session's
// pull request shows, and the preview of what another tip of the session
// would bring into its current line.

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

JsonRpcResponse checkpoint_diff(const ToolCall& call);
JsonRpcResponse pr_diff(const ToolCall& call);
JsonRpcResponse get_checkpoint_semantic_diff(const ToolCall& call);

}  // namespace quaverlin::mcp
