// Reading JSON-RPC requests from request bodies.

#include <gtest/gtest.h>

#include "mcp/json_rpc_request.hpp"

namespace quaverlin::mcp {
namespace {

TEST(JsonRpcRequest, IdAndParamsAreOptional) {
  // The fields are given in the order jsonrpc, id, method, params, which is also the order the
  // array bodies below rely on.
  const JsonRpcRequest bare{"2.0", std::nullopt, "tools/list", std::nullopt};
  // A null and an absent id or params both read as nullopt, so the two cannot be told apart
  // afterwards. Objects are read by name, in whatever order and with unknown fields skipped.
  // Arrays are read by position, and only the trailing params may be left off.
  for (auto body : {R"({"jsonrpc": "2.0", "method": "tools/list"})",
                    R"({"jsonrpc": "2.0", "id": null, "method": "tools/list", "params": null})",
                    " \n{\"method\": \"tools/list\", \"jsonrpc\": \"2.0\", \"extra\": [1, {\"x\": 2}]}\n",
                    R"(["2.0", null, "tools/list"])", R"(["2.0", null, "tools/list", null])"}) {
    auto r = read_json_rpc_request(body);
    ASSERT_TRUE(r) << body << ": " << r.error().to_string();
    EXPECT_EQ(*r, bare) << body;
  }
}

TEST(JsonRpcRequest, IdAndParamsAreKeptAsSent) {
  auto text_id = read_json_rpc_request(R"({"jsonrpc": "2.0", "id": "a-1", "method": "initialize", "params": {"b": 1, "a": [2]}})");
  ASSERT_TRUE(text_id);
  EXPECT_EQ(text_id->id, json::Value("a-1"));
  EXPECT_EQ(json::Value(*text_id->params), json::Value(json::Object{{"b", 1}, {"a", json::Array{2}}}));
  // The version text is kept, not checked: "1.0" is read as readily as "2.0".
  auto number_id = read_json_rpc_request(R"({"jsonrpc": "1.0", "id": 7, "method": "tools/call"})");
  ASSERT_TRUE(number_id);
  EXPECT_EQ(number_id->id, json::Value(7));
  EXPECT_EQ(number_id->jsonrpc, "1.0");
  auto object_id = read_json_rpc_request(R"({"jsonrpc": "2.0", "id": {"k": -1.5}, "method": "m"})");
  ASSERT_TRUE(object_id);
  EXPECT_EQ(object_id->id, json::Value(json::Object{{"k", -1.5}}));
}

TEST(JsonRpcRequest, ReadErrorsCarryTheirPosition) {
  // Columns count from 1 and point at the character where reading stopped. The first body is 18
  // characters long, and its missing `method` is noticed at the closing brace, column 18. The
  // duplicate is noticed at the closing quote of the second key, column 42, before its value is
  // read. An empty body has no character to point at, hence column 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"jsonrpc": "2.0"})", "missing field `method` at line 1 column 18"},
      {R"({"id": 1})", "missing field `jsonrpc` at line 1 column 9"},
      {R"({"jsonrpc": "2.0", "method": "a", "method": "b"})", "duplicate field `method` at line 1 column 42"},
      {R"({"jsonrpc": 2, "method": "a"})", "invalid type: integer `2`, expected a string at line 1 column 13"},
      {R"("tools/list")", "invalid type: string \"tools/list\", expected struct JsonRpcRequest at line 1 column 12"},
      {R"(["2.0", "m"])", "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 12"},
      {R"({"jsonrpc": "2.0", "method": "m"} {})", "trailing characters at line 1 column 35"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [body, message] : cases) {
    auto r = read_json_rpc_request(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().to_string(), message) << body;
  }
}

}  // namespace
}  // namespace quaverlin::mcp
