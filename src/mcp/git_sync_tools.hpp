#pragma once
// The tools that move a session's work between this device and origin: push
// publishes the session's line tip to its feature branch, pull brings
// origin's changes into the branch the session's own worktree has checked
// out (never into the project's checkout). Both keep
// the project's managed base branches in step with origin afterwards.

#include <string_view>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

JsonRpcResponse push(const ToolCall& call);
JsonRpcResponse pull(const ToolCall& call);

// Points the hidden base refs and the local development and production
// branches of the project's repository at origin's commits.
Result<void> normalize_managed_base_refs(app::AppState& state, std::string_view project_id);

}  // namespace quaverlin::mcp
