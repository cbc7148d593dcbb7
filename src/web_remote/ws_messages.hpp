#pragma once
// The request and reply of the web remote's websocket, once the connection
// is authenticated.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.hpp"
#include "error/app_error.hpp"
#include "json/value.hpp"
#include "records/record.hpp"

namespace quaverlin::web_remote {

struct WsRequest {
  std::uint64_t id = 0;
  std::string command;  // a UI command name, such as create_session
  json::Value params;   // the command's arguments with snake_case keys; null when absent

  friend bool operator==(const WsRequest&, const WsRequest&) = default;
};

constexpr auto describe(records::tag<WsRequest>) {
  using R = WsRequest;
  return records::record<R>("WsRequest", records::field("id", &R::id), records::field("command", &R::command),
                            records::field("params", &R::params).defaulted());
}

// Holds `id` and exactly one of `result` (null for a command without a
// result value) and `error`.
struct WsResponse {
  std::uint64_t id = 0;
  std::optional<json::Value> result;
  std::optional<std::string> error;

  static WsResponse success(std::uint64_t id, json::Value result) { return {id, std::move(result), std::nullopt}; }
  static WsResponse failure(std::uint64_t id, std::string error) { return {id, std::nullopt, std::move(error)}; }
  // A failed command gives its error's display text.
  static WsResponse failure(std::uint64_t id, const AppError& error) { return failure(id, error.display()); }

  friend bool operator==(const WsResponse&, const WsResponse&) = default;
};

constexpr auto describe(records::tag<WsResponse>) {
  using R = WsResponse;
  return records::record<R>("WsResponse", records::field("id", &R::id),
                            records::field("result", &R::result).skip_if_none(),
                            records::field("error", &R::error).skip_if_none());
}

// Reads one websocket text message.
std::expected<WsRequest, records::ReadError> read_ws_request(std::string_view text);

// The reply to a message that is not a request: id 0 and
// "Invalid request: <reading error>".
WsResponse invalid_ws_request(const records::ReadError& error);

// Compact JSON text of one reply.
std::string write_ws_response(const WsResponse& response);

// The same text for a command's answer whose result is JSON text already
// (as a row of the command table writes it): the result is put in as it
// stands, never read back into a value first.
std::string write_ws_reply(std::uint64_t id, std::expected<std::string, std::string>&& answer);

// The start of a binary frame: the length of the JSON `header` as four bytes
// big-endian, then the header, with room for `room_after` bytes more (what
// the frame carries after it).
std::string binary_frame_head(std::string_view header, std::size_t room_after = 0);

// A reply as it goes out. A text frame; or, for a command whose result is
// bytes, one binary frame: `text` is its head (binary_frame_head of
// {"id":<id>,"ok":true}) and `bytes` follow it, the result as the command gave
// it, never copied into text.
struct WsReply {
  std::string text;
  std::optional<std::vector<std::uint8_t>> bytes;
};

// The reply to request `id`: a failure and a JSON result as write_ws_reply
// writes them, a result of bytes as the binary frame.
WsReply ws_reply(std::uint64_t id, commands::RemoteReply&& answer);

}  // namespace quaverlin::web_remote
