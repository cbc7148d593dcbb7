// The base a session's work goes into is never the session's own branch
// (merged into itself, it would be deleted on origin as merged) nor one the
// program keeps its records on: the merge into the parent branch and the
// pull request refuse both before origin or the forge is asked anything.

#include <gtest/gtest.h>

#include "projects/publish_session.hpp"
#include "pull_request_commands/lifecycle_fixture.hpp"
#include "pull_request_commands/pull_request_lifecycle.hpp"

namespace quaverlin::pull_request_commands {
namespace {

using project_commands::git_out;
using project_commands::kSessionId;
using testing::LifecycleProject;

TEST(BaseBranchCheck, TheSessionsOwnBranchAndTheProgramsBranchesAreNoBase) {
  LifecycleProject project;
  project.checkpoint("feature.txt", "ours\n");
  ASSERT_TRUE(projects::publish_session(project.state(), kSessionId, false, {}));
  project.site.routes.set("POST /api/v3/repos/acme/widget/pulls", {201, testing::github_created_pull_request(5)});
  const struct {
    const char* base;
    const char* error;
  } cases[] = {
      {"feature/x", "Invalid operation: 'feature/x' is the session's own branch: choose another base branch."},
      {"quaverlin/config",
       "Invalid operation: 'quaverlin/config' cannot be a base branch: the program keeps its own records on it. "
       "Choose another base branch."},
      {"quaverlin/deleted/old",
       "Invalid operation: 'quaverlin/deleted/old' cannot be a base branch: the program keeps its own records on "
       "it. Choose another base branch."},
  };
  // Origin has each of them, so that only the check stands in the way.
  for (const auto& c : cases) {
    if (project.origin_rev(std::string("refs/heads/") + c.base).empty()) {
      git_out(project.origin_repo(), {"update-ref", std::string("refs/heads/") + c.base, "refs/heads/main"});
    }
  }
  const auto branches = [&] { return git_out(project.origin_repo(), {"for-each-ref", "refs/heads/"}); };
  const std::string before = branches();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto merged = merge_to_parent(project.state(), kSessionId, c.base, std::nullopt, std::nullopt);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().display(), c.error);
    auto opened = create_pull_request(project.state(), CreatePRRequest{kSessionId, "T", "", c.base, false, ""});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), c.error);
    EXPECT_EQ(branches(), before);
  }
  EXPECT_TRUE(project.site.requests().empty());
  EXPECT_TRUE(project.events->payloads("sessions:updated").empty());
}

}  // namespace
}  // namespace quaverlin::pull_request_commands
