// A project's forge resolution renews a stale OAuth token at the account
// service and tells the window about it ("forge:tokens_changed" after a
// renewal, "forge:reconnect_needed" after a refused one), unless the caller
// asked for a quiet renewal, which stores the same outcome and sends nothing.
// The account service is an HTTPS server on loopback signed by a test
// authority of its own.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "db/forge_tokens.hpp"
#include "events/event_bus.hpp"
#include "forge/oauth_refresh.hpp"
#include "forge_commands/forge_project.hpp"
#include "forge_commands/forge_resolution.hpp"
#include "support/recording_https_server.hpp"
#include "support/scoped_env.hpp"
#include "time/clock.hpp"

namespace quaverlin::forge_commands {
namespace {

using quaverlin::testing::CannedReply;
using quaverlin::testing::RecordedRequest;

class RenewalEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("SSL_CERT_FILE", service_.ca_file().string());
    env_.set(forge::kAccountServiceUrlVariable, service_.origin());
    // The project's account becomes an OAuth account.
    db::ForgeTokenChange change;
    change.refresh_token = "refresh-1";
    ASSERT_TRUE(db::update_forge_token_fields(project_.db(), "acct-github", change));
  }

  // The names of the account events sent since the start.
  std::vector<std::string> account_events() {
    std::vector<std::string> out;
    for (auto got = bus_.try_recv(); got.is_event() || got.is_lagged(); got = bus_.try_recv()) {
      if (!got.is_event()) continue;
      const auto& name = got.event().event;
      if (name.starts_with("forge:")) out.push_back(name);
    }
    return out;
  }
  std::string stored_token() { return db::get_forge_token(*project_.db().pool, "acct-github").value().value().token; }

  void answer(CannedReply reply) {
    std::lock_guard hold(mutex_);
    reply_ = std::move(reply);
  }

  std::mutex mutex_;
  CannedReply reply_;
  quaverlin::testing::RecordingHttpsServer service_{[this](const RecordedRequest&) {
    std::lock_guard hold(mutex_);
    return reply_;
  }};
  quaverlin::testing::ScopedEnv env_;
  quaverlin::testing::ForgeProject project_;
  events::EventReceiver bus_ = project_.app().state().events().bus().subscribe();
};

struct RenewalCase {
  const char* name;
  RenewalEvents renewal_events;
  bool refused;
  std::vector<std::string> sent;
};

TEST_F(RenewalEventsTest, AnnouncedAndQuietRenewalsStoreTheSameOutcome) {
  const std::vector<RenewalCase> cases = {
      {"renewed, announced", RenewalEvents::send, false, {"forge:tokens_changed"}},
      {"renewed, quiet", RenewalEvents::quiet, false, {}},
      {"refused, announced", RenewalEvents::send, true, {"forge:reconnect_needed"}},
      {"refused, quiet", RenewalEvents::quiet, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the stale token again.
    auto db = project_.db();
    db::ForgeTokenChange change;
    change.token = "stale";
    change.refresh_token = "refresh-1";
    ASSERT_TRUE(db::update_forge_token_fields(db, "acct-github", change));
    ASSERT_TRUE(db::execute_write(db, "UPDATE forge_tokens SET updated_at = '2020-01-01T00:00:00+00:00'", {}));
    (void)account_events();
    answer(c.refused ? CannedReply{400, "invalid_grant"}
                     : CannedReply{200, R"({"access_token":"fresh-access","refresh_token":"refresh-2"})"});
    const auto before = service_.requests().size();

    auto resolved = resolve_forge_client(project_.app().state(), project_.project_id(), c.renewal_events);

    EXPECT_EQ(service_.requests().size(), before + 1) << "the renewal is asked for either way";
    if (c.refused) {
      ASSERT_FALSE(resolved);
      EXPECT_NE(resolved.error().display().find("invalid_grant"), std::string::npos) << resolved.error().display();
      EXPECT_EQ(stored_token(), "stale") << "a refused renewal leaves the account as it was";
    } else {
      ASSERT_TRUE(resolved) << resolved.error().display();
      EXPECT_EQ(stored_token(), "fresh-access") << "a quiet renewal is stored like an announced one";
    }
    EXPECT_EQ(account_events(), c.sent);
  }
}

TEST_F(RenewalEventsTest, AFreshTokenIsNotRenewedAndSendsNothing) {
  auto db = project_.db();
  ASSERT_TRUE(db::execute_write(db, "UPDATE forge_tokens SET updated_at = ?", {time::now_rfc3339()}));
  auto resolved = resolve_forge_client(project_.app().state(), project_.project_id());
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(account_events().empty());
}

}  // namespace
}  // namespace quaverlin::forge_commands
