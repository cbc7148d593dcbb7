#pragma once
// The MCP endpoint: guards on the request head (method, Origin, path, the
// caller's token), then the JSON-RPC message of a POST body (one request,
// notification or response, or a batch of them) answered in full. No
// streaming and no session header: every POST gets one complete answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "mcp/tool_context.hpp"
#include "mcp_auth/session_tokens.hpp"

namespace quaverlin::mcp {

inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
// A request head (request line and headers) is read up to this size.
inline constexpr std::uint32_t kMaxHeadBytes = 64 * 1024;

struct EndpointAnswer {
  unsigned status = 200;
  // None for the empty 202 answer to a body without requests.
  std::optional<std::string> content_type = "application/json";
  std::string body;
  // Work the tools left for after the answer has been sent (a restore that
  // stops the caller's own agent); the server runs it once the answer is out.
  AfterReply after_sent;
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
// success, who the token speaks for: the session of the terminal whose agent
// was given it.
std::expected<mcp_auth::TokenHolder, EndpointAnswer> check_request_head(const RequestHead& head,
                                                                       const mcp_auth::SessionTokenRegistry& tokens);

// 400 {"error":"Failed to read body: <text>"} (the text inserted unescaped).
EndpointAnswer body_read_failure(std::string_view error_text);

// Decodes and answers one POST body: a request is answered with its
// response, a batch with the array of the responses to its requests; a body
// of notifications and responses alone gets 202 without a body. A body that
// is no JSON answers -32700, a value that is no request -32600, both
// without an id where none can be read.
EndpointAnswer answer_request_body(std::string_view body, app::AppState& state, const mcp_auth::TokenHolder& caller);

}  // namespace quaverlin::mcp
