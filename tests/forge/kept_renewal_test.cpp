// A renewal that could not be stored is kept for the next one; by then its
// own access token may be due too. It is stored, and renewed with its
// refresh token, rather than handed out stale. The account service is a
// stand-in on loopback; the clock is fixed by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "db/forge_tokens.hpp"
#include "db/startup.hpp"
#include "forge/oauth_refresh.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "support/recording_http_server.hpp"
#include "support/temp_env.hpp"
#include "text/base64.hpp"
#include "time/clock.hpp"

namespace quaverlin::forge {
namespace {

const time::TimePoint kNow = time::from_unix_seconds(1772366400);

std::string jwt_expiring_at(time::TimePoint when) {
  std::string claims = text::encode_base64(R"({"exp":)" + std::to_string(time::to_unix_seconds(when)) + "}");
  for (auto& c : claims) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!claims.empty() && claims.back() == '=') claims.pop_back();
  return "eyJhbGciOiJSUzI1NiJ9." + claims + ".c2ln";
}

class KeptRenewal : public ::testing::Test {
 protected:
  void SetUp() override {
    time::set_now_for_testing(kNow);
    auto opened = db::initialize_database(env_.data_dir());
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = *opened;
    http_fetch::allow_loopback_http_for_testing(true);
    env_.env().set(kAccountServiceUrlVariable, service_.origin());
  }
  void TearDown() override {
    http_fetch::allow_loopback_http_for_testing(false);
    time::set_now_for_testing(std::nullopt);
  }

  void answer(std::string body) {
    std::lock_guard lock(mutex_);
    reply_ = {200, std::move(body)};
  }
  db::ForgeToken account(const std::string& id) { return db::get_forge_token(*db_.pool, id).value().value(); }

  testing::TempEnv env_;
  db::DbHandle db_;
  std::mutex mutex_;
  testing::CannedReply reply_{500, ""};
  testing::RecordingHttpServer service_{[this](const testing::RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return reply_;
  }};
};

TEST_F(KeptRenewal, AKeptTokenThatBecameDueIsRenewedWithItsRefreshToken) {
  struct Case {
    std::string name;
    std::string kept_token;
  };
  const std::vector<Case> cases{
      {"its expiry passed", jwt_expiring_at(kNow + std::chrono::hours(1))},
      {"no readable expiry, and older than such tokens live", "opaque-kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    time::set_now_for_testing(kNow);
    const std::string id = "acct-" + std::to_string(&c - cases.data());
    ASSERT_TRUE(db::insert_forge_token(db_, {id, "github.com", "github", jwt_expiring_at(kNow), std::nullopt, "octo",
                                             std::string("first-refresh"), std::nullopt}));
    // The renewal comes back but cannot be stored: it is kept.
    answer(R"({"access_token":")" + c.kept_token + R"(","refresh_token":"kept-refresh"})");
    auto conn = db_.pool->acquire();
    ASSERT_TRUE((*conn)->execute(
        "CREATE TRIGGER refuse_updates BEFORE UPDATE ON forge_tokens BEGIN SELECT RAISE(FAIL, 'disk is full'); END"));
    ASSERT_FALSE(refresh_oauth_token(db_, id, nullptr));
    ASSERT_TRUE((*conn)->execute("DROP TRIGGER refuse_updates"));

    // Two hours on, the kept token is due itself.
    time::set_now_for_testing(kNow + std::chrono::hours(2));
    answer(R"({"access_token":"renewed","refresh_token":"next-refresh"})");
    auto token = refresh_oauth_token(db_, id, nullptr);
    ASSERT_TRUE(token) << token.error().display();
    EXPECT_EQ(*token, "renewed");
    const auto requests = service_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(json::parse(requests.back().body)->find("refresh_token")->as_string(), "kept-refresh");
    EXPECT_EQ(account(id).token, "renewed");
    EXPECT_EQ(account(id).refresh_token, "next-refresh");
  }
}

}  // namespace
}  // namespace quaverlin::forge
