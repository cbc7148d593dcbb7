#pragma once
// Checkpoint tools: proposing a durable checkpoint to the user, and saving a
// local work-in-progress capture at once.

#include <filesystem>
#include <string_view>

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

// Also answers under the name `create_snapshot`.
JsonRpcResponse create_checkpoint(const ToolCall& call);
JsonRpcResponse save_wip_checkpoint(const ToolCall& call);

// Whether the repository at exactly `folder` has HEAD pointing symbolically at
// the review ref of the session: a session opened only to review a pull request.
bool is_review_only_worktree(const std::filesystem::path& folder, std::string_view session_id);

}  // namespace quaverlin::mcp
