#pragma once
// `repo_git`: one read-only git command in the calling session's repository:
// its git folder (whose common folder, the project's repository, holds every
// branch and ref) with its worktree as the work tree. Nothing outside the
// worktree is named, and no program the repository's configuration names runs.

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

JsonRpcResponse repo_git(const ToolCall& call);

}  // namespace quaverlin::mcp
