// The forge tools an agent calls renew a due OAuth token of the project's
// account like any other caller, but never send the account events: a
// refused renewal fails the call without a reconnect prompt in the window,
// and a granted one is stored and used without "forge:tokens_changed". The
// account service is an HTTPS server on loopback with a test authority.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "db/forge_tokens.hpp"
#include "forge/oauth_refresh.hpp"
#include "mcp/review_fixture.hpp"
#include "support/recording_https_server.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::mcp {
namespace {

using quaverlin::testing::CannedReply;
using quaverlin::testing::RecordedRequest;
using testing::is_error_result;
using testing::ReviewFixture;
using testing::text_of;

// Runs agent tools through ReviewFixture against two servers: service_, which answers renewals,
// and the fixture's forge site. Every test starts from a stored token that is due for renewal, and
// reply_ decides whether the service refuses or grants it. The tests then check what the servers
// were asked and which account events were recorded. reply_ is shared with the service's handler,
// so both sides take mutex_.
class QuietRenewal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables must be in place before the first tool call, since the renewal has to reach
    // the loopback service and accept its test certificate.
    env_.set("SSL_CERT_FILE", service_.ca_file().string());
    env_.set(forge::kAccountServiceUrlVariable, service_.origin());
    auto db = *f_.mcp.state().db().get();
    db::ForgeTokenChange change;
    change.token = "stale";
    change.refresh_token = "refresh-1";
    ASSERT_TRUE(db::update_forge_token_fields(db, "acct-github", change));
    // The old date makes the renewal due. It is written after the field update, so no time stored
    // by that update can replace it.
    ASSERT_TRUE(db::execute_write(db, "UPDATE forge_tokens SET updated_at = '2020-01-01T00:00:00+00:00'", {}));
    // Drops events caused by the setup, so account_events() shows only what a tool call sent.
    f_.clear_events();
  }

  void answer(CannedReply reply) {
    std::lock_guard hold(mutex_);
    reply_ = std::move(reply);
  }
  // The names come grouped by kind, not in the order sent; the tests only ask whether the list is
  // empty.
  std::vector<std::string> account_events() {
    std::vector<std::string> out;
    for (const char* name : {"forge:tokens_changed", "forge:reconnect_needed"}) {
      for (const auto& event : f_.events_named(name)) out.push_back(event.name);
    }
    return out;
  }

  // mutex_ and reply_ stand before service_ because its handler uses them: members are destroyed
  // in reverse order, so the server goes first.
  std::mutex mutex_;
  // The default is a refusal, which is why the first test never calls answer().
  CannedReply reply_{400, "invalid_grant"};
  quaverlin::testing::RecordingHttpsServer service_{[this](const RecordedRequest&) {
    std::lock_guard hold(mutex_);
    return reply_;
  }};
  quaverlin::testing::ScopedEnv env_;
  ReviewFixture f_;
};

TEST_F(QuietRenewal, ARefusedRenewalFailsTheToolWithoutAReconnectPrompt) {
  struct Case {
    const char* tool;
    json::Value arguments;
  };
  const std::vector<Case> cases = {
      {"get_review_threads", f_.args()},
      {"list_checks", f_.args()},
      {"edit_pr_comment", f_.args({{"thread_id", json::Value("t1")}, {"comment_id", json::Value("c1")},
                                   {"body", json::Value("x")}})},
      {"reply_to_pr_thread", f_.args({{"thread_id", json::Value("t1")}, {"body", json::Value("x")}})},
      {"create_pr_comment",
       f_.args({{"path", json::Value("app.js")}, {"line", json::Value(3)}, {"body", json::Value("x")}})},
  };
  // A refusal leaves the stored token due, so each tool must ask again: the count grows by exactly
  // one per call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto asked = service_.requests().size();
    auto reply = f_.call(c.tool, c.arguments);
    EXPECT_TRUE(is_error_result(reply));
    EXPECT_TRUE(text_of(reply).starts_with("Failed to connect to the Git provider: OAuth token refresh failed for "
                                            "github"))
        << text_of(reply);
    EXPECT_EQ(service_.requests().size(), asked + 1) << "the renewal was asked for";
    EXPECT_TRUE(account_events().empty());
  }
  EXPECT_TRUE(f_.site.requests().empty()) << "the forge never sees the stale token";
}

TEST_F(QuietRenewal, AGrantedRenewalIsStoredAndUsedWithoutAnEvent) {
  // Replaces the default refusal and must come before the call that triggers the renewal.
  answer({200, R"({"access_token":"fresh-access","refresh_token":"refresh-2"})"});
  auto reply = f_.call("get_review_threads", f_.args());
  EXPECT_FALSE(text_of(reply).starts_with("Failed to connect")) << text_of(reply);
  const auto forge_requests = f_.site.requests();
  // Without a request the loop below would check nothing and still pass.
  ASSERT_FALSE(forge_requests.empty());
  for (const auto& request : forge_requests) {
    EXPECT_NE(request.header("authorization").find("fresh-access"), std::string::npos) << request.target;
  }
  auto stored = db::get_forge_token(*f_.mcp.state().db().get()->pool, "acct-github").value().value();
  EXPECT_EQ(stored.token, "fresh-access");
  // The grant carries a new refresh token too, which must replace refresh-1.
  EXPECT_EQ(stored.refresh_token, "refresh-2");
  EXPECT_TRUE(account_events().empty());
}

}  // namespace
}  // namespace quaverlin::mcp
