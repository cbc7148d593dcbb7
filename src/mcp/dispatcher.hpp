#pragma once
// The one entry through which every `tools/call` reaches a tool: the body is
// picked by the exact tool name and always answers one complete response.

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "json/value.hpp"
#include "mcp/json_rpc_response.hpp"
#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

// `caller_session` is the session the request's token speaks for (none for
// the installation token), `caller_terminal` the terminal of the agent
// holding it. Unknown names answer -32602 "Unknown tool: <name>". Work a
// tool leaves for after its answer goes to `after_reply` (see ToolCall).
JsonRpcResponse dispatch_tool_call(std::string_view name, std::optional<json::Value> arguments,
                                   std::optional<json::Value> id, app::AppState& state,
                                   std::optional<std::string> caller_session, AfterReply* after_reply = nullptr,
                                   std::optional<std::string> caller_terminal = std::nullopt);

}  // namespace quaverlin::mcp
