#pragma once
// The answer to one MCP request, and the three answer forms of a tool call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace quaverlin::mcp {

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;  // never set by this server
  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

// "jsonrpc" is always "2.0"; absent members are left out, never written as null.
struct JsonRpcResponse {
  std::optional<json::Value> id;
  std::optional<json::Value> result;
  std::optional<JsonRpcError> error;
  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;

JsonRpcResponse build_jsonrpc_error(std::optional<json::Value> id, std::int32_t code, std::string_view message);
JsonRpcResponse build_result(std::optional<json::Value> id, json::Value result);

// {"content":[{"type":"text","text":T}]}
JsonRpcResponse text_result(std::optional<json::Value> id, std::string text);
// The same followed by "isError":true.
JsonRpcResponse error_result(std::optional<json::Value> id, std::string text);

// Compact JSON: jsonrpc, id, result, error in that order.
std::string to_json_text(const JsonRpcResponse& response);
void write_json(std::string& out, const JsonRpcError& error);

}  // namespace quaverlin::mcp
