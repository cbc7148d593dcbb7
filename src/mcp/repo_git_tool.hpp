#pragma once
// `repo_git`: one read-only git command in the project's repository.

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

JsonRpcResponse repo_git(const ToolCall& call);

}  // namespace quaverlin::mcp
