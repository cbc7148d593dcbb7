// Session creation reads a pull request through the project's forge client.

#include <gtest/gtest.h>

#include "forge_commands/forge_project.hpp"
#include "forge_commands/forge_resolution.hpp"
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

}  // namespace
}  // namespace quaverlin::forge_commands
