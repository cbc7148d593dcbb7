// A GitLab installed under a path of its host (a relative URL): its account
// is saved for "<host>/gitlab", and a project whose origin lies below that
// path reads its merge requests from the API under it, as owner/name after
// the path, with that account's token only.

#include <gtest/gtest.h>

#include "forge_commands/forge_project.hpp"
#include "json/write.hpp"

namespace quaverlin::forge_commands {
namespace {

using testing::ForgeProject;
using testing::kGitLabHost;
using web_remote::json_string;

std::string save(const std::string& hostname) {
  return R"({"hostname":)" + json_string(hostname) + R"(,"forge_type":"gitlab","token":"tok-site","label":"site"})";
}

TEST(GitLabSitePath, AnAccountOfTheSitesPathListsTheProjectsMergeRequests) {
  ForgeProject project;
  const std::string site = project.site.host(kGitLabHost) + "/gitlab";
  project.app().repo().git({"remote", "set-url", "origin", "https://" + site + "/acme/widget.git"});
  project.site.routes.set("GET /gitlab/api/v4/projects/acme%2Fwidget/merge_requests",
                          {200, R"([{"iid":6,"web_url":"https://)" + site + R"(/acme/widget/-/merge_requests/6",)"
                                R"("title":"Open one","state":"opened","draft":false,"source_branch":"next",)"
                                R"("target_branch":"main"}])"});
  const std::string p = R"({"project_id":")" + project.project_id() + R"("})";
  auto replies = project
                     .run({{"save_forge_token", save("https://" + site + "/../other")},
                           {"save_forge_token", save(site + "?x=1")},
                           {"save_forge_token", save(site + "/https://evil.example")},
                           {"save_forge_token", save("https://" + site + "/")},
                           {"list_project_pull_requests", p}})
                     .as_array();
  ASSERT_EQ(replies.size(), 6U);
  for (std::size_t i = 1; i <= 3; ++i) {
    const auto* error = replies.at(i).find("error");
    ASSERT_NE(error, nullptr) << json::to_string(replies.at(i));
    EXPECT_NE(json::to_string(*error).find("Invalid host name"), std::string::npos) << json::to_string(*error);
  }
  ASSERT_NE(replies.at(4).find("result"), nullptr) << json::to_string(replies.at(4));
  const auto* list = replies.at(5).find("result");
  ASSERT_NE(list, nullptr) << json::to_string(replies.at(5));
  ASSERT_EQ(list->as_array().size(), 1U) << json::to_string(*list);
  EXPECT_EQ(list->as_array().at(0).find("number")->as_unsigned(), 6U);

  // The account is saved for the site as typed, its scheme and last "/" gone.
  auto accounts = db::fetch_forge_tokens_by_hostname(*project.db().pool, site);
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1U);

  const auto sent = project.site.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().target.substr(0, sent.front().target.find('?')),
            "/gitlab/api/v4/projects/acme%2Fwidget/merge_requests");
  for (const auto& request : sent) {
    EXPECT_EQ(request.header("host"), project.site.host(kGitLabHost)) << request.target;
    EXPECT_EQ(request.header("private-token"), "tok-site") << request.target;
  }
}

}  // namespace
}  // namespace quaverlin::forge_commands
