// Renewing OAuth accounts' access tokens: the freshness rule, and the renewal
// against a stand-in account service on loopback, with what it stores and
// which events it sends.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/app_settings.hpp"
#include "db/forge_tokens.hpp"
#include "db/startup.hpp"
#include "events/event_emitter.hpp"
#include "forge/oauth_refresh.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/recording_http_server.hpp"
#include "support/temp_env.hpp"
#include "text/base64.hpp"
#include "time/clock.hpp"

namespace quaverlin::forge {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingHttpServer;

// 2026-03-01T12:00:00Z: every test runs at this instant.
const time::TimePoint kNow = time::from_unix_seconds(1772366400);

struct FixedClock {
  FixedClock() { time::set_now_for_testing(kNow); }
  ~FixedClock() { time::set_now_for_testing(std::nullopt); }
};

std::string base64url(std::string_view bytes) {
  std::string out = text::encode_base64(bytes);
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string jwt_with_claims(std::string_view claims) {
  return base64url(R"({"alg":"RS256"})") + "." + base64url(claims) + ".c2ln";
}

std::string jwt_expiring_in(std::int64_t seconds) {
  return jwt_with_claims(R"({"sub":"u","exp":)" + std::to_string(time::to_unix_seconds(kNow) + seconds) + "}");
}

std::string seconds_ago(std::int64_t seconds) {
  return time::format_rfc3339(kNow - std::chrono::seconds(seconds));
}

TEST(TokenNeedsRefresh, ExpiryInTheTokenDecides) {
  FixedClock clock;
  const std::string recent = seconds_ago(10);
  struct Case {
    std::string name;
    std::string token;
    bool due;
  };
  const std::string pad_inside = [] {
    std::string token = jwt_expiring_in(59);
    const auto dot = token.find('.');
    token.insert(dot + 3, "==");
    return token;
  }();
  const std::vector<Case> cases{
      {"59 s ahead", jwt_expiring_in(59), true},
      {"60 s ahead", jwt_expiring_in(60), false},
      {"an hour ahead", jwt_expiring_in(3600), false},
      {"already expired", jwt_expiring_in(-5), true},
      {"padding inside the claims", pad_inside, true},
      {"exp at the smallest integer", jwt_with_claims(R"({"exp":-9223372036854775808})"), true},
      {"exp at the largest integer", jwt_with_claims(R"({"exp":9223372036854775807})"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(token_needs_refresh(c.token, recent), c.due) << c.name;
}

TEST(TokenNeedsRefresh, TokensWithoutReadableExpiryAgeFromTheRow) {
  FixedClock clock;
  const std::int64_t exp = time::to_unix_seconds(kNow) - 100;  // would be due if it were read
  const std::vector<std::pair<std::string, std::string>> unreadable{
      {"opaque token", "gho_16C7e42F292c6912E7710c838347Ae178B4a"},
      {"decimal exp", jwt_with_claims(R"({"exp":)" + std::to_string(exp) + ".0}")},
      {"text exp", jwt_with_claims(R"({"exp":")" + std::to_string(exp) + "\"}")},
      {"exp beyond 64 bits", jwt_with_claims(R"({"exp":9223372036854775808})")},
      {"no exp", jwt_with_claims(R"({"sub":"u"})")},
      {"claims not JSON", base64url("{}") + "." + base64url("not json") + ".x"},
      {"standard alphabet", "a." + text::encode_base64("\xfb\xff{\"exp\":1}") + ".c"},
      {"four parts", jwt_expiring_in(-5) + ".more"},
  };
  for (const auto& [name, token] : unreadable) {
    EXPECT_FALSE(token_needs_refresh(token, seconds_ago(3300))) << name << ": exactly 3300 s is not enough";
    EXPECT_TRUE(token_needs_refresh(token, seconds_ago(3301))) << name;
    EXPECT_FALSE(token_needs_refresh(token, "yesterday")) << name << ": an unreadable time never renews";
  }
  EXPECT_TRUE(token_needs_refresh("opaque", "2026-03-01 10:00:00+00:00")) << "a blank between date and time";
  EXPECT_TRUE(token_needs_refresh("opaque", "2026-03-01t10:00:00Z"));
  EXPECT_FALSE(token_needs_refresh("opaque", "2026-03-01T11:30:00+00:00"));
  EXPECT_TRUE(token_needs_refresh("opaque", "1700-01-01T00:00:00Z")) << "far in the past";
  EXPECT_FALSE(token_needs_refresh("opaque", "2250-01-01T00:00:00Z")) << "in the future";
}

// A migrated database holding OAuth and plain accounts, the stand-in
// account service, and a receiver of the application's events.
class OAuthRenewal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::initialize_database(env_.data_dir());
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = *opened;
    http_fetch::allow_loopback_http_for_testing(true);
    env_.env().set(kAccountServiceUrlVariable, service_.origin() + "/");
  }
  void TearDown() override { http_fetch::allow_loopback_http_for_testing(false); }

  void add_account(const std::string& id, std::optional<std::string> refresh, std::string token = "stale-access",
                   std::string forge_type = "github") {
    db::NewForgeToken row{id, "github.com", std::move(forge_type), std::move(token), std::string("Work"), "octo",
                          std::move(refresh), std::nullopt};
    ASSERT_TRUE(db::insert_forge_token(db_, row));
  }
  db::ForgeToken account(const std::string& id) { return db::get_forge_token(*db_.pool, id).value().value(); }

  // The events sent so far, as "name payload".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto got = receiver_.try_recv(); got.is_event(); got = receiver_.try_recv()) {
      out.push_back(got.event().event + " " + got.event().payload);
    }
    return out;
  }

  testing::TempEnv env_;
  db::DbHandle db_;
  // Set by the test, read by the server's thread.
  void answer(CannedReply reply) {
    std::lock_guard lock(reply_mutex_);
    reply_ = std::move(reply);
  }
  std::mutex reply_mutex_;
  CannedReply reply_{200, R"({"access_token":"fresh-access","refresh_token":"fresh-refresh"})"};
  RecordingHttpServer service_{[this](const RecordedRequest&) {
    std::lock_guard lock(reply_mutex_);
    return reply_;
  }};
  events::EventEmitter events_;
  events::EventReceiver receiver_ = events_.bus().subscribe();
};

TEST_F(OAuthRenewal, ADueTokenIsRenewedStoredSealedAndAnnounced) {
  add_account("acct", std::string("old-refresh"));
  // Renewal is due once the row is older than 3300 s (the token has no expiry).
  time::set_now_for_testing(time::now() + std::chrono::seconds(3301));
  auto token = refresh_oauth_token(db_, "acct", &events_);
  time::set_now_for_testing(std::nullopt);
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(*token, "fresh-access");

  const auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/oauth/refresh/github");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(json::to_string(json::parse(seen[0].body).value()), R"({"refresh_token":"old-refresh"})");

  const auto stored = account("acct");
  EXPECT_EQ(stored.token, "fresh-access");
  EXPECT_EQ(stored.refresh_token, "fresh-refresh");
  EXPECT_EQ(stored.label, "Work") << "no other column changes";
  EXPECT_NE(stored.updated_at, stored.created_at);
  EXPECT_EQ(sent(), std::vector<std::string>{"forge:tokens_changed null"});

  // Stored sealed: the tokens are nowhere in the clear on disk.
  auto conn = db_.pool->acquire();
  ASSERT_TRUE((*conn)->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  std::ifstream file(db_.pool->file(), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes.find("fresh-access"), std::string::npos);
  EXPECT_EQ(bytes.find("fresh-refresh"), std::string::npos);

  // Now fresh (just stamped): the stored token, with no request.
  EXPECT_EQ(refresh_oauth_token(db_, "acct", &events_).value(), "fresh-access");
  EXPECT_EQ(service_.requests().size(), 1U);
}

TEST_F(OAuthRenewal, FreshOrPlainAccountsAreUsedAsStored) {
  add_account("oauth-fresh", std::string("r"), jwt_expiring_in(3600));
  add_account("plain", std::nullopt, jwt_expiring_in(-3600));
  FixedClock clock;
  EXPECT_EQ(refresh_oauth_token(db_, "oauth-fresh", &events_).value(), jwt_expiring_in(3600));
  EXPECT_EQ(refresh_oauth_token(db_, "plain", &events_).value(), jwt_expiring_in(-3600))
      << "without a refresh token nothing can be renewed";
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(sent().empty());

  auto missing = refresh_oauth_token(db_, "gone", &events_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), error::ErrorCode::forge);
  EXPECT_EQ(missing.error().text(), "Account not found: gone");
}

TEST_F(OAuthRenewal, AReplyWithoutRefreshTokenKeepsTheStoredOne) {
  add_account("acct", std::string("keep-me"), jwt_expiring_in(10), "gitlab");
  answer({201, R"({"access_token":"new","refresh_token":7,"extra":true})"});
  FixedClock clock;
  ASSERT_EQ(refresh_oauth_token(db_, "acct", nullptr).value(), "new");
  EXPECT_EQ(service_.requests().at(0).target, "/api/oauth/refresh/gitlab");
  EXPECT_EQ(account("acct").refresh_token, "keep-me");
  EXPECT_TRUE(sent().empty()) << "no events without an application handle";
}

TEST_F(OAuthRenewal, AFailedRenewalChangesNothingAndAsksToReconnect) {
  add_account("acct", std::string("old-refresh"), jwt_expiring_in(-1));
  FixedClock clock;
  const std::string reconnect =
      R"(forge:reconnect_needed {"forge_type":"github","label":"Work","token_id":"acct"})";
  struct Case {
    std::string name;
    CannedReply reply;
    std::string error;  // the start of the message
  };
  const std::vector<Case> cases{
      {"refused", {401, "invalid_grant"},
       "OAuth token refresh failed for github (401 Unauthorized): invalid_grant. You may need to reconnect your "
       "account in Settings."},
      {"redirect is not followed", {302, ""},
       "OAuth token refresh failed for github (302 Found): . You may need to reconnect your account in Settings."},
      {"not JSON", {200, "<html>"}, "Failed to parse refresh response: "},
      {"access token a number", {200, R"({"access_token":42})"}, "Refresh response missing access_token"},
      {"not an object", {200, R"(["fresh"])"}, "Refresh response missing access_token"},
      {"larger than the cap", {200, std::string(300 * 1024, ' ')}, "OAuth token refresh request failed: "},
      {"an echo of the secret", {400, "unknown token old-refresh"},
       "OAuth token refresh failed for github (400 Bad Request): unknown token ***. You may need"},
  };
  for (const auto& c : cases) {
    answer(c.reply);
    auto token = refresh_oauth_token(db_, "acct", &events_);
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(token.error().code(), error::ErrorCode::forge) << c.name;
    EXPECT_TRUE(token.error().text().starts_with(c.error)) << c.name << ": " << token.error().text();
    EXPECT_EQ(sent(), std::vector<std::string>{reconnect}) << c.name;
    EXPECT_EQ(account("acct").token, jwt_expiring_in(-1)) << c.name;
    EXPECT_EQ(account("acct").refresh_token, "old-refresh") << c.name;
  }
  auto quiet = refresh_oauth_token(db_, "acct", nullptr);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(sent().empty()) << "the same failure, without events";
}

TEST_F(OAuthRenewal, AnUnreachableOrUnconfiguredServiceFailsClearly) {
  add_account("acct", std::string("r"), jwt_expiring_in(-1));
  FixedClock clock;
  int closed_port = 0;
  {
    RecordingHttpServer gone([](const RecordedRequest&) { return CannedReply{}; });
    closed_port = std::stoi(gone.origin().substr(gone.origin().rfind(':') + 1));
  }
  env_.env().set(kAccountServiceUrlVariable, "http://127.0.0.1:" + std::to_string(closed_port));
  auto unreachable = refresh_oauth_token(db_, "acct", &events_);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text().starts_with("OAuth token refresh request failed: "))
      << unreachable.error().text();
  EXPECT_EQ(sent().size(), 1U) << "a network failure also asks to reconnect";

  // An address that is not https is refused, named by where it came from.
  struct Refused {
    std::optional<std::string_view> variable;
    std::optional<std::string> setting;
    std::string named;
  };
  for (const auto& c : std::vector<Refused>{
           {"http://accounts.example.com", std::nullopt, std::string(kAccountServiceUrlVariable)},
           {"http://accounts.example.com", "https://accounts.example.com", std::string(kAccountServiceUrlVariable)},
           {std::nullopt, "http://accounts.example.com", "the setting " + std::string(kAccountServiceUrlSetting)}}) {
    env_.env().set(kAccountServiceUrlVariable, c.variable);
    ASSERT_TRUE(db::upsert_app_setting(db_, kAccountServiceUrlSetting, c.setting.value_or("")));
    auto refused = refresh_oauth_token(db_, "acct", &events_);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find(c.named + " must be an https:// address"), std::string::npos)
        << refused.error().text();
    EXPECT_TRUE(sent().empty()) << "reconnecting would not help";
  }
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(account("acct").refresh_token, "r");
}

TEST_F(OAuthRenewal, TheServiceIsASettingWithItsOwnAddressAsDefaultAndTheVariableOverridesIt) {
  env_.env().set(kAccountServiceUrlVariable, std::nullopt);
  EXPECT_EQ(account_service_origin(db_.pool.get()).value(), kDefaultAccountServiceOrigin);
  EXPECT_EQ(account_service_origin(nullptr).value(), kDefaultAccountServiceOrigin);

  add_account("acct", std::string("r"), jwt_expiring_in(-1));
  FixedClock clock;
  ASSERT_TRUE(db::upsert_app_setting(db_, kAccountServiceUrlSetting, service_.origin() + "/"));
  auto renewed = refresh_oauth_token(db_, "acct", &events_);
  ASSERT_TRUE(renewed) << renewed.error().display();
  EXPECT_EQ(*renewed, "fresh-access");
  EXPECT_EQ(service_.requests().size(), 1U) << "renewed at the address the setting names, without the variable";

  env_.env().set(kAccountServiceUrlVariable, "https://override.example.test");
  EXPECT_EQ(account_service_origin(db_.pool.get()).value(), "https://override.example.test");
}

TEST_F(OAuthRenewal, AFreshAccountCarriesItsHostKindUserAndTheTokenToUse) {
  add_account("oauth", std::string("r"), jwt_expiring_in(-1), "gitlab");
  add_account("plain", std::nullopt, "glpat-1", "gitlab");
  FixedClock clock;
  auto oauth = get_fresh_forge_token(db_, "oauth", &events_);
  ASSERT_TRUE(oauth) << oauth.error().display();
  EXPECT_EQ(oauth->hostname, "github.com");
  EXPECT_EQ(oauth->forge_type, "gitlab");
  EXPECT_EQ(oauth->token, "fresh-access");
  EXPECT_EQ(oauth->username, "octo");
  EXPECT_TRUE(oauth->is_oauth);
  auto plain = get_fresh_forge_token(db_, "plain", &events_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->token, "glpat-1");
  EXPECT_FALSE(plain->is_oauth);
  EXPECT_EQ(service_.requests().size(), 1U);
  EXPECT_EQ(get_fresh_forge_token(db_, "gone", nullptr).error().text(), "Account not found: gone");
}

}  // namespace
}  // namespace quaverlin::forge
