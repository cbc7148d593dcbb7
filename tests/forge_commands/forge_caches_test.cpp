// The forge resolution and the user name kept between calls: asked once,
// then served; never served for a changed origin or a deleted account.

#include <filesystem>
#include <fstream>
#include <variant>

#include <gtest/gtest.h>

#include "forge_commands/forge_project.hpp"
#include "forge_commands/forge_resolution.hpp"

namespace quaverlin::forge_commands {
namespace {

using testing::ForgeProject;
using testing::kGitHubHost;
using testing::kOtherGitHubHost;

TEST(ForgeCaches, KeptUntilTheOriginOrTheAccountsChange) {
  ForgeProject project;
  project.site.routes.set("GET /api/v3/user", {200, R"({"login":"octocat","id":1})"});
  const std::string params = R"({"project_id":")" + project.project_id() + R"("})";
  auto result = [](const json::Value& replies, std::size_t i) { return json::to_string(replies.as_array().at(i)); };

  auto twice = project.run({{"get_forge_username", params}, {"get_forge_username", params}});
  EXPECT_EQ(result(twice, 1), R"({"id":1,"result":"octocat"})");
  EXPECT_EQ(result(twice, 2), R"({"id":2,"result":"octocat"})");
  EXPECT_EQ(project.site.requests_to(kGitHubHost).size(), 1U) << "the user name is asked once";

  // The origin moved to another host: that host's account answers.
  project.app().repo().git({"remote", "set-url", "origin",
                            "https://" + project.site.host(kOtherGitHubHost) + "/acme/widget.git"});
  ASSERT_TRUE(db::insert_forge_token(project.db(), {"acct-other", project.site.host(kOtherGitHubHost), "github",
                                                    "tok-other", std::string("other"), {}, {}, {}}));
  auto moved = project.run({{"get_forge_username", params}});
  EXPECT_EQ(result(moved, 1), R"({"id":1,"result":"octocat"})");
  const auto other = project.site.requests_to(kOtherGitHubHost);
  ASSERT_EQ(other.size(), 1U);
  EXPECT_EQ(other[0].header("authorization"), "Bearer tok-other");

  // The account replaced by another and deleted: nothing kept for it is served.
  ASSERT_TRUE(db::insert_forge_token(project.db(), {"acct-new", project.site.host(kOtherGitHubHost), "github",
                                                    "tok-new", std::string("new"), {}, {}, {}}));
  auto replaced = project.run(
      {{"replace_forge_token", R"({"old_id":"acct-other","new_id":"acct-new"})"}, {"get_forge_username", params}});
  EXPECT_EQ(result(replaced, 2), R"({"id":2,"result":"octocat"})");
  const auto after = project.site.requests_to(kOtherGitHubHost);
  ASSERT_EQ(after.size(), 2U);
  EXPECT_EQ(after[1].header("authorization"), "Bearer tok-new");
}

// A company host with accounts of two forges: the project's configuration
// decides, and a change of it takes effect at the next call.
TEST(ForgeCaches, AChangedForgeTypeInTheConfigurationIsANewDecision) {
  ForgeProject project;
  const std::string host = project.site.host(testing::kCorpHost);
  project.app().repo().git({"remote", "set-url", "origin", "https://" + host + "/acme/widget.git"});
  for (const std::string type : {"github", "gitlab"}) {
    ASSERT_TRUE(db::insert_forge_token(project.db(), {"corp-" + type, host, type, "tok-" + type, type, {}, {}, {}}));
  }
  const auto folder = project.app().repo().path() / ".zorv";
  std::filesystem::create_directories(folder);
  for (const auto& [type, account] : std::vector<std::pair<std::string, std::string>>{
           {"github", "corp-github"}, {"gitlab", "corp-gitlab"}, {"github", "corp-github"}}) {
    SCOPED_TRACE(type);
    std::ofstream(folder / "project.yaml") << "git:\n  forge_type: " << type << "\n";
    auto resolved = resolve_forge_client(project.app().state(), project.project_id());
    ASSERT_TRUE(resolved) << resolved.error().display();
    EXPECT_EQ(resolved->account_id, account);
    EXPECT_EQ(std::holds_alternative<forge::GitLabClient>(resolved->client), type == "gitlab");
  }
}

}  // namespace
}  // namespace quaverlin::forge_commands
