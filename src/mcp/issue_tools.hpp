#pragma once
// The issue tools of the MCP server: they act on the tracker of the project
// that holds the calling agent's directory (the detail tool also on the
// issue of the calling session), never change a session and emit nothing.

#include "mcp/json_rpc_response.hpp"
#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

JsonRpcResponse get_issue_details_tool(const ToolCall& call);
JsonRpcResponse create_issue_tool(const ToolCall& call);
JsonRpcResponse update_issue_tool(const ToolCall& call);
JsonRpcResponse add_issue_comment_tool(const ToolCall& call);
JsonRpcResponse delete_issue_attachment_tool(const ToolCall& call);
JsonRpcResponse list_issues_tool(const ToolCall& call);
JsonRpcResponse get_issue_tracker_capabilities_tool(const ToolCall& call);

}  // namespace quaverlin::mcp
