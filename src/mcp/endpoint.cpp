#include "mcp/endpoint.hpp"

#include <expected>

#include "mcp/dispatcher.hpp"
#include "mcp/initialize_result.hpp"
#include "mcp/json_rpc_request.hpp"
#include "mcp/json_rpc_response.hpp"
#include "mcp/tool_catalogue.hpp"

namespace quaverlin::mcp {

namespace {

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

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The token of "Authorization: Bearer <token>" (scheme without regard to case).
std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  auto value = *authorization;
  constexpr std::string_view scheme = "bearer ";
  if (value.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (lower(value[i]) != scheme[i]) return std::nullopt;
  }
  value.remove_prefix(scheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  if (!is_examined_text(origin)) return true;
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;
  auto rest = origin.substr(scheme_end + 3);
  auto host = rest.substr(0, rest.find_first_of(":/"));
  std::string lowered(host);
  for (auto& c : lowered) c = lower(c);
  return lowered == "localhost" || lowered == "127.0.0.1";
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::expected<mcp_auth::TokenHolder, EndpointAnswer> check_request_head(const RequestHead& head,
                                                                       const mcp_auth::SessionTokenRegistry& tokens) {
  if (head.method != "POST") return std::unexpected(guard_answer(405, "Only POST is supported"));
  if (head.origin && !origin_allowed(*head.origin)) {
    return std::unexpected(guard_answer(403, "Non-localhost origin rejected"));
  }
  const auto path = target_path(head.target);
  if (path != "/mcp" && path != "/mcp/") return std::unexpected(guard_answer(404, "Not found"));
  auto token = bearer_token(head.authorization);
  auto holder = token ? tokens.lookup(*token) : std::nullopt;
  if (!holder) return std::unexpected(guard_answer(401, "Missing or unknown session token"));
  return *holder;
}

EndpointAnswer body_read_failure(std::string_view error_text) {
  return EndpointAnswer{400, "application/json", "{\"error\":\"Failed to read body: " + std::string(error_text) + "\"}"};
}

EndpointAnswer answer_request_body(std::string_view body, app::AppState& state, const mcp_auth::TokenHolder& caller) {
  auto request = read_json_rpc_request(body);
  if (!request) {
    return EndpointAnswer{200, "application/json",
                          to_json_text(build_jsonrpc_error(std::nullopt, kParseError,
                                                           "Parse error: " + request.error().to_string()))};
  }
  std::optional<json::Value> id = request->id;
  if (id && id->is_null()) id.reset();
  std::optional<json::Value> params = request->params;
  if (params && params->is_null()) params.reset();

  JsonRpcResponse response;
  const auto& method = request->method;
  if (method == "initialize") {
    response = build_result(id, build_initialize_result(std::string(server_instructions())));
  } else if (method == "tools/list") {
    response = build_result(id, build_tools_list());
  } else if (method == "tools/call") {
    if (!params) {
      response = build_jsonrpc_error(id, kInvalidParams, "Missing params.name");
    } else {
      std::string name;
      std::optional<json::Value> arguments;
      if (const auto* n = params->find("name"); n != nullptr && n->is_string()) name = n->as_string();
      if (const auto* a = params->find("arguments"); a != nullptr) arguments = *a;
      response = dispatch_tool_call(name, std::move(arguments), id, state, caller.session_id);
    }
  } else if (method == "notifications/initialized") {
    response = build_result(id, json::Object{});
  } else {
    response = build_jsonrpc_error(id, kMethodNotFound, "Method not found: " + method);
  }
  if (!id) return EndpointAnswer{202, std::nullopt, ""};
  return EndpointAnswer{200, "application/json", to_json_text(response)};
}

}  // namespace quaverlin::mcp
