#pragma once
// What every connection of the MCP server shares: the program's state, the
// token registry the guards check against, the connection limits and the
// deadline for signing in.

#include <chrono>
#include <memory>

#include "app/app_state.hpp"
#include "listener/connection_limits.hpp"
#include "mcp_auth/session_tokens.hpp"

namespace quaverlin::mcp {

struct ServerShared {
  app::AppState& state;
  mcp_auth::SessionTokenRegistry& tokens;
  std::shared_ptr<listener::ConnectionLimits> limits;
  std::chrono::milliseconds sign_in_deadline;
};

// How long a signed-in connection may stay quiet between requests.
inline constexpr auto kIdleRequestTimeout = std::chrono::minutes(5);
// How long a client may take to read an answer. Armed afresh for each answer:
// the deadline of the request's read has nothing left once a tool ran long.
inline constexpr auto kWriteTimeout = std::chrono::minutes(1);
// How long work left for after an answer waits for a client that keeps its
// connection open without a further request.
inline constexpr auto kAfterReplyGrace = std::chrono::seconds(2);

}  // namespace quaverlin::mcp
