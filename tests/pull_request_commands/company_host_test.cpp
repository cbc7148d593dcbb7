// A company's GitHub Enterprise host whose name says nothing of its forge
// ("git.corp.zorv", resolved to loopback): the account saved for that host
// tells the forge, and the whole road from the cloned project to the merged
// pull request runs over the web remote, every request on that host only.

#include <gtest/gtest.h>

#include "pull_request_commands/lifecycle_fixture.hpp"
#include "pull_request_commands/pull_request_lifecycle.hpp"

namespace quaverlin::pull_request_commands {
namespace {

using project_commands::kSessionId;
using quaverlin::testing::kCorpHost;
using testing::LifecycleProject;
using web_remote::json_string;

const std::string kRepo = "/api/v3/repos/acme/widget";

TEST(CompanyHost, AnAccountOfAHostWhoseNameSaysNothingOpensChecksAndMergesThePullRequest) {
  LifecycleProject project({}, "corp");
  const std::string tip = project.checkpoint("feature.txt", "feature\n");
  project.site.routes.set("POST " + kRepo + "/pulls", {201, testing::github_created_pull_request(42)});
  project.site.routes.set("GET " + kRepo + "/commits/" + tip + "/check-runs",
                          {200, R"({"total_count":0,"check_runs":[]})"});
  project.site.routes.set("GET " + kRepo + "/commits/" + tip + "/status",
                          {200, R"({"state":"failure","sha":")" + tip + R"(","total_count":1,"statuses":[)"
                                R"({"context":"continuous-integration/jenkins","state":"failure",)"
                                R"("target_url":"https://ci.corp.zorv/job/42","description":"Build failed"}]})"});
  project.squash_on_the_forge(kRepo);

  auto results = project.fx.run(
      R"({"op":"request","conn":"a","timeout_ms":60000,"command":"create_pull_request","params":{"request":{)"
      R"("session_id":)" + json_string(kSessionId) + R"(,"title":"Add a feature","description":"","base_branch":"main",)"
      R"("draft":false,"target_checkpoint_id":""}}},)"
      R"({"op":"request","conn":"a","timeout_ms":60000,"command":"get_pull_request_checks",)"
      R"("params":{"project_id":)" + json_string(project.source.project_id) + R"(,"sha":)" + json_string(tip) + R"(}},)"
      R"({"op":"request","conn":"a","timeout_ms":60000,"command":"merge_pull_request",)"
      R"("params":{"session_id":)" + json_string(kSessionId) +
      R"(,"delete_branch":false,"squash":true,"close_session":null}})")
                     .as_array();
  ASSERT_EQ(results.size(), 4U);
  ASSERT_NE(results[1].find("result"), nullptr) << json::to_string(results[1]);
  EXPECT_EQ(json::to_string(*results[2].find("result")),
            R"([{"id":null,"name":"continuous-integration/jenkins","status":"failure",)"
            R"("url":"https://ci.corp.zorv/job/42","description":"Build failed"}])");
  ASSERT_NE(results[3].find("result"), nullptr) << json::to_string(results[3]);
  EXPECT_EQ(project.sessions->get_session_state(kSessionId)->pr_state, std::optional<std::string>("merged"));

  // Every request went to the company host with its account's token.
  const auto sent = project.site.requests();
  ASSERT_EQ(sent.size(), 4U);
  for (const auto& request : sent) {
    EXPECT_EQ(request.header("host"), project.site.host(kCorpHost)) << request.target;
    EXPECT_EQ(request.header("authorization"), "Bearer tok-1") << request.target;
  }
  EXPECT_EQ(sent[3].method + " " + sent[3].target, "PUT " + kRepo + "/pulls/42/merge");
}

}  // namespace
}  // namespace quaverlin::pull_request_commands
