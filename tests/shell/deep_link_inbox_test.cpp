#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "db/forge_tokens.hpp"
#include "db/startup.hpp"
#include "forge/oauth_refresh.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "support/recording_http_server.hpp"
#include "support/temp_env.hpp"
#include "runtime/runtime.hpp"
#include "shell/deep_link_inbox.hpp"

namespace quaverlin::shell {
namespace {

// No database is published to state_, so a connect link accepted here leaves a result that carries
// an error, as the check without a database in ConnectStore shows; these tests don't look at that
// member. state_ is built from runtime_, so runtime_ has to be declared first.
class DeepLinks : public ::testing::Test {
 protected:
  runtime::Runtime runtime_{runtime::RuntimeOptions{}};
  app::AppState state_{runtime_};
  DeepLinkInbox inbox_;

  static DeepLink link(const std::string& text) { return *parse_deep_link(text); }
};

TEST_F(DeepLinks, AuthKeepsTheTicketOnlyWhenOneCame) {
  handle_deep_link(state_, inbox_, link("quaverlin://auth?token=ticket-1"));
  handle_deep_link(state_, inbox_, link("quaverlin://auth"));
  EXPECT_EQ(inbox_.take_auth_ticket(), "ticket-1");
  EXPECT_EQ(inbox_.take_auth_ticket(), std::nullopt);
}

TEST_F(DeepLinks, ConnectIsTakenOnlyAsTheAnswerToAConnectionStartedHere) {
  // A link nobody asked for (no state, or a made-up one) changes nothing.
  handle_deep_link(state_, inbox_, link("quaverlin://connect?provider=github&hostname=github.com&token=t"));
  handle_deep_link(state_, inbox_, link("quaverlin://connect?provider=github&hostname=github.com&token=t&state=guess"));
  EXPECT_EQ(inbox_.take_connect_result(), std::nullopt);

  const std::string state = inbox_.begin_connect("github");
  EXPECT_GE(state.size(), 32u);
  // The state of one provider does not answer another's connection.
  handle_deep_link(state_, inbox_,
                   link("quaverlin://connect?provider=gitlab&hostname=gitlab.com&token=t&state=" + state));
  EXPECT_EQ(inbox_.take_connect_result(), std::nullopt);

  // A fresh state is begun instead of reusing the first, because the link for the other provider
  // may have used that one up.
  const std::string again = inbox_.begin_connect("github");
  handle_deep_link(state_, inbox_,
                   link("quaverlin://connect?provider=github&hostname=github.com&token=t&label=work&state=" + again));
  auto result = inbox_.take_connect_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->find("provider")->as_string(), "github");
  EXPECT_EQ(result->find("hostname")->as_string(), "github.com");
  EXPECT_EQ(result->find("label")->as_string(), "work");
  EXPECT_EQ(result->find("token"), nullptr);

  // Each state answers once.
  handle_deep_link(state_, inbox_,
                   link("quaverlin://connect?provider=github&hostname=github.com&token=t&state=" + again));
  EXPECT_EQ(inbox_.take_connect_result(), std::nullopt);
}

TEST_F(DeepLinks, ConnectWithoutTokenOrHostIsRefusedBeforeItsStateIsSpent) {
  const std::string state = inbox_.begin_connect("github");
  handle_deep_link(state_, inbox_, link("quaverlin://connect?provider=github&hostname=github.com&state=" + state));
  handle_deep_link(state_, inbox_, link("quaverlin://connect?provider=github&token=t&state=" + state));
  EXPECT_EQ(inbox_.take_connect_result(), std::nullopt);
  // The same state still works after two refusals, one for a missing token and one for a missing
  // hostname, so an incomplete link can't cancel a connection that is under way.
  handle_deep_link(state_, inbox_,
                   link("quaverlin://connect?provider=github&hostname=h&token=t&state=" + state));
  EXPECT_TRUE(inbox_.take_connect_result());
}

TEST(DeepLinkAccounts, AConnectAnswerStoresTheAccountThenUpdatesIt) {
  testing::TempEnv env;
  runtime::Runtime runtime{runtime::RuntimeOptions{}};
  app::AppState state(runtime);
  state.publish_data_dir(env.data_dir());
  auto db = db::initialize_database(env.data_dir());
  ASSERT_TRUE(db.has_value());
  state.db().publish(*db);
  DeepLinkInbox inbox;
  // Begins a new connection for each link, since a state that was already used would make the
  // second and third calls do nothing.
  const auto connect = [&](const std::string& query) {
    const std::string state_value = inbox.begin_connect("github");
    handle_deep_link(state, inbox, *parse_deep_link("quaverlin://connect?provider=github&hostname=github.com&" +
                                                    query + "&state=" + state_value));
  };
  connect("token=first&username=me");
  connect("token=second&username=me");
  // Three links leave two rows: "second" overwrote "first" for the user me, and this labelled link
  // gets a row of its own. The checks by index rely on the earlier account coming back first.
  connect("token=third&label=work");
  auto accounts = db::fetch_forge_tokens_by_hostname(*db->pool, "github.com");
  ASSERT_TRUE(accounts.has_value());
  ASSERT_EQ(accounts->size(), 2u);  // the unlabelled account was updated, the labelled one added
  EXPECT_EQ((*accounts)[0].token, "second");
  EXPECT_EQ((*accounts)[0].username, "me");
  EXPECT_EQ((*accounts)[1].label, "work");
  EXPECT_EQ((*accounts)[1].token, "third");
}

// A database holding one GitHub account, ready for connect links.
class ConnectStore : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.publish_data_dir(env_.data_dir());
    auto opened = db::initialize_database(env_.data_dir());
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = *opened;
    state_.db().publish(db_);
    // The values are positional: id, host, forge type and token come first, the sixth is the
    // username and the seventh the refresh token. With no username stored, a link that names
    // nobody and has no label matches this row.
    ASSERT_TRUE(db::insert_forge_token(db_, {"acct", "github.com", "github", "old", std::nullopt, std::nullopt,
                                             std::string("old-refresh"), std::nullopt}));
  }
  void connect(const std::string& query) {
    handle_deep_link(state_, inbox_,
                     *parse_deep_link("quaverlin://connect?provider=github&hostname=github.com&" + query +
                                      "&state=" + inbox_.begin_connect("github")));
  }
  // A failing ASSERT in a helper ends only the helper, so a refused statement is reported but the
  // calling test goes on.
  void execute(const std::string& sql) {
    auto conn = db_.pool->acquire();
    ASSERT_TRUE((*conn)->execute(sql)) << sql;
  }
  // Drains the bus without waiting and stops at the first answer that is no event. It returns only
  // what was published since the last call, which lets each case in a loop check its own events.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto got = receiver_.try_recv(); got.is_event(); got = receiver_.try_recv()) out.push_back(got.event().event);
    return out;
  }

  // The order matters: state_ needs runtime_, and receiver_ subscribes to the bus inside state_,
  // so it must come after it. Destruction runs in reverse, so env_ outlives the members that work
  // in its data folder.
  testing::TempEnv env_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{}};
  app::AppState state_{runtime_};
  events::EventReceiver receiver_ = state_.events().bus().subscribe();
  db::DbHandle db_;
  DeepLinkInbox inbox_;
};

// A connection that could not be stored is not announced: the page hears of
// the failure, and the account keeps what it held.
TEST_F(ConnectStore, AConnectionThatCannotBeStoredLeavesItsErrorAndAnnouncesNothing) {
  struct Case {
    std::string name;
    std::string refusal;  // a trigger that makes the write fail
    std::string query;
  };
  // The two queries reach different statements: without a label or username the link updates the
  // stored row, while the label makes it an insert. Each trigger blocks the write its own query
  // causes, and RAISE(FAIL) puts the given text into the error that the result must carry.
  const std::vector<Case> cases{
      {"the update of the account",
       "CREATE TRIGGER refuse BEFORE UPDATE ON forge_tokens BEGIN SELECT RAISE(FAIL, 'disk is full'); END", "token=new"},
      {"a new labelled account",
       "CREATE TRIGGER refuse BEFORE INSERT ON forge_tokens BEGIN SELECT RAISE(FAIL, 'disk is full'); END",
       "token=new&label=work"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    execute(c.refusal);
    connect(c.query);
    execute("DROP TRIGGER refuse");
    auto result = inbox_.take_connect_result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->find("provider")->as_string(), "github");
    ASSERT_NE(result->find("error"), nullptr);
    EXPECT_NE(result->find("error")->as_string().find("disk is full"), std::string::npos);
    EXPECT_EQ(sent(), std::vector<std::string>{});
    auto accounts = db::fetch_forge_tokens_by_hostname(*db_.pool, "github.com");
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 1U);
    EXPECT_EQ((*accounts)[0].token, "old");
  }

  // Without a database nothing can be stored either.
  runtime::Runtime runtime{runtime::RuntimeOptions{}};
  app::AppState closed(runtime);
  auto bus = closed.events().bus().subscribe();
  handle_deep_link(closed, inbox_,
                   *parse_deep_link("quaverlin://connect?provider=github&hostname=github.com&token=t&state=" +
                                    inbox_.begin_connect("github")));
  auto result = inbox_.take_connect_result();
  ASSERT_TRUE(result);
  EXPECT_NE(result->find("error"), nullptr);
  EXPECT_FALSE(bus.try_recv().is_event());

  // The query that the first trigger blocked goes through now, so the earlier failures came from
  // the store and not from the link. It announces itself with exactly one event.
  connect("token=new");
  result = inbox_.take_connect_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->find("error"), nullptr);
  EXPECT_EQ(sent(), std::vector<std::string>{"forge:tokens_changed"});
}

// A renewal kept because it could not be stored holds the tokens from before
// a reconnect: the reconnect drops it, so the next renewal starts from the
// reconnected account.
TEST_F(ConnectStore, AReconnectDropsARenewalKeptFromBefore) {
  // Guards reply, which the server's handler reads and the test replaces between the two renewals.
  std::mutex mutex;
  std::string reply = R"({"access_token":"renewed-before","refresh_token":"rotated-before"})";
  testing::RecordingHttpServer service([&](const testing::RecordedRequest&) {
    std::lock_guard lock(mutex);
    return testing::CannedReply{200, reply};
  });
  http_fetch::allow_loopback_http_for_testing(true);
  env_.env().set(forge::kAccountServiceUrlVariable, service.origin());
  const std::string long_ago = "UPDATE forge_tokens SET updated_at = '2020-01-01T00:00:00+00:00'";
  // Has to run before the trigger exists, since the trigger refuses updates of the table, this one
  // included. The old time makes the account look long unrenewed.
  execute(long_ago);
  execute("CREATE TRIGGER refuse BEFORE UPDATE ON forge_tokens BEGIN SELECT RAISE(FAIL, 'disk is full'); END");
  // The service does answer, with renewed-before and rotated-before, but the trigger blocks the
  // write, so the renewal fails with new tokens obtained and not stored.
  EXPECT_FALSE(forge::refresh_oauth_token(db_, "acct", nullptr));
  execute("DROP TRIGGER refuse");

  connect("token=reconnected&refresh_token=reconnected-refresh");
  // The reconnect has just rewritten the row, so it is aged again for the second renewal.
  execute(long_ago);
  {
    std::lock_guard lock(mutex);
    reply = R"({"access_token":"renewed-after","refresh_token":"rotated-after"})";
  }
  auto token = forge::refresh_oauth_token(db_, "acct", nullptr);
  // Switched off ahead of the first ASSERT in the test body, because a failing ASSERT returns at
  // once and would leave loopback HTTP allowed for later tests in the same process.
  http_fetch::allow_loopback_http_for_testing(false);
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(*token, "renewed-after");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2U);
  // The second renewal must send the refresh token that the reconnect stored; rotated-before here
  // would mean that the kept renewal had survived it.
  EXPECT_EQ(json::parse(requests[1].body)->find("refresh_token")->as_string(), "reconnected-refresh");
  EXPECT_EQ(db::get_forge_token(*db_.pool, "acct").value()->refresh_token, "rotated-after");
}

// An account is one user's: a sign-in of another user on the same host adds
// an account beside the stored one and leaves it as it was, while the same
// user signing in again renews the stored account.
TEST_F(ConnectStore, ASignInRenewsOnlyTheSameUsersAccount) {
  struct Case {
    std::string name;
    std::optional<std::string> stored_user;
    std::string link_user;  // the link's "username", none when empty
    bool renews;
  };
  // Names match without regard to letter case, and a missing name matches only a missing name:
  // alice and ALICE share one row, while alice with an unnamed link, or bob beside an unnamed
  // account, ends with two.
  const std::vector<Case> cases{
      {"another user beside a named one", "alice", "bob", false},
      {"the same user in other letter case", "alice", "ALICE", true},
      {"a link naming nobody beside a named account", "alice", "", false},
      {"a named user beside an account naming nobody", std::nullopt, "bob", false},
      {"neither naming a user", std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    execute("DELETE FROM forge_tokens");
    ASSERT_TRUE(db::insert_forge_token(db_, {"acct", "github.com", "github", "old", std::nullopt, c.stored_user,
                                             std::string("old-refresh"), std::nullopt}));
    connect("token=T2&refresh_token=R2" + (c.link_user.empty() ? "" : "&username=" + c.link_user));
    auto result = inbox_.take_connect_result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->find("error"), nullptr);
    auto accounts = db::fetch_forge_tokens_by_hostname(*db_.pool, "github.com");
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), c.renews ? 1U : 2U);
    const auto stored = db::get_forge_token(*db_.pool, "acct").value();
    ASSERT_TRUE(stored);
    if (c.renews) {
      EXPECT_EQ(stored->token, "T2");
      EXPECT_EQ(stored->refresh_token, "R2");
      continue;
    }
    EXPECT_EQ(stored->token, "old");
    EXPECT_EQ(stored->refresh_token, "old-refresh");
    EXPECT_EQ(stored->username, c.stored_user);
    // Picks the added row by its id, so the checks don't depend on the order in which the rows
    // come back.
    const auto& added = (*accounts)[0].id == "acct" ? (*accounts)[1] : (*accounts)[0];
    EXPECT_EQ(added.token, "T2");
    EXPECT_EQ(added.refresh_token, "R2");
    EXPECT_EQ(added.username, c.link_user.empty() ? std::nullopt : std::optional<std::string>(c.link_user));
  }
}

// A link's host is stored in the form a typed account's is, so the two name
// one account alike, and a host that would send the token elsewhere than the
// one shown is refused, with nothing stored and nothing announced.
TEST_F(ConnectStore, ALinksHostIsStoredAndCheckedAsATypedAccountsIs) {
  struct Case {
    std::string provider;
    std::string hostname;               // percent-encoded, as the link carries it
    std::optional<std::string> stored;  // the host stored; none: refused
  };
  // The hostname is percent-decoded before it is judged. The first two lose their scheme and
  // closing slash and are stored as bare hosts. The others decode to a host with a path, with an @
  // or a ? in it, or with port 99999, above the largest port 65535, and are refused.
  const std::vector<Case> cases{
      {"jira", "https%3A%2F%2Fsite.atlassian.net%2F", "site.atlassian.net"},
      {"github", "https%3A%2F%2Fgithub.com%2F", "github.com"},  // renews the stored account
      {"github", "github.com%2Fowner", std::nullopt},
      {"jira", "site.atlassian.net%2Fwiki", std::nullopt},
      {"gitlab", "attacker.example%40gitlab.com", std::nullopt},
      {"gitlab", "gitlab.com%3F.attacker.example", std::nullopt},
      {"github", "github.com%3A99999", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.provider + " " + c.hostname);
    // Each case has its own token, T0 to T6, so a refused one can be looked for in the whole table
    // and a stored one traced to its link.
    const std::string token = "T" + std::to_string(i);
    const auto before = db::fetch_forge_tokens(*db_.pool);
    ASSERT_TRUE(before);
    handle_deep_link(state_, inbox_,
                     *parse_deep_link("quaverlin://connect?provider=" + c.provider + "&hostname=" + c.hostname +
                                      "&token=" + token + "&state=" + inbox_.begin_connect(c.provider)));
    auto result = inbox_.take_connect_result();
    ASSERT_TRUE(result);
    const auto after = db::fetch_forge_tokens(*db_.pool);
    ASSERT_TRUE(after);
    if (!c.stored) {
      ASSERT_NE(result->find("error"), nullptr);
      EXPECT_TRUE(result->find("error")->as_string().starts_with("Invalid host name"))
          << result->find("error")->as_string();
      EXPECT_EQ(sent(), std::vector<std::string>{});
      ASSERT_EQ(after->size(), before->size());
      for (const auto& account : *after) EXPECT_NE(account.token, token);
      continue;
    }
    EXPECT_EQ(result->find("error"), nullptr);
    EXPECT_EQ(result->find("hostname")->as_string(), *c.stored);
    EXPECT_EQ(sent(), std::vector<std::string>{"forge:tokens_changed"});
    auto accounts = db::fetch_forge_tokens_by_hostname(*db_.pool, *c.stored);
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 1U);
    EXPECT_EQ((*accounts)[0].forge_type, c.provider);
    EXPECT_EQ((*accounts)[0].token, token);
  }
  // The GitHub link renewed the stored account instead of adding a second.
  EXPECT_EQ(db::get_forge_token(*db_.pool, "acct").value()->token, "T1");
  // Seven links leave two rows: the Jira account added with T0, and acct, renewed with T1. The
  // other five were refused.
  EXPECT_EQ(db::fetch_forge_tokens(*db_.pool)->size(), 2U);
}

}  // namespace
}  // namespace quaverlin::shell
