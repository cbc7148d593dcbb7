// A connection outlives the credentials it was signed in with: when the
// backend reports that they expired (or refuses new ones), the calls under
// them fail with its words, and the next credential presented is taken.
// Only a fatal error of the backend, or a link that went silent, ends the
// connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "convex_client/convex_client.hpp"
#include "convex_client/scripted_backend.hpp"
#include "json/parse.hpp"
#include "support/io_thread.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::convex_client {
namespace {

using testing::ScriptedBackend;
using Kind = FunctionOutcome::Kind;

json::Value parsed(const std::string& text) { return json::parse(text).value(); }

// Takes every credential but "refused" (the identity moves to the message's
// base version + 1) and answers each query by its name: "sessions:expired"
// with an AuthError about the current credentials in place of its answer,
// "sessions:stale" with one about the first credentials ahead of its
// answer, "sessions:fatal" with a FatalError, any other with ["s1"].
ScriptedBackend::Script sync_backend() {
  return [identity = std::uint64_t{0}](const json::Value& message) mutable -> std::vector<json::Value> {
    const std::string type = message.find("type")->as_string();
    if (type == "Authenticate") {
      const std::uint64_t base = message.find("baseVersion")->as_unsigned();
      if (message.find("value")->as_string() == "refused") {
        return {parsed(R"({"type":"AuthError","error":"Could not verify token","baseVersion":)" +
                       std::to_string(base) + R"(,"authUpdateAttempted":true})")};
      }
      identity = base + 1;
      return {parsed(R"({"type":"Transition","endVersion":{"identity":)" + std::to_string(identity) +
                     R"(},"modifications":[]})")};
    }
    if (type != "ModifyQuerySet") return {};
    const json::Value& change = message.find("modifications")->as_array().at(0);
    if (change.find("type")->as_string() != "Add") return {};
    const std::string name = change.find("udfPath")->as_string();
    const std::string answer = R"({"type":"Transition","endVersion":{"identity":)" + std::to_string(identity) +
                               R"(},"modifications":[{"type":"QueryUpdated","queryId":)" +
                               std::to_string(change.find("queryId")->as_unsigned()) + R"(,"value":["s1"]}]})";
    const std::string expired = R"({"type":"AuthError","error":"Token expired","authUpdateAttempted":false,)";
    if (name == "sessions:expired") return {parsed(expired + R"("baseVersion":)" + std::to_string(identity - 1) + "}")};
    if (name == "sessions:stale") return {parsed(expired + R"("baseVersion":0})"), parsed(answer)};
    if (name == "sessions:fatal") return {parsed(R"({"type":"FatalError","error":"Deployment paused"})")};
    return {parsed(answer)};
  };
}

struct Connected {
  explicit Connected(ConnectionLimits limits = {})
      : backend(sync_backend()), trust("SSL_CERT_FILE", backend.ca_file().string()) {
    auto made = ConvexClient::connect(io.io(), backend.url(), limits);
    if (!made) ADD_FAILURE() << made.error();
    if (made) client = std::move(*made);
  }
  // The credentials the backend was presented, in order.
  std::vector<std::string> presented() const {
    std::vector<std::string> tokens;
    for (const auto& message : backend.received()) {
      if (message.find("type")->as_string() == "Authenticate") tokens.push_back(message.find("value")->as_string());
    }
    return tokens;
  }
  void expect_sessions() {
    const auto listed = client->query("sessions:list", {});
    EXPECT_EQ(listed.kind, Kind::value) << listed.message;
    EXPECT_EQ(listed.value, parsed(R"(["s1"])"));
  }

  ScriptedBackend backend;
  quaverlin::testing::ScopedEnv trust;
  quaverlin::testing::IoThread io;
  std::unique_ptr<ConvexClient> client;
};

TEST(CredentialRenewal, AfterTheBackendReportsTheCredentialsExpiredAFreshOneIsTaken) {
  Connected c;
  ASSERT_TRUE(c.client);
  ASSERT_TRUE(c.client->authenticate("t1"));
  const auto expired = c.client->query("sessions:expired", {});
  EXPECT_EQ(expired.kind, Kind::client_failure);
  EXPECT_EQ(expired.message, "Token expired");
  EXPECT_FALSE(c.client->ended());

  const auto renewed = c.client->authenticate("t2");
  EXPECT_TRUE(renewed) << renewed.error();
  EXPECT_EQ(c.presented(), (std::vector<std::string>{"t1", "t2"}));
  c.expect_sessions();
}

TEST(CredentialRenewal, AnAuthErrorAboutEarlierCredentialsChangesNothing) {
  Connected c;
  ASSERT_TRUE(c.client);
  ASSERT_TRUE(c.client->authenticate("t1"));
  ASSERT_TRUE(c.client->authenticate("t2"));
  const auto answered = c.client->query("sessions:stale", {});
  EXPECT_EQ(answered.kind, Kind::value) << answered.message;
  c.expect_sessions();
  EXPECT_TRUE(c.client->authenticate("t3"));
  EXPECT_FALSE(c.client->ended());
}

TEST(CredentialRenewal, ARefusedCredentialFailsItsSignInAndTheNextOneIsTaken) {
  Connected c;
  ASSERT_TRUE(c.client);
  ASSERT_TRUE(c.client->authenticate("t1"));
  const auto refused = c.client->authenticate("refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not verify token");
  const auto renewed = c.client->authenticate("t2");
  EXPECT_TRUE(renewed) << renewed.error();
  c.expect_sessions();
}

TEST(CredentialRenewal, AFatalErrorEndsTheConnectionForEveryLaterCall) {
  Connected c;
  ASSERT_TRUE(c.client);
  ASSERT_TRUE(c.client->authenticate("t1"));
  const auto fatal = c.client->query("sessions:fatal", {});
  EXPECT_EQ(fatal.kind, Kind::client_failure);
  EXPECT_EQ(fatal.message, "Deployment paused");
  EXPECT_EQ(c.client->ended(), std::optional<std::string>("Deployment paused"));
  const auto renewed = c.client->authenticate("t2");
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error(), "Deployment paused");
  EXPECT_EQ(c.presented(), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(c.client->query("sessions:list", {}).kind, Kind::client_failure);
}

// The backend stops answering (even pings) but never closes: once the idle
// limit passes the link is taken for lost, the call waiting on it fails and
// the connection has ended, well before the call's own limit.
TEST(LostLink, ABackendThatFallsSilentEndsTheConnectionAfterTheIdleLimit) {
  Connected c(ConnectionLimits{std::chrono::seconds(5), std::chrono::milliseconds(200)});
  ASSERT_TRUE(c.client);
  c.backend.fall_silent();
  const auto unanswered = c.client->query("sessions:list", {});
  EXPECT_EQ(unanswered.kind, Kind::client_failure);
  EXPECT_NE(unanswered.message, "no answer within 30 seconds");
  ASSERT_TRUE(c.client->ended());
  EXPECT_EQ(c.client->query("sessions:list", {}).kind, Kind::client_failure);
}

}  // namespace
}  // namespace quaverlin::convex_client
