// Session creation reads a pull request through the project's forge client.

#include <gtest/gtest.h>

#include "environment/credentials.hpp"
#include "forge/forge_client.hpp"
#include "forge_commands/forge_detection.hpp"
#include "forge_commands/forge_project.hpp"
#include "forge_commands/forge_resolution.hpp"
#include "projects/forge_account.hpp"
#include "support/repo_builder.hpp"
#include "forge_commands/session_forge_connector.hpp"
#include "session_commands/forges.hpp"

namespace quaverlin::forge_commands {
namespace {

TEST(SessionForgeConnector, APullRequestLaunchReadsTheForge) {
  testing::ForgeProject project;
  project.site.routes.set("GET /api/v3/repos/acme/widget/pulls/1347",
                          {200, testing::github_example("GET /repos/{owner}/{repo}/pulls/{pull_number}")});
  project.site.routes.set("GET /api/v3/repos/acme/widget/pulls/1347/reviews", {200, "[]"});
  install_session_forge_connector();
  auto client = session_commands::resolve_forge_client(project.app().state(), project.project_id());
  ASSERT_TRUE(client) << client.error().display();
  auto pr = (*client)->get_pull_request_detail(1347);
  session_commands::set_forge_connector({});
  ASSERT_TRUE(pr) << pr.error().display();
  EXPECT_EQ(pr->head_branch, "new-topic");
  EXPECT_EQ(pr->base_branch, "master");
  EXPECT_EQ(pr->state, "open");
}

// A company forge's host name says nothing of its kind: the account saved
// for that host does, and without one the origin stays unknown.
TEST(SessionForgeConnector, AHostThatSaysNothingTakesTheForgeOfItsSavedAccount) {
  testing::ForgeProject project;
  testing::run_git(project.app().repo().path(), {"remote", "set-url", "origin", "https://code.internal:8443/acme/widget.git"});
  auto unknown = resolve_forge_client(project.app().state(), project.project_id());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().text().starts_with("Cannot detect the Git provider from the remote URL: the name "
                                                "code.internal:8443 does not say which forge it is."))
      << unknown.error().text();

  auto db = project.db();
  ASSERT_TRUE(db::insert_forge_token(db, {"acct-code", "code.internal:8443", "gitlab", "tok-2", std::string("code"),
                                          std::nullopt, {}, {}}));
  auto resolved = resolve_forge_client(project.app().state(), project.project_id());
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->info.forge_type, config_records::ForgeType::gitlab);
  EXPECT_EQ(resolved->info.hostname, "code.internal:8443");
  EXPECT_EQ(resolved->info.owner + "/" + resolved->info.repo, "acme/widget");
  EXPECT_EQ(resolved->account_id, "acct-code");
}

// A company forge whose web API has a port (code.internal:8443) and whose
// clone address is SSH on the host name alone, with any SSH user: every
// reader of the origin takes the same account, or the same none. Pull
// requests and the forge the window is told, the account a clone records,
// and the host git transfers offer the project's account to.
TEST(SessionForgeConnector, AnSshOriginOfACompanyForgeGetsOneAnswerFromEveryCaller) {
  struct Case {
    std::string origin;
    std::vector<std::string> account_hosts;  // GitLab accounts "acct-1", "acct-2", ...
    std::string account;                     // the one every caller takes, or "" for none
    std::string api_base;
    std::string failure;  // the start of resolve_forge_client's text without an account
  };
  const std::string several = "Accounts are saved for code.internal on several ports (code.internal:8443, "
                              "code.internal:9443), and the SSH origin does not say which of them serves it";
  const std::vector<Case> cases{
      {"git@code.internal:acme/widget.git", {"code.internal:8443"}, "acct-1", "https://code.internal:8443/api/v4", ""},
      {"ssh://git@code.internal:22/acme/widget.git", {"code.internal:8443"}, "acct-1",
       "https://code.internal:8443/api/v4", ""},
      {"gitlab@code.internal:acme/widget.git", {"code.internal:8443"}, "acct-1", "https://code.internal:8443/api/v4",
       ""},
      {"gitlab@code.internal:acme/widget.git", {"code.internal"}, "acct-1", "https://code.internal/api/v4", ""},
      {"gitlab@code.internal:acme/widget.git", {"code.internal:8443", "code.internal"}, "acct-2",
       "https://code.internal/api/v4", ""},
      {"git@code.internal:acme/widget.git", {"code.internal:8443", "code.internal:9443"}, "", "", several},
      {"https://code.internal/acme/widget.git", {"code.internal:8443"}, "", "",
       "Cannot detect the Git provider from the remote URL: the name code.internal does not say"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " with " + std::to_string(c.account_hosts.size()) + " account(s)");
    testing::ForgeProject project;
    auto& state = project.app().state();
    testing::run_git(project.app().repo().path(), {"remote", "set-url", "origin", c.origin});
    auto db = project.db();
    for (std::size_t i = 0; i < c.account_hosts.size(); ++i) {
      const std::string id = "acct-" + std::to_string(i + 1);
      ASSERT_TRUE(db::insert_forge_token(db, {id, c.account_hosts[i], "gitlab", "tok-" + id, std::string(id),
                                              std::nullopt, {}, {}}));
    }

    // Clone and import: the account recorded for the URL's transfers.
    auto sole = projects::sole_account_for_url(state, c.origin);
    ASSERT_TRUE(sole) << sole.error().display();
    EXPECT_EQ(sole->value_or(""), c.account);

    // The forge the window is told of.
    auto detected = detect_project_forge(state, project.project_id());
    ASSERT_TRUE(detected) << detected.error().display();
    EXPECT_EQ(detected->has_value(), !c.account.empty());
    if (*detected) {
      EXPECT_EQ((*detected)->forge_type, config_records::ForgeType::gitlab);
      EXPECT_EQ((*detected)->owner + "/" + (*detected)->repo, "acme/widget");
    }

    // Pull requests: the client asks the account's own host and port.
    auto resolved = resolve_forge_client(state, project.project_id());
    if (c.account.empty()) {
      ASSERT_FALSE(resolved);
      EXPECT_TRUE(resolved.error().text().starts_with(c.failure)) << resolved.error().text();
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().display();
    EXPECT_EQ(resolved->account_id, c.account);
    EXPECT_EQ(resolved->info.owner + "/" + resolved->info.repo, "acme/widget");
    EXPECT_EQ(forge::forge_api_base(resolved->client), c.api_base);
    // Kept for the next call, and served again.
    auto again = resolve_forge_client(state, project.project_id());
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->account_id, c.account);

    // Git transfers: the recorded account answers the origin's host, and
    // its token goes over HTTPS only, never to an SSH address.
    auto row = db::get_forge_token(*db.pool, c.account);
    ASSERT_TRUE(row && *row);
    const auto endpoint = environment::parse_remote_endpoint(c.origin);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->host, "code.internal");
    const auto offered = projects::git_credentials_from_forge_token(**row);
    EXPECT_TRUE(environment::account_token(offered)(endpoint->host));
    EXPECT_EQ(environment::token_may_go_to(offered, *endpoint), endpoint->scheme == "https");
  }
}

}  // namespace
}  // namespace quaverlin::forge_commands
