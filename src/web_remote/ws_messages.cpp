#include "web_remote/ws_messages.hpp"

namespace quaverlin::web_remote {

std::expected<WsRequest, records::ReadError> read_ws_request(std::string_view text) {
  return records::from_json<WsRequest>(text);
}

WsResponse invalid_ws_request(const records::ReadError& error) {
  return WsResponse::failure(0, "Invalid request: " + error.to_string());
}

std::string write_ws_response(const WsResponse& response) { return records::to_json(response); }

}  // namespace quaverlin::web_remote
