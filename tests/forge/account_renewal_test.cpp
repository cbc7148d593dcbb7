// Renewals under load and Taiga sessions: a burst of operations on one stale
// account makes one request and shares its outcome; a renewal that cannot be
// stored is not lost, nor does one replace secrets the user stored while it
// was under way; Taiga sessions renew at the Taiga host, fall back to a
// new log-in, and fail clearly when neither works. The account service and
// the Taiga host are HTTPS servers on loopback signed by a test authority.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/forge_tokens.hpp"
#include "db/startup.hpp"
#include "events/event_emitter.hpp"
#include "forge/oauth_refresh.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/recording_https_server.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::forge {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingHttpsServer;

// While closed, holds every answer until the test opens it again.
class Gate {
 public:
  // Closing wakes nobody, since waiters only wait for the gate to open. It must come before the
  // request it is meant to hold: an answer that has already got through pass() is not called back.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // Runs in the server's handler. An open gate lets the call through at once. A closed one holds
  // it for at most 120 seconds and then lets the answer go anyway, so a test that ends without
  // calling open() is slow instead of stuck.
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, std::chrono::seconds(120), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  // Open from the start, so tests that never touch the gate get their answers without delay.
  bool open_ = true;
};

// One server plays both the account service and the Taiga host, so the request's target is what
// tells a test which of them was asked. The database, the recorded requests and the subscription
// last for a whole test, also across the cases of a loop.
class Renewals : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables have to be in place before the first renewal: one names the authority that
    // signed the server's certificate, without which the HTTPS handshake would be refused, the
    // other sends account service requests to loopback.
    env_.env().set("SSL_CERT_FILE", server_.ca_file().string());
    env_.env().set(kAccountServiceUrlVariable, server_.origin());
    auto opened = db::initialize_database(env_.data_dir());
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = *opened;
  }

  // The row's host is the test server, which is where Taiga renewals and log-ins go. By default
  // the account has no password and the token "stale", so a test can tell a token handed out as
  // stored from a renewed one.
  void add_account(const std::string& id, std::string forge_type, std::optional<std::string> refresh,
                   std::optional<std::string> password = std::nullopt, std::string token = "stale") {
    db::NewForgeToken row{id, server_.host(), std::move(forge_type), std::move(token), std::string("Work"),
                          std::string("taiga-user"), std::move(refresh), std::move(password)};
    ASSERT_TRUE(db::insert_forge_token(db_, row));
    // Older than any token without an expiry may live.
    auto conn = db_.pool->acquire();
    // Without a WHERE clause this ages every row, also accounts added and renewed earlier in the
    // same test. That does no harm here, as each test or case then asks only for the account it
    // has just added.
    ASSERT_TRUE((*conn)->execute("UPDATE forge_tokens SET updated_at = '2020-01-01T00:00:00+00:00'"));
  }
  // Reads the row anew on each call, so expectations see what was stored and not what a renewal
  // returned. The first value() unwraps the query's result, the second the row, which has to
  // exist.
  db::ForgeToken account(const std::string& id) { return db::get_forge_token(*db_.pool, id).value().value(); }

  void answer(const std::string& target, CannedReply reply) { routes_.set(target, std::move(reply)); }
  // Counts from the start of the test and is never emptied: after a second call that asks nothing,
  // the size is still 1.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  // Takes the waiting events out of the receiver, so each call gives only what came since the last
  // one. An event reads as its name, a space and its payload, as in "forge:tokens_changed null".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto got = receiver_.try_recv(); got.is_event(); got = receiver_.try_recv()) {
      out.push_back(got.event().event + " " + got.event().payload);
    }
    return out;
  }

  // Ten operations at once on the account, held at the service until all
  // but the first are waiting for its renewal.
  std::vector<Result<FreshForgeToken>> burst(const std::string& id) {
    // Closed before any thread starts. Otherwise the first renewal could be over before the others
    // arrive, and they would find a fresh token instead of sharing a request.
    gate_.close();
    // Sized up front because each thread writes through a reference to its own element; growing
    // the vector later would move the elements away from under them.
    std::vector<Result<FreshForgeToken>> results(10);
    std::vector<std::thread> threads;
    for (auto& result : results) {
      threads.emplace_back([&, this] { result = get_fresh_forge_token(db_, id, &events_); });
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // One of the ten makes the request and the other nine wait for its outcome, hence 9. The
    // deadline keeps a burst that never gathers from looping for ever.
    while (waiting_renewals(id) < 9 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A wrong count is noted without leaving the function: the gate still has to open and the
    // threads to be joined, as destroying a joinable thread ends the process.
    EXPECT_EQ(waiting_renewals(id), 9U);
    gate_.open();
    for (auto& thread : threads) thread.join();
    return results;
  }

  // The order of these members matters. The server's handler uses the gate and the routes, so both
  // are built before the server and destroyed after it; the receiver likewise needs the emitter's
  // bus.
  testing::TempEnv env_;
  db::DbHandle db_;
  testing::StaticRoutes routes_;
  Gate gate_;
  RecordingHttpsServer server_{[this](const RecordedRequest& request) {
    // The gate comes before the lookup, so a held request gets the reply that is set when it is
    // let through.
    gate_.pass();
    return routes_.answer(request);
  }};
  events::EventEmitter events_;
  // Subscribed while the fixture is built, before a test can renew anything, so no event is
  // missed.
  events::EventReceiver receiver_ = events_.bus().subscribe();
};

TEST_F(Renewals, TenStaleOperationsMakeOneRefreshRequestAndShareIt) {
  add_account("acct", "github", std::string("old-refresh"));
  answer("/api/oauth/refresh/github", {200, R"({"access_token":"fresh-access","refresh_token":"rotated"})"});
  for (auto& result : burst("acct")) {
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->token, "fresh-access");
  }
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/oauth/refresh/github"});
  // The body is parsed and written again, so spacing in the request does not matter to the
  // comparison.
  EXPECT_EQ(json::to_string(json::parse(server_.requests().at(0).body).value()), R"({"refresh_token":"old-refresh"})");
  EXPECT_EQ(account("acct").refresh_token, "rotated") << "the rotated refresh token is the one stored";
  EXPECT_EQ(sent(), std::vector<std::string>{"forge:tokens_changed null"}) << "announced once";
}

TEST_F(Renewals, TenStaleOperationsShareOneFailedRefreshAndOneReconnectPrompt) {
  add_account("acct", "gitlab", std::string("revoked"));
  answer("/api/oauth/refresh/gitlab", {400, "invalid_grant"});
  for (auto& result : burst("acct")) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "OAuth token refresh failed for gitlab (400 Bad Request): invalid_grant. You may need to reconnect your "
              "account in Settings.");
  }
  EXPECT_EQ(targets().size(), 1U);
  // The whole list is compared: one prompt for ten failures, and no "forge:tokens_changed", since
  // the row keeps both of its old secrets.
  EXPECT_EQ(sent(), std::vector<std::string>{
                        R"(forge:reconnect_needed {"forge_type":"gitlab","label":"Work","token_id":"acct"})"});
  EXPECT_EQ(account("acct").token, "stale");
  EXPECT_EQ(account("acct").refresh_token, "revoked");
}

TEST_F(Renewals, ARenewalThatCannotBeStoredIsStoredByTheNextOneWithoutAskingAgain) {
  add_account("acct", "github", std::string("old-refresh"));
  answer("/api/oauth/refresh/github", {200, R"({"access_token":"fresh-access","refresh_token":"rotated"})"});
  auto conn = db_.pool->acquire();
  // Created after add_account, whose own UPDATE it would refuse. The trigger belongs to the
  // database and not to this connection, so it also stops the renewal's write, while reads still
  // work.
  ASSERT_TRUE((*conn)->execute(
      "CREATE TRIGGER refuse_updates BEFORE UPDATE ON forge_tokens BEGIN SELECT RAISE(FAIL, 'disk is full'); END"));
  auto refused = refresh_oauth_token(db_, "acct", &events_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), error::ErrorCode::database);
  // Nothing was stored, so nothing is announced yet; the event follows once the second call has
  // stored the renewal.
  EXPECT_TRUE(sent().empty());
  ASSERT_TRUE((*conn)->execute("DROP TRIGGER refuse_updates"));

  // The service has spent "old-refresh" already: asking again with it would
  // fail, so the kept renewal is stored instead.
  answer("/api/oauth/refresh/github", {400, "invalid_grant"});
  auto token = refresh_oauth_token(db_, "acct", &events_);
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(*token, "fresh-access");
  EXPECT_EQ(account("acct").refresh_token, "rotated");
  EXPECT_EQ(targets().size(), 1U);
  EXPECT_EQ(sent(), std::vector<std::string>{"forge:tokens_changed null"});
}

TEST_F(Renewals, ARenewalHeldAtTheServiceNeverReplacesSecretsStoredMeanwhile) {
  struct Case {
    std::string name;
    std::string forge_type;
    std::optional<std::string> password;
    std::string target;
    std::string reply;
    // Written to the row while the renewal's answer is held at the gate.
    db::ForgeTokenChange meanwhile;
    std::string token;  // handed out, and stored
    std::optional<std::string> refresh_token;
    std::vector<std::string> sent;
  };
  db::ForgeTokenChange reconnect;  // a connect link for the same label
  reconnect.token = "reconnected";
  reconnect.refresh_token = "reconnected-refresh";
  db::ForgeTokenChange new_password;  // update_forge_token with a Taiga password
  new_password.token = "by-new-password";
  new_password.refresh_token = "new-password-refresh";
  new_password.password = "new-pw";
  // Changes the row but none of its secrets. Dropping a renewal because of just any change to the
  // row would fail this case.
  db::ForgeTokenChange renamed;
  renamed.label = "Renamed";
  const std::vector<Case> cases{
      {"an OAuth account reconnected", "github", std::nullopt, "/api/oauth/refresh/github",
       R"({"access_token":"renewed","refresh_token":"rotated"})", reconnect, "reconnected", "reconnected-refresh", {}},
      {"a Taiga account given a new password", "taiga", std::string("old-pw"), "/api/v1/auth/refresh",
       R"({"auth_token":"renewed","refresh":"rotated"})", new_password, "by-new-password", "new-password-refresh", {}},
      {"an OAuth account only renamed keeps its renewal", "github", std::nullopt, "/api/oauth/refresh/github",
       R"({"access_token":"renewed","refresh_token":"rotated"})", renamed, "renewed", "rotated",
       {"forge:tokens_changed null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table, so "acct-0" to "acct-2": the cases share one database and need an
    // id each.
    const std::string id = "acct-" + std::to_string(&c - cases.data());
    add_account(id, c.forge_type, std::string("old-refresh"), c.password);
    answer(c.target, {200, c.reply});
    const std::size_t before = server_.requests().size();
    gate_.close();
    // Stands in until the thread assigns the outcome; it is read only after the join.
    Result<FreshForgeToken> fresh = fail(AppError::internal("not run"));
    std::thread operation([&] { fresh = get_fresh_forge_token(db_, id, &events_); });
    // The renewal's request is at the service, its answer held.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Relies on the server recording a request before its handler runs, so the count goes up while
    // the gate still holds the answer. The count before is needed because earlier cases left their
    // requests behind.
    while (server_.requests().size() == before && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto rewritten = db::update_forge_token_fields(db_, id, c.meanwhile);
    gate_.open();
    operation.join();
    // Checked only now: a failed ASSERT returns from the test, which must not happen while the
    // thread is still joinable.
    ASSERT_TRUE(rewritten) << rewritten.error().display();
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_EQ(fresh->token, c.token);
    EXPECT_EQ(account(id).token, c.token);
    EXPECT_EQ(account(id).refresh_token, c.refresh_token);
    // The new password where the change carries one, "new-pw" in the Taiga case, and otherwise the
    // one the account was added with, none in the two OAuth cases.
    EXPECT_EQ(account(id).password, c.meanwhile.password ? c.meanwhile.password : c.password);
    EXPECT_EQ(sent(), c.sent);
  }
}

TEST_F(Renewals, ATaigaSessionRenewsAtTheTaigaHostWithItsRefreshToken) {
  // The type is spelt with a capital here and still takes the Taiga path. A password is stored
  // too, but the single recorded target shows that it is not used while the refresh token works.
  add_account("taiga", "Taiga", std::string("taiga-refresh"), std::string("secret-pw"));
  answer("/api/v1/auth/refresh", {200, R"({"auth_token":"taiga-2","refresh":"taiga-refresh-2"})"});
  auto fresh = get_fresh_forge_token(db_, "taiga", &events_);
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(fresh->token, "taiga-2");
  EXPECT_TRUE(fresh->is_oauth);
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/v1/auth/refresh"}) << "never the account service";
  EXPECT_EQ(json::to_string(json::parse(server_.requests().at(0).body).value()), R"({"refresh":"taiga-refresh"})");
  EXPECT_EQ(account("taiga").refresh_token, "taiga-refresh-2");
  EXPECT_EQ(sent(), std::vector<std::string>{"forge:tokens_changed null"});

  // Just renewed: used as stored until it is due again.
  EXPECT_EQ(get_fresh_forge_token(db_, "taiga", &events_)->token, "taiga-2");
  EXPECT_EQ(targets().size(), 1U);
}

TEST_F(Renewals, AFailedTaigaRefreshFallsBackToTheStoredPassword) {
  add_account("taiga", "taiga", std::string("expired-refresh"), std::string("secret-pw"));
  answer("/api/v1/auth/refresh", {401, R"({"detail":"Token is invalid"})"});
  // This reply has no "refresh" field, which is what leaves the stored refresh token as it was.
  answer("/api/v1/auth", {200, R"({"auth_token":"by-login"})"});
  auto token = refresh_taiga_token(db_, "taiga", &events_);
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(*token, "by-login");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/api/v1/auth/refresh", "/api/v1/auth"}));
  EXPECT_EQ(json::to_string(json::parse(server_.requests().at(1).body).value()),
            R"({"type":"normal","username":"taiga-user","password":"secret-pw"})");
  EXPECT_EQ(account("taiga").token, "by-login");
  EXPECT_EQ(account("taiga").refresh_token, "expired-refresh") << "a log-in without refresh keeps the column";
}

TEST_F(Renewals, ATaigaRefreshFailureWithoutPasswordFailsInsteadOfHandingOutTheStaleToken) {
  add_account("taiga", "taiga", std::string("expired-refresh"));
  answer("/api/v1/auth/refresh", {401, R"({"detail":"Token is invalid"})"});
  auto token = refresh_taiga_token(db_, "taiga", &events_);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code(), error::ErrorCode::forge);
  // The message gives the status but not the body of the host's reply.
  EXPECT_EQ(token.error().text(),
            "Taiga token refresh failed (401 Unauthorized); no password is stored to sign in again. Reconnect your "
            "account in Settings.");
  EXPECT_EQ(token.error().text().find("expired-refresh"), std::string::npos);
  EXPECT_EQ(sent(), std::vector<std::string>{
                        R"(forge:reconnect_needed {"forge_type":"taiga","label":"Work","token_id":"taiga"})"});
  EXPECT_EQ(account("taiga").token, "stale");

  // Nothing to renew with at all: the stored token, without a request.
  add_account("bare", "taiga", std::nullopt);
  // Having nothing to renew with is no failure, unlike a refused refresh token: the call succeeds
  // with "stale", and the count of requests stays at 1.
  EXPECT_EQ(refresh_taiga_token(db_, "bare", &events_).value(), "stale");
  EXPECT_EQ(targets().size(), 1U);
}

TEST_F(Renewals, TaigaLogInFailuresNameTheStep) {
  struct Case {
    std::string name;
    CannedReply reply;
    std::string error;
  };
  const std::vector<Case> cases{
      {"refused", {401, "bad credentials"}, "Taiga authentication failed (401 Unauthorized): bad credentials"},
      {"not JSON", {200, "<html>"}, "Failed to parse Taiga auth response: "},
      {"no auth token", {200, R"({"refresh":"r"})"}, "Taiga auth response missing auth_token"},
  };
  for (const auto& c : cases) {
    answer("/api/v1/auth", c.reply);
    // Takes the host and credentials directly, so no account row is needed.
    auto login = login_taiga(server_.host(), "me", "pw");
    ASSERT_FALSE(login) << c.name;
    // Only the start is compared, because the parser's own message follows in the "not JSON" case.
    EXPECT_TRUE(login.error().text().starts_with(c.error)) << c.name << ": " << login.error().text();
  }
  answer("/api/v1/auth", {400, R"({"detail":"s3cr3t-pass is not the password"})"});
  EXPECT_EQ(login_taiga(server_.host(), "me", "s3cr3t-pass").error().text(),
            R"(Taiga authentication failed (400 Bad Request): {"detail":"*** is not the password"})")
      << "an echo of the password is blotted out";
  answer("/api/v1/auth", {200, R"({"auth_token":"t","refresh":"r"})"});
  auto login = login_taiga(server_.host(), "me", "pw");
  ASSERT_TRUE(login) << login.error().display();
  EXPECT_EQ(login->auth_token, "t");
  EXPECT_EQ(login->refresh_token, "r");
}

TEST_F(Renewals, AJiraSiteIsFoundAmongTheSitesTheTokenReaches) {
  env_.env().set("QUAVERLIN_ATLASSIAN_API_URL", server_.origin());
  const std::string target = "/oauth/token/accessible-resources";
  // Four sites: another host, a match without an id, the same host in capitals with the id "c1",
  // and one without a URL.
  answer(target, {200, R"([{"url":"https://other.atlassian.net","id":"c0"},{"url":"https://acme.atlassian.net"},
                          {"url":"https://ACME.atlassian.net","id":"c1"},{"id":"c2"}])"});
  // Repeated schemes and trailing slashes are taken off and case is ignored, which leaves
  // acme.atlassian.net. The second and third sites match it, and the third is the first with an
  // id.
  auto id = resolve_atlassian_cloud_id("access", "https://https://Acme.Atlassian.net//");
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, "c1") << "a match without an id is passed over";
  const auto seen = server_.requests().back();
  EXPECT_EQ(seen.target, target);
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer access");
  EXPECT_EQ(seen.headers.at("accept"), "application/json");

  // A scheme in capitals is not taken off, so no site matches. The error quotes the input as given
  // and lists the three sites that have a URL.
  auto unmatched = resolve_atlassian_cloud_id("access", "HTTPS://acme.atlassian.net");
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().text(),
            "No Atlassian site found matching 'HTTPS://acme.atlassian.net'. Available: https://other.atlassian.net, "
            "https://acme.atlassian.net, https://ACME.atlassian.net");

  // A single object where a list is expected counts as a parse failure, even though its URL and id
  // would match.
  answer(target, {200, R"({"url":"https://acme.atlassian.net","id":"c1"})"});
  EXPECT_TRUE(resolve_atlassian_cloud_id("access", "acme.atlassian.net")
                  .error()
                  .text()
                  .starts_with("Failed to parse accessible-resources: "));
  answer(target, {401, "expired"});
  EXPECT_EQ(resolve_atlassian_cloud_id("access", "acme.atlassian.net").error().text(),
            "Atlassian accessible-resources returned 401 Unauthorized -- token may be expired: expired");
}

}  // namespace
}  // namespace quaverlin::forge
