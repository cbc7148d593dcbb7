/*
 * Builds MCP responses and writes them as JSON text. The builders fill either `result` or `error`,
 * never both, and the writer emits whichever members are present. A tool's failure travels as a
 * `result` marked `isError`, while `error` is for failures of the call itself.
 */
#include "mcp/json_rpc_response.hpp"

#include "json/write.hpp"

namespace quaverlin::mcp {

JsonRpcResponse build_jsonrpc_error(std::optional<json::Value> id, std::int32_t code, std::string_view message) {
  return JsonRpcResponse{std::move(id), std::nullopt, JsonRpcError{code, std::string(message), std::nullopt}};
}

JsonRpcResponse build_result(std::optional<json::Value> id, json::Value result) {
  return JsonRpcResponse{std::move(id), std::move(result), std::nullopt};
}

namespace {

// The text becomes the single item of the `content` array. A success carries no `isError` key at
// all, rather than a false one.
json::Value tool_result(std::string text, bool is_error) {
  json::Object item;
  item.insert_or_assign("type", "text");
  item.insert_or_assign("text", std::move(text));
  json::Object result;
  result.insert_or_assign("content", json::Array{json::Value(std::move(item))});
  if (is_error) result.insert_or_assign("isError", true);
  return result;
}

}  // namespace

JsonRpcResponse text_result(std::optional<json::Value> id, std::string text) {
  return build_result(std::move(id), tool_result(std::move(text), false));
}

JsonRpcResponse error_result(std::optional<json::Value> id, std::string text) {
  return build_result(std::move(id), tool_result(std::move(text), true));
}

void write_json(std::string& out, const JsonRpcError& error) {
  out += "{\"code\":";
  out += std::to_string(error.code);
  out += ",\"message\":";
  // Messages can quote outside text, so they are written as a quoted JSON string and not appended
  // raw.
  json::write_quoted(out, error.message);
  if (error.data) {
    out += ",\"data\":";
    json::write_compact(out, *error.data);
  }
  out += '}';
}

std::string to_json_text(const JsonRpcResponse& response) {
  // `jsonrpc` opens the object unconditionally, so each later member can start with a comma.
  std::string out = "{\"jsonrpc\":\"2.0\"";
  if (response.id) {
    out += ",\"id\":";
    json::write_compact(out, *response.id);
  }
  if (response.result) {
    out += ",\"result\":";
    json::write_compact(out, *response.result);
  }
  if (response.error) {
    out += ",\"error\":";
    write_json(out, *response.error);
  }
  out += '}';
  return out;
}

}  // namespace quaverlin::mcp
