// The sync client's reading of the backend's messages: answers reach the
// requests waiting for them, and anything else the backend sends (ids never
// asked, repeated or late answers, unknown kinds) is left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convex_client/server_messages.hpp"
#include "json/parse.hpp"

namespace quaverlin::convex_client {
namespace {

void read_all(ReaderState& state, const std::vector<std::string>& messages) {
  for (const auto& text : messages) read_server_message(state, json::parse(text).value());
}

TEST(ServerMessages, AnswersReachOnlyTheRequestsWaitingForThem) {
  ReaderState state;
  state.awaited = {1, 2, 3};
  state.query_of_request = {{3, 3}, {8, 8}};
  read_all(state, {
                      R"({"type":"MutationResponse","requestId":1,"success":true,"result":{"ok":1}})",
                      R"({"type":"MutationResponse","requestId":2,"success":false,"result":"Boom"})",
                      R"({"type":"Transition","modifications":[{"type":"QueryUpdated","queryId":3,"value":[7]},)"
                      R"({"type":"QueryUpdated","queryId":8,"value":1},{"type":"QueryUpdated","queryId":4}]})",
                      // Never asked, asked by no one now, or not an id at all.
                      R"({"type":"MutationResponse","requestId":9,"success":true,"result":1})",
                      R"({"type":"MutationResponse","requestId":-1,"success":true})",
                      R"({"type":"MutationResponse","requestId":"1","success":true})",
                      R"({"type":"Nothing","requestId":1})",
                  });
  ASSERT_EQ(state.outcomes.size(), 3U);
  EXPECT_EQ(state.outcomes.at(1).kind, FunctionOutcome::Kind::value);
  EXPECT_EQ(state.outcomes.at(1).value, json::parse(R"({"ok":1})").value());
  EXPECT_EQ(state.outcomes.at(2).kind, FunctionOutcome::Kind::function_error);
  EXPECT_EQ(state.outcomes.at(2).message, "Boom");
  EXPECT_EQ(state.outcomes.at(3).value, json::parse("[7]").value());
  EXPECT_FALSE(state.failure);
}

// A backend answering ids nobody asked for would otherwise grow the client
// by one kept answer per message, for as long as the connection lasts.
TEST(ServerMessages, AnswersToIdsNobodyWaitsForLeaveNothingBehind) {
  ReaderState state;
  for (int id = 0; id < 1000; ++id) {
    read_server_message(state, json::parse(R"({"type":"MutationResponse","requestId":)" + std::to_string(id) +
                                           R"(,"success":true,"result":"x"})")
                                   .value());
  }
  state.query_of_request = {{5, 5}};
  read_all(state, {R"({"type":"Transition","modifications":[{"type":"QueryFailed","queryId":5,"errorMessage":"m"}]})"});
  EXPECT_TRUE(state.outcomes.empty());
}

TEST(ServerMessages, TheIdentityMovesForwardAndAFatalErrorEndsEveryWait) {
  ReaderState state;
  read_all(state, {R"({"type":"Transition","endVersion":{"identity":2}})",
                   R"({"type":"Transition","endVersion":{"identity":1}})"});
  EXPECT_EQ(state.identity_taken, 2U);
  EXPECT_FALSE(state.failure);
  read_all(state, {R"({"type":"AuthError","error":"bad token"})"});
  EXPECT_EQ(state.failure, std::optional<std::string>("bad token"));
  read_all(state, {R"({"type":"FatalError"})"});
  EXPECT_EQ(state.failure, std::optional<std::string>("FatalError"));
}

}  // namespace
}  // namespace quaverlin::convex_client
