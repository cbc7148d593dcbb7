// Account changes on the command bodies: Taiga accounts log in on save and
// on a new password, updates change only what they are given, a delete
// names every project in its way, a replace moves projects in both columns,
// and the Taiga and Bitbucket project listings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_commands/account_commands.hpp"
#include "account_commands/account_listings.hpp"
#include "commands/app_fixture.hpp"
#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "db/storage_providers.hpp"
#include "events/event_emitter.hpp"
#include "forge/api_base.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/record.hpp"
#include "support/recording_http_server.hpp"
#include "support/recording_https_server.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::account_commands {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;

class AccountChanges : public ::testing::Test {
 protected:
  AccountChanges() : env_("SSL_CERT_FILE", taiga_.ca_file().string()) {}

  db::DbHandle db() { return app_.state().db().get().value(); }
  db::ForgeToken account(const std::string& id) { return db::get_forge_token(*db().pool, id).value().value(); }
  std::string only_account_id() {
    const auto rows = db::fetch_forge_tokens(*db().pool).value();
    EXPECT_EQ(rows.size(), 1U);
    return rows.empty() ? "" : rows.front().id;
  }
  std::string add(const std::string& id, const std::string& kind, std::optional<std::string> refresh = {},
                  std::optional<std::string> label = std::string("Work")) {
    EXPECT_TRUE(db::insert_forge_token(db(), {id, taiga_.host(), kind, "tok-" + id, std::move(label),
                                              std::string("stored-user"), std::move(refresh), std::nullopt}));
    return id;
  }
  std::string project(const std::string& name) {
    return db::insert_project_row(db(), db::CreateProject{name, (app_.env().root() / name).string()}).value().id;
  }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (auto got = receiver_.try_recv(); got.is_event(); got = receiver_.try_recv()) out.push_back(got.event().event);
    return out;
  }
  std::string login_body(std::size_t index) {
    return json::to_string(json::parse(taiga_.requests().at(index).body).value());
  }

  testing::StaticRoutes routes_;
  testing::RecordingHttpsServer taiga_{[this](const RecordedRequest& r) { return routes_.answer(r); }};
  testing::ScopedEnv env_;
  testing::AppFixture app_;
  events::EventReceiver receiver_ = app_.state().events().bus().subscribe();
};

TEST_F(AccountChanges, ATaigaAccountIsSavedWithTheSessionItsPasswordOpens) {
  routes_.set("/api/v1/auth", {200, R"({"auth_token":"taiga-session","refresh":"taiga-refresh"})"});
  ASSERT_TRUE(save_forge_token(app_.state(), "https://" + taiga_.host() + "/", "Taiga", "my-password", std::nullopt,
                               std::string("me")));
  EXPECT_EQ(login_body(0), R"({"type":"normal","username":"me","password":"my-password"})");
  const auto saved = account(only_account_id());
  EXPECT_EQ(saved.hostname, taiga_.host());
  EXPECT_EQ(saved.forge_type, "Taiga") << "kept as given";
  EXPECT_EQ(saved.token, "taiga-session");
  EXPECT_EQ(saved.refresh_token, "taiga-refresh");
  EXPECT_EQ(saved.password, "my-password");
  EXPECT_TRUE(list_forge_tokens(app_.state()).value().at(0).is_oauth);
  EXPECT_EQ(sent(), std::vector<std::string>{"forge:tokens_changed"});

  routes_.set("/api/v1/auth", {401, "no"});
  auto refused = save_forge_token(app_.state(), taiga_.host(), "taiga", "wrong", std::nullopt, std::string("me"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Taiga authentication failed (401 Unauthorized): no");
  EXPECT_EQ(db::fetch_forge_tokens(*db().pool).value().size(), 1U) << "nothing stored";
  EXPECT_TRUE(sent().empty());
}

TEST_F(AccountChanges, AnUpdateChangesOnlyWhatItIsGiven) {
  add("taiga", "TAIGA", std::string("old-refresh"));
  add("oauth", "github", std::string("gh-refresh"));

  // A new Taiga password logs in with the stored user name; no refresh in
  // the answer keeps the stored one.
  routes_.set("/api/v1/auth", {200, R"({"auth_token":"new-session"})"});
  ASSERT_TRUE(update_forge_token(app_.state(), "taiga", std::string("new-password"), std::nullopt, std::string("")));
  EXPECT_EQ(login_body(0), R"({"type":"normal","username":"stored-user","password":"new-password"})");
  auto taiga = account("taiga");
  EXPECT_EQ(taiga.token, "new-session");
  EXPECT_EQ(taiga.password, "new-password");
  EXPECT_EQ(taiga.refresh_token, "old-refresh");
  EXPECT_EQ(taiga.username, "stored-user");

  // A given user name is the one the log-in uses and the one stored.
  routes_.set("/api/v1/auth", {200, R"({"auth_token":"s2","refresh":"r2"})"});
  ASSERT_TRUE(update_forge_token(app_.state(), "taiga", std::string("pw2"), std::nullopt, std::string("renamed")));
  EXPECT_EQ(login_body(1), R"({"type":"normal","username":"renamed","password":"pw2"})");
  EXPECT_EQ(account("taiga").username, "renamed");
  EXPECT_EQ(account("taiga").refresh_token, "r2");

  // An empty token is no token: the label alone changes, with no log-in.
  ASSERT_TRUE(update_forge_token(app_.state(), "taiga", std::string(""), std::string(""), std::nullopt));
  EXPECT_EQ(account("taiga").label, "") << "an empty label is a value";
  EXPECT_EQ(account("taiga").token, "s2");
  EXPECT_EQ(taiga_.requests().size(), 2U);

  // A token typed by hand for an OAuth account keeps its refresh token.
  ASSERT_TRUE(update_forge_token(app_.state(), "oauth", std::string("ghp_by_hand"), std::nullopt, std::nullopt));
  EXPECT_EQ(account("oauth").token, "ghp_by_hand");
  EXPECT_EQ(account("oauth").refresh_token, "gh-refresh");

  // An account that is gone is said so, with a token or without.
  sent();
  for (const auto& token : {std::optional<std::string>(), std::optional<std::string>("t")}) {
    auto missing = update_forge_token(app_.state(), "nobody", token, std::string("x"), std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), error::ErrorCode::not_found);
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(AccountChanges, ADeleteNamesEveryProjectInItsWayAndAReplaceMovesThem) {
  const std::string old_id = add("old", "github", std::nullopt, std::string("Old label"));
  const std::string new_id = add("new", "github", std::nullopt, std::string("New label"));
  add("other", "GitHub");
  const auto api = project("api");
  const auto web = project("web");
  const auto docs = project("docs");
  ASSERT_TRUE(db::set_project_forge_token(db(), api, old_id));
  ASSERT_TRUE(db::set_project_forge_token(db(), web, old_id));
  ASSERT_TRUE(db::set_project_issue_tracker_token(db(), web, std::string_view(old_id)));
  ASSERT_TRUE(db::set_project_issue_tracker_token(db(), docs, std::string_view(old_id)));

  auto refused = delete_forge_token(app_.state(), old_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Invalid operation: Cannot remove this account \u2014 it is used by: api, web, docs");
  EXPECT_EQ(replace_forge_token(app_.state(), old_id, "other").error().text(),
            "Accounts must be for the same provider and host to be replaced")
      << "github and GitHub are different providers here";
  sent();

  ASSERT_TRUE(replace_forge_token(app_.state(), old_id, new_id));
  EXPECT_EQ(db::fetch_project(*db().pool, web)->forge_token_id, new_id);
  EXPECT_EQ(db::fetch_project(*db().pool, web)->issue_tracker_token_id, new_id);
  EXPECT_EQ(db::fetch_project(*db().pool, docs)->issue_tracker_token_id, new_id);
  EXPECT_EQ(account(new_id).label, "Old label");
  EXPECT_FALSE(db::get_forge_token(*db().pool, old_id).value().has_value());
  const auto events = sent();
  EXPECT_EQ(std::count(events.begin(), events.end(), "projects:updated"), 3) << "each moved project once";
  EXPECT_EQ(events.back(), "forge:tokens_changed");
  EXPECT_TRUE(delete_forge_token(app_.state(), "never-was")) << "an id without a row is no error";
}

// A replacement account removed while the projects move (the trigger stands
// for a removal from another window landing between the writes) fails the
// whole replacement: every project keeps its account, and the old one stays.
TEST_F(AccountChanges, AReplaceWhoseNewAccountGoesMeanwhileChangesNothing) {
  const std::string old_id = add("old", "github", std::nullopt, std::string("Old label"));
  const std::string new_id = add("new", "github", std::nullopt, std::nullopt);
  auto storage = db::insert_storage_provider_row(db(), db::CreateStorageProvider{"Bucket", "https://s3.example", "eu",
                                                                                 "b", "ak", "sk", {}, {}, {}});
  ASSERT_TRUE(storage) << storage.error().display();
  ASSERT_EQ(db::set_forge_token_storage_provider(db(), old_id, std::string_view(storage->id)),
            db::StorageLink::linked);
  const auto api = project("api");
  const auto docs = project("docs");
  ASSERT_TRUE(db::set_project_forge_token(db(), api, old_id));
  ASSERT_TRUE(db::set_project_issue_tracker_token(db(), docs, std::string_view(old_id)));
  ASSERT_TRUE(db::execute_write(db(),
                                "CREATE TRIGGER removed_meanwhile BEFORE UPDATE OF forge_token_id ON projects "
                                "WHEN NEW.forge_token_id IS NOT NULL "
                                "BEGIN DELETE FROM forge_tokens WHERE id = NEW.forge_token_id; END",
                                {}));
  sent();

  auto refused = replace_forge_token(app_.state(), old_id, new_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The replacement account no longer exists");
  EXPECT_EQ(db::fetch_project(*db().pool, api)->forge_token_id, old_id);
  EXPECT_EQ(db::fetch_project(*db().pool, docs)->issue_tracker_token_id, old_id);
  EXPECT_EQ(account(old_id).label, "Old label");
  EXPECT_TRUE(sent().empty());

  // Without the removal the same replacement moves both links, the label and
  // the storage link.
  ASSERT_TRUE(db::execute_write(db(), "DROP TRIGGER removed_meanwhile", {}));
  ASSERT_TRUE(replace_forge_token(app_.state(), old_id, new_id));
  EXPECT_EQ(db::fetch_project(*db().pool, api)->forge_token_id, new_id);
  EXPECT_EQ(db::fetch_project(*db().pool, docs)->issue_tracker_token_id, new_id);
  EXPECT_EQ(account(new_id).label, "Old label");
  EXPECT_EQ(account(new_id).storage_provider_id, storage->id);
  EXPECT_FALSE(db::get_forge_token(*db().pool, old_id).value().has_value());
}

TEST_F(AccountChanges, TaigaProjectsAreThoseOfTheSignedInUser) {
  add("taiga", "taiga", std::string("r"));
  routes_.set("/api/v1/auth/refresh", {200, R"({"auth_token":"fresh"})"});
  routes_.set("/api/v1/users/me", {200, R"({"id":42,"username":"me"})"});
  routes_.set("/api/v1/projects?member=42&order_by=user_order&slight=true",
              {200, R"([{"id":7,"name":"A"},{"id":"8","name":"B"},{"id":9},{"id":-3,"name":"C"}])"});
  auto projects = list_taiga_projects(app_.state(), "taiga");
  ASSERT_TRUE(projects) << projects.error().display();
  EXPECT_EQ(records::to_json(*projects), R"([{"id":"7","name":"A"},{"id":"-3","name":"C"}])");
  EXPECT_EQ(taiga_.requests().at(1).headers.at("authorization"), "Bearer fresh") << "the renewed session";

  routes_.set("/api/v1/users/me", {200, R"({"id":"42"})"});
  EXPECT_EQ(list_taiga_projects(app_.state(), "taiga").error().text(), "Could not read user ID from Taiga");
  routes_.set("/api/v1/users/me", {200, R"({"id":42})"});
  routes_.set("/api/v1/projects?member=42&order_by=user_order&slight=true", {200, R"({"id":7})"});
  EXPECT_TRUE(list_taiga_projects(app_.state(), "taiga").error().text().starts_with("Taiga projects parse failed: "));
  EXPECT_EQ(list_taiga_projects(app_.state(), "nobody").error().text(), "Account not found: nobody");
}

TEST_F(AccountChanges, BitbucketProjectsOfAWorkspace) {
  testing::StaticRoutes cloud_routes;
  testing::RecordingHttpServer cloud([&](const RecordedRequest& r) { return cloud_routes.answer(r); });
  http_fetch::allow_loopback_http_for_testing(true);
  ASSERT_TRUE(forge::set_api_origin_for_testing(cloud.origin()));
  ASSERT_TRUE(db::insert_forge_token(db(), {"bb", "bitbucket.org", "bitbucket", "tok-bb", std::string("Work"),
                                            std::string("stored-user"), std::nullopt, std::nullopt}));
  add("gh", "github");
  add("jira", "jira");
  cloud_routes.set("/2.0/workspaces/my%20team%2F%C3%A9/projects?pagelen=100",
                   {200, R"({"values":[{"key":"K","name":"Key project","uuid":"x"}],"next":"ignored"})"});
  auto projects = list_forge_projects(app_.state(), "bb", "my team/\xc3\xa9");
  ASSERT_TRUE(projects) << projects.error().display();
  EXPECT_EQ(records::to_json(*projects), R"([{"key":"K","name":"Key project"}])");
  EXPECT_EQ(cloud.requests().at(0).headers.at("authorization"), "Basic c3RvcmVkLXVzZXI6dG9rLWJi");

  EXPECT_TRUE(list_forge_projects(app_.state(), "gh", "w")->empty());
  EXPECT_EQ(cloud.requests().size(), 1U) << "nothing sent for GitHub";
  EXPECT_EQ(list_forge_projects(app_.state(), "jira", "w").error().display(),
            "Invalid operation: Unknown Git provider: jira");
  cloud_routes.set("/2.0/workspaces/w/projects?pagelen=100", {200, R"({"values":[{"key":"K"}]})"});
  EXPECT_TRUE(list_forge_projects(app_.state(), "bb", "w").error().text().starts_with("Failed to parse Bitbucket projects: "));
  cloud_routes.set("/2.0/workspaces/w/projects?pagelen=100", {401, ""});
  EXPECT_EQ(list_forge_projects(app_.state(), "bb", "w").error().text(), "Bitbucket error: authentication failed (401)");
  // A self-hosted Bitbucket's account is refused in words; its token never
  // reaches the Cloud's API.
  const auto asked = cloud.requests().size();
  ASSERT_TRUE(db::insert_forge_token(db(), {"bbs", "git.corp.zorv", "bitbucket", "tok-bbs", std::string("Work"),
                                            std::string("stored-user"), std::nullopt, std::nullopt}));
  for (const auto& listed : {list_forge_projects(app_.state(), "bbs", "w").error().text(),
                             list_forge_workspaces(app_.state(), "bbs").error().text()}) {
    EXPECT_TRUE(listed.starts_with("git.corp.zorv is a self-hosted Bitbucket (Server or Data Center), which is not "
                                   "supported"))
        << listed;
  }
  EXPECT_EQ(cloud.requests().size(), asked);
  forge::set_api_origin_for_testing("");
  http_fetch::allow_loopback_http_for_testing(false);
}

TEST(AccountRows, ShownMaskedWithTheirOAuthFlagAndNoSecret) {
  struct Case {
    std::string token;
    std::optional<std::string> refresh_token;
    std::string masked;
    bool is_oauth;
  };
  const std::vector<Case> cases{
      {"abcd", std::nullopt, "****", false},
      {"12345678", std::string("r"), "********", true},
      {"123456789", std::nullopt, "1234*6789", false},
      {"ghp_0123456789abcdefghijWXYZ", std::string(""), "ghp_********WXYZ", true},
  };
  for (const auto& c : cases) {
    db::ForgeToken row;
    row.id = "t1";
    row.hostname = "github.com";
    row.forge_type = "github";
    row.token = c.token;
    row.label = "Work";
    row.refresh_token = c.refresh_token;
    row.password = "hunter2-password";
    row.storage_provider_id = "s1";
    const std::string shown = records::to_json(map_forge_token_info(std::move(row)));
    EXPECT_EQ(shown, R"({"id":"t1","hostname":"github.com","forge_type":"github","token_masked":")" + c.masked +
                         R"(","label":"Work","username":null,"storage_provider_id":"s1","is_oauth":)" +
                         (c.is_oauth ? "true" : "false") + "}")
        << c.token;
    EXPECT_EQ(shown.find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace quaverlin::account_commands
