#pragma once
// `list_checks`: the CI checks of the commit the caller's session stands on
// (its pull request's head on the forge, else the worktree's HEAD), or the
// end of one named check's build log. It only reads.

#include <optional>
#include <string>

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

JsonRpcResponse list_checks(const ToolCall& call);

// The full id of the commit HEAD of the session's git working folder names.
std::optional<std::string> session_head_sha(app::AppState& state, const SessionRef& session);

}  // namespace quaverlin::mcp
