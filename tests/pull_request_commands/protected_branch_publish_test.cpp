// A session record stored before the branch rules held may name one of the
// project's protected branches: every way the session's branch goes to
// origin (publish, pull request, the agent's push, the import and the
// discard of outside commits) refuses it before anything is pushed, and
// origin's branch stays as it was (real git over HTTP on 127.0.0.1).

#include <functional>

#include <gtest/gtest.h>

#include "environment/credentials.hpp"
#include "mcp/dispatcher.hpp"
#include "projects/config_branch.hpp"
#include "pull_request_commands/lifecycle_fixture.hpp"

namespace quaverlin::pull_request_commands {
namespace {

using project_commands::kSessionId;
using testing::LifecycleProject;
using web_remote::json_string;

std::string request(const std::string& command, const std::string& params) {
  return R"({"op":"request","conn":"a","timeout_ms":60000,"command":")" + command + R"(","params":)" + params + "}";
}

// The error a web remote request answered with ("" when it succeeded).
std::string remote_error(LifecycleProject& project, const std::string& step) {
  auto results = project.fx.run(step).as_array();
  const auto* error = results.at(1).find("error");
  return error == nullptr ? "" : error->as_string();
}

TEST(ProtectedBranchPublish, EveryWayToOriginRefusesAStoredProtectedBranch) {
  LifecycleProject project;
  // The project names "release" its production branch; origin has it.
  auto config = project_config::make_default_project_config();
  config.git = project_config::ProjectGitConfig{};
  config.git->production_branch = "release";
  ASSERT_TRUE(projects::save_config_to_branch(project.source.bare, config, "Config",
                                              environment::account_token(std::nullopt), {}));
  auto outside = project.outside("outside");
  outside.git({"push", "--quiet", "origin", "main:release"});
  const std::string release = project.origin_rev("refs/heads/release");
  ASSERT_FALSE(release.empty());

  // The session's record, as an older version stored it, names that branch.
  db::SessionRecord record = project.source.record;
  record.branch_name = "release";
  project.sessions->put_session(record);
  ASSERT_TRUE(db::execute_write(project.db(), "UPDATE sessions_v2 SET branch_name = ? WHERE id = ?",
                                {std::string("release"), std::string(kSessionId)}));
  const std::string tip = project.checkpoint("feature.txt", "feature\n");
  project.site.routes.set("POST /api/v3/repos/acme/widget/pulls", {201, testing::github_created_pull_request(42)});

  const std::string refusal =
      "Invalid operation: Cannot use 'release' as a session branch — it is the production branch. Sessions must use "
      "feature branches. Rename the session's branch, then try again.";
  const std::string session = R"({"session_id":)" + json_string(kSessionId) + "}";
  const struct {
    const char* way;
    std::function<std::string()> run;  // the error answered
    std::string expected;
  } ways[] = {
      {"publish_session_branch",
       [&] {
         return remote_error(project, request("publish_session_branch",
                                              R"({"session_id":)" + json_string(kSessionId) +
                                                  R"(,"target_checkpoint_id":)" + json_string(tip) +
                                                  R"(,"allow_clobber":true})"));
       },
       refusal},
      {"create_pull_request",
       [&] {
         return remote_error(project, request("create_pull_request",
                                              R"({"request":{"session_id":)" + json_string(kSessionId) +
                                                  R"(,"title":"T","description":"","base_branch":"main",)"
                                                  R"("draft":false,"target_checkpoint_id":""}})"));
       },
       refusal},
      {"the agent's push",
       [&] {
         json::Object args;
         args.insert_or_assign("directory", project.source.worktree.string());
         args.insert_or_assign("force", json::Value(true));
         auto reply = mcp::dispatch_tool_call("push", json::Value(std::move(args)), json::Value(1), project.state(),
                                              std::string(kSessionId));
         if (!reply.result || reply.result->find("isError") == nullptr) return std::string();
         return reply.result->find("content")->as_array().at(0).find("text")->as_string();
       },
       "Push failed: " + refusal},
      {"import_session_external_commits",
       [&] { return remote_error(project, request("import_session_external_commits", session)); }, refusal},
      {"discard_session_external_commits",
       [&] { return remote_error(project, request("discard_session_external_commits", session)); }, refusal},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.way);
    EXPECT_EQ(way.run(), way.expected);
    EXPECT_EQ(project.origin_rev("refs/heads/release"), release);
  }
  EXPECT_TRUE(project.site.requests().empty()) << "no pull request was asked for";
}

}  // namespace
}  // namespace quaverlin::pull_request_commands
