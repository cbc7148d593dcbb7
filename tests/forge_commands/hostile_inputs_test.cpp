// Inputs that would carry a project's token to another host or another path:
// an account host with a user part, an origin whose owner or name climbs out
// of the repository's paths, a commit id that is not one, and an origin
// written in other letters than its account's host. Each sends nothing
// outside the account's host and the documented paths.

#include <functional>

#include <gtest/gtest.h>

#include "forge_commands/forge_project.hpp"

namespace quaverlin::forge_commands {
namespace {

using testing::ForgeProject;
using testing::ForgeRequest;
using testing::kGitHubHost;
using testing::kOtherGitHubHost;

struct Case {
  const char* name;
  // The origin's URL, given the stand-in's "<host>:<port>" of the GitHub host.
  std::function<std::string(const std::string& host)> origin;
  // The command and its parameters after "project_id" (may be empty).
  std::string command;
  std::string params;
  // The only targets the stand-in may see (all on the account's host).
  std::vector<std::string> targets;
};

TEST(HostileInputs, SendNothingOutsideTheAccountsHostAndPaths) {
  const std::vector<Case> cases = {
      {"owner and name that climb",
       [](const std::string& host) { return "https://" + host + "/o/../../../user/keys.git"; },
       "list_project_pull_requests", "",
       {"/api/v3/repos/o/..%2F..%2F..%2Fuser%2Fkeys/pulls?state=open&per_page=100&sort=updated&direction=desc"}},
      {"commit id that climbs", [](const std::string& host) { return "https://" + host + "/acme/widget.git"; },
       "get_pull_request_checks", R"(,"sha":"../../../../user/keys?x=1#")",
       {"/api/v3/repos/acme/widget/commits/..%2F..%2F..%2F..%2Fuser%2Fkeys%3Fx%3D1%23/check-runs?per_page=100",
        "/api/v3/repos/acme/widget/commits/..%2F..%2F..%2F..%2Fuser%2Fkeys%3Fx%3D1%23/status?per_page=100"}},
      {"origin in other letters than its account",
       [](const std::string& host) { return "https://GitHub.Zorv" + host.substr(host.find(':')) + "/acme/widget.git"; },
       "list_project_pull_requests", "",
       {"/api/v3/repos/acme/widget/pulls?state=open&per_page=100&sort=updated&direction=desc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgeProject project;
    project.app().repo().git({"remote", "set-url", "origin", c.origin(project.site.host(kGitHubHost))});
    project.site.routes.set_exact("GET " + c.targets.front(), {200, R"({"total_count":0,"check_runs":[]})"});
    (void)project.run({{c.command, R"({"project_id":")" + project.project_id() + R"(")" + c.params + "}"}});
    const auto sent = project.site.requests();
    ASSERT_FALSE(sent.empty());
    for (const auto& request : sent) {
      EXPECT_EQ(request.header("host"), project.site.host(kGitHubHost));
      EXPECT_NE(std::find(c.targets.begin(), c.targets.end(), request.target), c.targets.end()) << request.target;
    }
  }
}

TEST(HostileInputs, AnAccountHostWithAUserPartIsRefusedBeforeItIsVerified) {
  ForgeProject project;
  // "other.github.zorv@<host>" reads as the first host but reaches the second.
  const std::string hostile = kOtherGitHubHost + "@" + project.site.host(kGitHubHost);
  for (const std::string type : {"github", "gitlab", "taiga"}) {
    SCOPED_TRACE(type);
    auto replies = project.run({{"verify_forge_token", R"({"forge_type":")" + type +
                                                           R"(","token":"secret","username":"me","hostname":")" +
                                                           hostile + R"("})"}});
    const auto* error = replies.as_array().at(1).find("error");
    ASSERT_NE(error, nullptr) << json::to_string(replies);
    EXPECT_NE(json::to_string(*error).find("Invalid host name"), std::string::npos) << json::to_string(*error);
  }
  EXPECT_TRUE(project.site.requests().empty());
}

}  // namespace
}  // namespace quaverlin::forge_commands
