/*
 * Parses a request body by the field table `describe` gives for `JsonRpcRequest`.
 */
#include "mcp/json_rpc_request.hpp"

namespace quaverlin::mcp {

std::expected<JsonRpcRequest, records::ReadError> read_json_rpc_request(std::string_view body) {
  return records::from_json<JsonRpcRequest>(body);
}

}  // namespace quaverlin::mcp
