#pragma once
// Checkpoint tools that change the session's line: restoring the workspace to
// a checkpoint (the same restore the user runs, with its events), and saving
// the workspace as a merge checkpoint after the agent folded another tip in.

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

JsonRpcResponse restore_checkpoint(const ToolCall& call);
JsonRpcResponse create_merge_checkpoint(const ToolCall& call);

}  // namespace quaverlin::mcp
