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
  read_all(state, {R"({"type":"FatalError","error":"bad request"})"});
  EXPECT_EQ(state.failure, std::optional<std::string>("bad request"));
  read_all(state, {R"({"type":"FatalError"})"});
  EXPECT_EQ(state.failure, std::optional<std::string>("FatalError"));
}

// An AuthError about the current credentials (presented as identity 2, on
// base version 1) is kept apart from the connection's failure; one about
// earlier credentials is left behind. Calls still waiting end with its text,
// as the client's failure (not the function's error), unless it only refuses
// a new credential.
TEST(ServerMessages, AnAuthErrorEndsNothingAndOneAboutEarlierCredentialsIsLeftBehind) {
  struct Case {
    const char* message;
    bool kept;
    bool ends_waits;
  };
  const Case cases[] = {
      {R"({"type":"AuthError","error":"Token expired","baseVersion":0,"authUpdateAttempted":false})", false, false},
      {R"({"type":"AuthError","error":"Token expired","baseVersion":1,"authUpdateAttempted":false})", true, true},
      {R"({"type":"AuthError","error":"Token expired","baseVersion":1})", true, true},
      {R"({"type":"AuthError","error":"Token expired","baseVersion":1,"authUpdateAttempted":true})", true, false},
  };
  for (const auto& c : cases) {
    ReaderState state;
    state.identity_version = 2;
    state.identity_taken = 2;
    state.awaited = {1, 2};
    read_all(state, {R"({"type":"MutationResponse","requestId":2,"success":true,"result":5})", c.message});
    EXPECT_FALSE(state.failure) << c.message;
    EXPECT_EQ(state.auth_failure, c.kept ? std::optional<std::string>("Token expired") : std::nullopt) << c.message;
    EXPECT_EQ(state.outcomes.contains(1), c.ends_waits) << c.message;
    if (c.ends_waits) {
      EXPECT_EQ(state.outcomes.at(1).kind, FunctionOutcome::Kind::client_failure) << c.message;
      EXPECT_EQ(state.outcomes.at(1).message, "Token expired") << c.message;
    }
    // An answer already in stays as it came.
    EXPECT_EQ(state.outcomes.at(2).kind, FunctionOutcome::Kind::value) << c.message;
  }
}

}  // namespace
}  // namespace quaverlin::convex_client
