#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "db/forge_tokens.hpp"
#include "db/startup.hpp"
#include "support/temp_env.hpp"
#include "runtime/runtime.hpp"
#include "shell/deep_link_inbox.hpp"

namespace quaverlin::shell {
namespace {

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
  const auto connect = [&](const std::string& query) {
    const std::string state_value = inbox.begin_connect("github");
    handle_deep_link(state, inbox, *parse_deep_link("quaverlin://connect?provider=github&hostname=github.com&" +
                                                    query + "&state=" + state_value));
  };
  connect("token=first");
  connect("token=second&username=me");
  connect("token=third&label=work");
  auto accounts = db::fetch_forge_tokens_by_hostname(*db->pool, "github.com");
  ASSERT_TRUE(accounts.has_value());
  ASSERT_EQ(accounts->size(), 2u);  // the unlabelled account was updated, the labelled one added
  EXPECT_EQ((*accounts)[0].token, "second");
  EXPECT_EQ((*accounts)[0].username, "me");
  EXPECT_EQ((*accounts)[1].label, "work");
  EXPECT_EQ((*accounts)[1].token, "third");
}

}  // namespace
}  // namespace quaverlin::shell
