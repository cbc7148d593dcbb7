#pragma once
// One JSON-RPC 2.0 request of an agent to the local MCP server.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "records/record.hpp"

namespace quaverlin::mcp {

struct JsonRpcRequest {
  std::string jsonrpc;  // kept as sent; never compared with "2.0"
  // Absent and null both mean a notification without id; any other value is
  // echoed unchanged in the reply.
  std::optional<json::Value> id;
  std::string method;
  std::optional<json::Value> params;

  friend bool operator==(const JsonRpcRequest&, const JsonRpcRequest&) = default;
};

// In the array form `id` must be given (null allowed); `params` may be left off.
constexpr auto describe(records::tag<JsonRpcRequest>) {
  using R = JsonRpcRequest;
  return records::record<R>("JsonRpcRequest", records::field("jsonrpc", &R::jsonrpc),
                            records::field("id", &R::id), records::field("method", &R::method),
                            records::field("params", &R::params).defaulted());
}

// Reads a request body: the whole text must be one request.
std::expected<JsonRpcRequest, records::ReadError> read_json_rpc_request(std::string_view body);

}  // namespace quaverlin::mcp
