// A new session picks up the open pull request of its branch from the
// project's forge (the HTTPS stand-in), through the hook session creation
// calls; a session that has one asks nothing, and a failing forge leaves
// the session as it was.

#include <gtest/gtest.h>

#include "forge_commands/forge_project.hpp"
#include "forge_commands/pull_request_refresh.hpp"
#include "forge_commands/session_forge_connector.hpp"
#include "session_commands/forges.hpp"

namespace quaverlin::forge_commands {
namespace {

using testing::ForgeProject;
using testing::ForgeReply;

const std::string kPulls = "/api/v3/repos/acme/widget/pulls";

std::string open_pr(int number, const std::string& branch) {
  return R"({"number":)" + std::to_string(number) + R"(,"html_url":"https://github.zorv/acme/widget/pull/)" +
         std::to_string(number) + R"(","title":"PR","state":"open","draft":false,"head":{"ref":")" + branch +
         R"(","sha":"abc"},"base":{"ref":"main","sha":"def"}})";
}

TEST(SessionPullRequestAssociation, ANewSessionPicksUpItsBranchsOpenPullRequest) {
  ForgeProject project;
  project.site.routes.set("GET " + kPulls, {200, "[" + open_pr(5, "topic") + "," + open_pr(6, "other") + "]"});
  const auto session = project.add_session("00000000-0000-4000-8000-00000000a001", std::nullopt, std::nullopt,
                                           std::string("topic"));
  const auto linked = refresh_session_pull_request_association(project.app().state(), session);
  EXPECT_EQ(linked.pr_number, std::optional<std::int64_t>(5));
  EXPECT_EQ(linked.pr_state, std::optional<std::string>("open"));
  EXPECT_EQ(linked.pr_url, std::optional<std::string>("https://github.zorv/acme/widget/pull/5"));
  ASSERT_TRUE(project.events->wait_for("session:pr_updated", 1));
  const auto sent = project.site.requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_TRUE(sent[0].target.starts_with(kPulls + "?state=open")) << sent[0].target;

  // Once linked, nothing more is asked, and the registry's entry comes back.
  project.sessions->update_session(session.id, [](db::SessionRecord& r) { r.title = "renamed meanwhile"; });
  const auto again = refresh_session_pull_request_association(project.app().state(), linked);
  EXPECT_EQ(again.title, std::optional<std::string>("renamed meanwhile"));
  EXPECT_EQ(project.site.requests().size(), 1U);
}

TEST(SessionPullRequestAssociation, AFailingForgeLeavesTheSessionAndTheHookLinksThroughCreation) {
  ForgeProject project;
  project.site.routes.set("GET " + kPulls, {500, R"({"message":"down"})"});
  const auto session = project.add_session("00000000-0000-4000-8000-00000000a002", std::nullopt, std::nullopt,
                                           std::string("topic"));
  const auto unchanged = refresh_session_pull_request_association(project.app().state(), session);
  EXPECT_EQ(unchanged.pr_number, std::nullopt);
  EXPECT_EQ(project.site.requests().size(), 1U);

  project.site.routes.set("GET " + kPulls, {200, "[" + open_pr(9, "topic") + "]"});
  install_session_forge_connector();
  session_commands::associate_session_pull_request(project.app().state(), session.id);
  EXPECT_EQ(project.sessions->get_session_state(session.id)->pr_number, std::optional<std::int64_t>(9));
  session_commands::set_pull_request_association({});
  session_commands::set_forge_connector({});
}

}  // namespace
}  // namespace quaverlin::forge_commands
