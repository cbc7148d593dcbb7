// Session creation reads a pull request through the project's forge client.

#include <gtest/gtest.h>

#include "forge_commands/forge_project.hpp"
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

}  // namespace
}  // namespace quaverlin::forge_commands
