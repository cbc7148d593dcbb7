#pragma once
// The first step of every pull-request review tool: from the caller's
// directory to its session, from the session to its pull request, and from
// the session's project to a connected forge client. When a step fails the
// tool's answer is ready: the tool returns it unchanged.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "forge/forge_client.hpp"
#include "mcp/tool_context.hpp"

namespace quaverlin::mcp {

struct ReviewToolContext {
  std::string session_id;
  std::string project_id;
  std::int64_t pr_number = 0;
  forge::ForgeClient client;
};

// In this order, each answered before anything further is looked at: a
// directory outside the caller's sessions; a session the registry of open
// sessions does not hold ("Session not found: <id>"); a session without a
// pull request (a plain answer, the forge never asked); a forge that cannot
// be connected ("Failed to connect to the Git provider: <cause>"). A token
// renewal made while connecting sends no account events.
std::expected<ReviewToolContext, JsonRpcResponse> connect_session_forge(const ToolCall& call,
                                                                        std::string_view directory);

// "github", "gitlab" or "bitbucket".
[[nodiscard]] std::string_view forge_label(const forge::ForgeClient& client);

}  // namespace quaverlin::mcp
