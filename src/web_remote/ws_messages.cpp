/*
 * Turns websocket text into requests, and answers into the text or binary frames that go back.
 * ws_reply picks the shape of an answer: failures and JSON text go through write_ws_reply, while
 * bytes travel beside a head built by binary_frame_head. A failure is written as a WsResponse
 * record, but a successful JSON result is wrapped by joining strings, so it must already be valid
 * JSON.
 */
#include "web_remote/ws_messages.hpp"

#include "records/json_text.hpp"

namespace quaverlin::web_remote {

std::expected<WsRequest, records::ReadError> read_ws_request(std::string_view text) {
  return records::from_json<WsRequest>(text);
}

WsResponse invalid_ws_request(const records::ReadError& error) {
  return WsResponse::failure(0, "Invalid request: " + error.to_string());
}

std::string write_ws_response(const WsResponse& response) { return records::json_text(response); }

std::string write_ws_reply(std::uint64_t id, std::expected<std::string, std::string>&& answer) {
  if (!answer) return write_ws_response(WsResponse::failure(id, std::move(answer.error())));
  std::string head = R"({"id":)";
  head += std::to_string(id);
  head += R"(,"result":)";
  // A large answer (a whole list) is written with room for this around it:
  // it is then put into the frame in place, never held twice.
  if (answer->capacity() >= answer->size() + head.size() + 1) {
    // The capacity check lets this insert shift the text without a new allocation. For id 7 the
    // head takes 17 bytes, so 18 spare bytes suffice with the closing brace.
    answer->insert(0, head);
    *answer += '}';
    return std::move(*answer);
  }
  std::string out;
  out.reserve(answer->size() + head.size() + 1);
  out += head;
  out += *answer;
  out += '}';
  return out;
}

std::string binary_frame_head(std::string_view header, std::size_t room_after) {
  std::string head;
  head.reserve(4 + header.size() + room_after);
  const auto length = static_cast<std::uint32_t>(header.size());
  // Highest byte first: the 18-byte header for id 7 is preceded by 00 00 00 12 in hexadecimal.
  for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xFF));
  head += header;
  return head;
}

WsReply ws_reply(std::uint64_t id, commands::RemoteReply&& answer) {
  if (!answer) return WsReply{write_ws_reply(id, std::unexpected(std::move(answer.error()))), std::nullopt};
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*answer)) {
    return WsReply{binary_frame_head(R"({"id":)" + std::to_string(id) + R"(,"ok":true})"), std::move(*bytes)};
  }
  return WsReply{write_ws_reply(id, std::move(std::get<std::string>(*answer))), std::nullopt};
}

}  // namespace quaverlin::web_remote
