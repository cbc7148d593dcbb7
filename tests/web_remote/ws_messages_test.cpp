// The web remote's websocket request and reply, and the start-up migration
// event it forwards.

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "startup_migration/startup_migration_event.hpp"
#include "web_remote/websocket_session.hpp"
#include "web_remote/ws_messages.hpp"

namespace quaverlin::web_remote {
namespace {

// A missing params member reads as JSON null rather than failing, and the request may also come as
// an array whose elements stand in field order, so [3, "list_projects"] leaves out only the
// trailing params.
TEST(WsRequest, ParamsDefaultToNullAndUnknownKeysAreSkipped) {
  for (auto text : {R"({"id": 3, "command": "list_projects"})",
                    R"({"id": 3, "command": "list_projects", "extra": [1, 2, 3]})", R"([3, "list_projects"])"}) {
    auto r = read_ws_request(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, (WsRequest{3, "list_projects", json::Value()})) << text;
  }
  // The keys may come in another order, and the id is 2^64 - 1, the largest u64: reading it
  // through a signed integer or a double would change it, and the reply could no longer be matched
  // to its request.
  auto with_params = read_ws_request(R"({"command": "get_session", "params": {"session_id": "s"}, "id": 18446744073709551615})");
  ASSERT_TRUE(with_params);
  EXPECT_EQ(with_params->id, UINT64_MAX);
  EXPECT_EQ(with_params->params, json::Value(json::Object{{"session_id", "s"}}));
}

// Id 0 stands in for every request that could not be read, even {"id": 1}, where the id itself was
// fine and only the command is missing.
TEST(WsRequest, BadIdsFailAndAreAnsweredWithIdZero) {
  // Columns count from 1 and point at the last character read: the -1 in the second case ends at
  // column 9, and a missing field is noticed at the closing brace. A repeated key is refused
  // before its value is looked at, so the case with no colon after the second id is still a
  // duplicate, not a syntax error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id": "1", "command": "c"})", "invalid type: string \"1\", expected u64 at line 1 column 10"},
      {R"({"id": -1, "command": "c"})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"id": 1.5, "command": "c"})", "invalid type: floating point `1.5`, expected u64 at line 1 column 10"},
      {R"({"command": "c"})", "missing field `id` at line 1 column 16"},
      {R"({"id": 1})", "missing field `command` at line 1 column 9"},
      {R"({"id":1,"command":"c","id"})", "duplicate field `id` at line 1 column 27"},
      {R"({"id":1,"command":"c","id":2})", "duplicate field `id` at line 1 column 26"},
      {R"([1])", "invalid length 1, expected struct WsRequest with 3 elements at line 1 column 3"},
      {R"(7)", "invalid type: integer `7`, expected struct WsRequest at line 1 column 1"},
  };
  for (const auto& [text, message] : cases) {
    auto r = read_ws_request(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), message) << text;
    // The message goes through the JSON writer because it can hold quotes itself, as the first
    // case's string "1" does, and these must arrive escaped.
    EXPECT_EQ(write_ws_response(invalid_ws_request(r.error())),
              R"({"id":0,"error":)" + json::to_string(json::Value("Invalid request: " + message)) + "}");
  }
}

// A null result is still written as a result member, so success and failure are told apart by
// which key is present, not by its value. Object keys keep the order they were given in: b stays
// before a.
TEST(WsResponse, HoldsExactlyOneOfResultAndError) {
  EXPECT_EQ(write_ws_response(WsResponse::success(4, json::Value())), R"({"id":4,"result":null})");
  EXPECT_EQ(write_ws_response(WsResponse::success(5, json::Object{{"b", 1}, {"a", 2}})),
            R"({"id":5,"result":{"b":1,"a":2}})");
  // A not-found error carries its kind as a prefix, while a user message goes out word for word.
  EXPECT_EQ(write_ws_response(WsResponse::failure(6, AppError::not_found("Session s"))),
            R"({"id":6,"error":"Not found: Session s"})");
  EXPECT_EQ(write_ws_response(WsResponse::failure(7, AppError::user_message("Pick a branch"))),
            R"({"id":7,"error":"Pick a branch"})");
}

// A result of bytes goes in one binary frame, after the length and text of
// its head, from the vector the command gave; other answers go as text.
TEST(WsReply, BytesFollowTheirHeadAsTheCommandGaveThemAndTheRestIsText) {
  // These bytes are not valid UTF-8 (0xC3 must be followed by a continuation byte, and 0x28 is
  // none), so they could not travel unchanged as text.
  std::vector<std::uint8_t> bytes = {0x00, 0xFF, 0xC3, 0x28, 'x'};
  // Taken before the move: moving a vector hands over its buffer, so the same address afterwards
  // proves that no copy was made.
  const std::uint8_t* given = bytes.data();
  auto binary = ws_reply(9, commands::RemoteResult(std::move(bytes)));
  ASSERT_TRUE(binary.bytes);
  EXPECT_EQ(binary.bytes->data(), given) << "moved, not copied";
  EXPECT_EQ(*binary.bytes, (std::vector<std::uint8_t>{0x00, 0xFF, 0xC3, 0x28, 'x'}));
  // The length 4 is passed explicitly because the string starts with NUL bytes. The prefix is
  // big-endian: 0x12 is 18, the size of {"id":9,"ok":true}.
  std::string head("\0\0\0\x12", 4);
  head.append(R"({"id":9,"ok":true})");
  EXPECT_EQ(binary.text, head);
  // The reply's head has the same layout as a request frame, so the request splitter can read it.
  // Nothing follows the head here because the bytes are held apart from the text.
  const auto split = split_request_frame(binary.text);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, R"({"id":9,"ok":true})");
  EXPECT_EQ(split->second, "");

  // A string result is taken as JSON already written and is inserted as it stands: [1,2] arrives
  // as an array, not as a quoted string.
  const auto text = ws_reply(10, commands::RemoteResult(std::string("[1,2]")));
  EXPECT_EQ(text.text, R"({"id":10,"result":[1,2]})");
  EXPECT_FALSE(text.bytes);
  const auto failure = ws_reply(11, std::unexpected(std::string("Recording not found")));
  EXPECT_EQ(failure.text, R"({"id":11,"error":"Recording not found"})");
  EXPECT_FALSE(failure.bytes);
}

TEST(StartupMigrationEvent, WrittenWithItsKeysInOrder) {
  startup_migration::StartupMigrationEvent e{"scan_finished", "2026-01-02T03:04:05.123+00:00",
                                             json::Object{{"summary", json::Object{{"sessions", 3}}}}};
  const std::string text = startup_migration::write_startup_migration_event(e);
  EXPECT_EQ(text,
            R"({"event":"scan_finished","timestamp":"2026-01-02T03:04:05.123+00:00","payload":{"summary":{"sessions":3}}})");
  // Reading the text back must give an equal event, so the writer and the reader have to change
  // together.
  auto back = records::from_json<startup_migration::StartupMigrationEvent>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

}  // namespace
}  // namespace quaverlin::web_remote
