/*
 * Turns one HTTP request into one finished answer, in two steps. check_request_head judges the
 * head and yields the token's holder; answer_request_body then takes that holder with the body,
 * tells a batch from a single message and hands each request to answer_request, which serves the
 * protocol methods itself and passes tools/call to the dispatcher. JSON-RPC errors travel inside a
 * 200 answer; other statuses come from the guards, from a body that could not be read, or from a
 * body with nothing to answer. Work a tool leaves for later is carried along in the answer.
 */
#include "mcp/endpoint.hpp"

#include <expected>

#include "mcp/dispatcher.hpp"
#include "mcp/initialize_result.hpp"
#include "mcp/json_rpc_request.hpp"
#include "mcp/json_rpc_response.hpp"
#include "mcp/tool_catalogue.hpp"
#include "json/parse.hpp"
#include "records/record.hpp"
#include "terminal/terminal_id.hpp"

namespace quaverlin::mcp {

namespace {

// The error goes into the JSON text unescaped, so pass only plain texts without quotes,
// backslashes or control characters.
EndpointAnswer guard_answer(unsigned status, std::string_view error) {
  return EndpointAnswer{status, "application/json", "{\"error\":\"" + std::string(error) + "\"}"};
}

bool is_examined_text(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// Touches A to Z only, whatever the locale; other bytes come back unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The token of "Authorization: Bearer <token>" (scheme without regard to case).
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  auto value = *authorization;
  constexpr std::string_view scheme = "bearer ";
  // At least one byte must follow the scheme and its space, which also keeps the loop below within
  // the value.
  if (value.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (lower(value[i]) != scheme[i]) return std::nullopt;
  }
  // "BEARER   abc " gives "abc". The result is a view into the header value and lives no longer
  // than that.
  value.remove_prefix(scheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Reached by a value such as "Bearer" followed by several spaces: long enough for the size
  // check, yet empty once trimmed.
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  if (!is_examined_text(origin)) return true;
  const auto scheme_end = origin.find("://");
  // An opaque origin, sent by browsers as the word null, has no "://" and is refused here.
  if (scheme_end == std::string_view::npos) return false;
  auto rest = origin.substr(scheme_end + 3);
  auto host = rest.substr(0, rest.find_first_of(":/"));
  std::string lowered(host);
  for (auto& c : lowered) c = lower(c);
  return lowered == "localhost" || lowered == "127.0.0.1";
}

// Without a '?' find gives npos, and substr then keeps the whole target.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::expected<mcp_auth::TokenHolder, EndpointAnswer> check_request_head(const RequestHead& head,
                                                                       const mcp_auth::SessionTokenRegistry& tokens) {
  if (head.method != "POST") return std::unexpected(guard_answer(405, "Only POST is supported"));
  // A request without an Origin header passes this guard; the token is still asked for below.
  if (head.origin && !origin_allowed(*head.origin)) {
    return std::unexpected(guard_answer(403, "Non-localhost origin rejected"));
  }
  const auto path = target_path(head.target);
  if (path != "/mcp" && path != "/mcp/") return std::unexpected(guard_answer(404, "Not found"));
  auto token = bearer_token(head.authorization);
  // A missing or malformed header and a token the registry does not know end in the same 401, so
  // the caller cannot tell them apart.
  auto holder = token ? tokens.lookup(*token) : std::nullopt;
  if (!holder) return std::unexpected(guard_answer(401, "Missing or unknown session token"));
  // Each agent of a session holds a token of its own under its terminal id
  // (a guest agent's names the session before "::guest:"): it speaks for
  // that session.
  if (holder->session_id) {
    // The full id must be copied before the next line cuts session_id down to its base, or the
    // terminal would be lost. A holder without a session id, as with the installation token, is
    // returned as it was found.
    holder->terminal_id = holder->session_id;
    holder->session_id = std::string(terminal::base_session_id(*holder->session_id));
  }
  return *holder;
}

EndpointAnswer body_read_failure(std::string_view error_text) {
  return EndpointAnswer{400, "application/json", "{\"error\":\"Failed to read body: " + std::string(error_text) + "\"}"};
}

namespace {

// The id of a message that is no valid request, when one can be read from
// it; else none, and the error answer carries no "id" (a client's reader
// takes an id only as a string or a number, never null).
std::optional<json::Value> readable_id(const json::Value& message) {
  if (const auto* id = message.is_object() ? message.find("id") : nullptr;
      id != nullptr && (id->is_string() || id->is_number())) {
    return *id;
  }
  return std::nullopt;
}

// A response of the client (to a request this server never sends): taken
// and left unanswered.
bool is_client_response(const json::Value& message) {
  // The absence of "method" is part of the test: a message that has one is read as a request even
  // if it also carries "result" or "error".
  return message.is_object() && message.find("method") == nullptr &&
         (message.find("result") != nullptr || message.find("error") != nullptr);
}

JsonRpcResponse invalid_request(std::optional<json::Value> id, std::string_view why) {
  return build_jsonrpc_error(std::move(id), kInvalidRequest, "Invalid Request: " + std::string(why));
}

// The answer to one decoded request, also built for a notification (whose
// answer nobody sees).
JsonRpcResponse answer_request(JsonRpcRequest request, app::AppState& state, const mcp_auth::TokenHolder& caller,
                               AfterReply& after_sent) {
  std::optional<json::Value> id = std::move(request.id);
  // A null id counts as no id, the same rule has_id applies. The two must agree, since has_id
  // decides whether the answer built here is sent.
  if (id && id->is_null()) id.reset();
  std::optional<json::Value> params = std::move(request.params);
  if (params && params->is_null()) params.reset();
  const auto& method = request.method;
  if (method == "initialize") return build_result(id, build_initialize_result(std::string(server_instructions())));
  if (method == "ping") return build_result(id, json::Object{});
  if (method == "tools/list") return build_result(id, build_tools_list());
  if (method == "notifications/initialized") return build_result(id, json::Object{});
  if (method != "tools/call") return build_jsonrpc_error(id, kMethodNotFound, "Method not found: " + method);
  if (!params) return build_jsonrpc_error(id, kInvalidParams, "Missing params.name");
  std::string name;
  std::optional<json::Value> arguments;
  // A missing or non-string name leaves the name empty. The routing table has no such entry, so
  // the dispatcher answers it as an unknown tool.
  if (const auto* n = params->find("name"); n != nullptr && n->is_string()) name = n->as_string();
  if (const auto* a = params->find("arguments"); a != nullptr) arguments = *a;
  return dispatch_tool_call(name, std::move(arguments), id, state, caller.session_id, &after_sent, caller.terminal_id);
}

bool has_id(const JsonRpcRequest& request) { return request.id && !request.id->is_null(); }

EndpointAnswer json_answer(std::string body, AfterReply after_sent = {}) {
  return EndpointAnswer{200, "application/json", std::move(body), std::move(after_sent)};
}

// For input that calls for no response. The work left by tools still goes along, since a
// notification can run a tool too.
EndpointAnswer accepted(AfterReply after_sent = {}) {
  return EndpointAnswer{202, std::nullopt, "", std::move(after_sent)};
}

// A batch: each member answered in order; notifications and responses get
// no entry.
EndpointAnswer answer_batch(const json::Array& members, app::AppState& state, const mcp_auth::TokenHolder& caller) {
  // An empty batch gets one error object, not an array with an error in it.
  if (members.empty()) return json_answer(to_json_text(invalid_request(std::nullopt, "empty batch")));
  // Shared by all members: whatever they leave in it goes out with the single answer of the batch
  // and runs after the whole of it was sent, not between members.
  AfterReply after_sent;
  std::string body;
  for (const auto& member : members) {
    std::optional<JsonRpcResponse> response;
    if (is_client_response(member)) continue;
    auto request = records::from_value<JsonRpcRequest>(member);
    if (!request) {
      // A member that is no request costs only its own entry; the loop goes on with the next one.
      response = invalid_request(readable_id(member), request.error().to_string());
    } else if (request->method == "initialize") {
      // Initialisation opens a conversation; it never travels with others.
      response = invalid_request(readable_id(member), "initialize must not be part of a batch");
    } else {
      // Read before the request is moved from on the next line. A member without an id is still
      // carried out in full; only its response is dropped.
      const bool answered = has_id(*request);
      auto built = answer_request(std::move(*request), state, caller, after_sent);
      if (answered) response = std::move(built);
    }
    if (!response) continue;
    // The array is written as it grows. For a request, a notification and a request, the first
    // adds "[" and its text, the second nothing, the third "," and its text, and the end adds "]".
    body += body.empty() ? "[" : ",";
    body += to_json_text(*response);
  }
  // No entry was written, so the members were all notifications or client responses; an empty
  // array is never sent.
  if (body.empty()) return accepted(std::move(after_sent));
  body += "]";
  return json_answer(std::move(body), std::move(after_sent));
}

// Strips the four characters JSON counts as whitespace, so that the first byte left tells a batch
// from a single message.
std::string_view without_leading_space(std::string_view body) {
  while (!body.empty() && (body.front() == ' ' || body.front() == '\t' || body.front() == '\n' || body.front() == '\r')) {
    body.remove_prefix(1);
  }
  return body;
}

}  // namespace

EndpointAnswer answer_request_body(std::string_view body, app::AppState& state, const mcp_auth::TokenHolder& caller) {
  if (without_leading_space(body).starts_with('[')) {
    auto batch = json::parse(body);
    if (!batch) {
      return json_answer(to_json_text(
          build_jsonrpc_error(std::nullopt, kParseError, "Parse error: " + batch.error().to_string())));
    }
    // The text starts with '[' and has parsed, so the value is an array and as_array holds.
    return answer_batch(batch->as_array(), state, caller);
  }
  auto request = read_json_rpc_request(body);
  if (!request) {
    // Text that is JSON but no request is an invalid request; anything
    // else could not be parsed.
    auto value = json::parse(body);
    if (!value) {
      return json_answer(to_json_text(
          build_jsonrpc_error(std::nullopt, kParseError, "Parse error: " + value.error().to_string())));
    }
    // Looked at only once the body could not be read as a request; the client gets 202 rather than
    // an error for its response.
    if (is_client_response(*value)) return accepted();
    return json_answer(to_json_text(invalid_request(readable_id(*value), request.error().to_string())));
  }
  // Must be taken before the move below, which empties the request.
  const bool answered = has_id(*request);
  AfterReply after_sent;
  auto response = answer_request(std::move(*request), state, caller, after_sent);
  if (!answered) return accepted(std::move(after_sent));
  return json_answer(to_json_text(response), std::move(after_sent));
}

}  // namespace quaverlin::mcp
