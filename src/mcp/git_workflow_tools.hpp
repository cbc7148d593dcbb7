#pragma once
// The preparation tools: they change nothing themselves, they ask the front
// end to open its pull-request or merge dialog for the user to complete.

#include <string_view>

#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

JsonRpcResponse prepare_pull_request(const ToolCall& call);
JsonRpcResponse prepare_merge(const ToolCall& call);
// The https address of the session's web application under its local
// subdomain, as stored; it does not check that anything serves it.
JsonRpcResponse get_app_url(const ToolCall& call);

// Whether the project's configuration asks to merge and push directly
// instead of opening pull requests; false on every failure.
bool is_direct_merge_project(app::AppState& state, std::string_view project_id);

}  // namespace quaverlin::mcp
