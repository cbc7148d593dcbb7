#pragma once
// The MCP endpoint: guards on the request head (method, Origin, path, the
// caller's token), then one JSON-RPC request per POST body answered in full.
// No streaming and no session header: every POST gets one complete answer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "mcp_auth/session_tokens.hpp"

namespace quaverlin::mcp {

inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct EndpointAnswer {
  unsigned status = 200;
  // None for the empty 202 answer to a request without id.
  std::optional<std::string> content_type = "application/json";
  std::string body;
  friend bool operator==(const EndpointAnswer&, const EndpointAnswer&) = default;
};

// What the request head carries that the guards look at; header values as
// received, none when the header is absent.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> authorization;
};

// Whether an Origin header value may reach the endpoint: only the hosts
// "localhost" and "127.0.0.1" (any scheme, any port). Values holding bytes
// other than visible ASCII and tabs are not examined and pass.
bool origin_allowed(std::string_view origin);

// The path of a request target without its query.
std::string_view target_path(std::string_view target);

// The guards in order: 405 for anything but POST, 403 for a foreign Origin,
// 404 for another path than /mcp or /mcp/, 401 without a known token. On
// success, who the token speaks for.
std::expected<mcp_auth::TokenHolder, EndpointAnswer> check_request_head(const RequestHead& head,
                                                                       const mcp_auth::SessionTokenRegistry& tokens);

// 400 {"error":"Failed to read body: <text>"} (the text inserted unescaped).
EndpointAnswer body_read_failure(std::string_view error_text);

// Decodes and answers one JSON-RPC request body.
EndpointAnswer answer_request_body(std::string_view body, app::AppState& state, const mcp_auth::TokenHolder& caller);

}  // namespace quaverlin::mcp
