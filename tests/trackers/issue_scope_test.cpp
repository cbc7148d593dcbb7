// An issue id reaches past the connected project on several trackers: a Jira
// key of any project of the site, a Linear issue of any team, a Trello card
// of any board, a GitHub pull request by its number. Such an issue is not
// found, whether it is read, changed, commented on or given or rid of an
// attachment, and nothing is written to it.

#include <gtest/gtest.h>

#include "trackers/attachment_delete.hpp"
#include "trackers/attachment_upload.hpp"
#include "trackers/issue_operations.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::TrackerServer;

// Each tracker's answers for an issue that is another project's; every
// change is answered as made, so that only the check can refuse it.
CannedReply elsewhere(const RecordedRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (r.target == "/graphql") {
    if (r.body.find("mutation") != std::string::npos) {
      return {200, R"({"data":{"issueUpdate":{"success":true},"commentCreate":{"success":true,)"
                   R"("comment":{"id":"c","body":"b","createdAt":"t"}}}})"};
    }
    return {200, R"({"data":{"issue":{"identifier":"OPS-1","url":"u","title":"t","state":{"name":"Todo"},)"
                 R"("labels":{"nodes":[]},"createdAt":"c","updatedAt":"u","team":{"id":"team-ops","key":"OPS"},)"
                 R"("comments":{"nodes":[]}}}})"};
  }
  if (r.method != "GET") {
    return {200, R"({"id":"1","key":"OTHER-1","type":"commentCard","date":"t","data":{},"body":"b","created_at":"t",)"
                 R"("number":3,"html_url":"h","title":"t","state":"open","labels":[],"updated_at":"u"})"};
  }
  if (path.starts_with("/rest/api/3/issue/")) {
    return {200, R"({"key":"OTHER-1","fields":{"summary":"s","project":{"id":"10002","key":"OTHER"}}})"};
  }
  if (path == "/api/v3/repos/o/r/issues/3") {
    return {200, R"({"number":3,"html_url":"h","title":"t","state":"open","labels":[],"created_at":"c",)"
                 R"("updated_at":"u","pull_request":{"url":"x","merged_at":null}})"};
  }
  if (path.ends_with("/comments") || path.ends_with("/attachments")) return {200, "[]"};
  if (path == "/1/cards/x1") {
    return {200, R"({"id":"long","name":"n","url":"u","shortLink":"x1","labels":[],"closed":false,"idBoard":"long-other",)"
                 R"("board":{"id":"long-other","shortLink":"oth"}})"};
  }
  return {404, "no route for " + r.target};
}

TEST(IssueScope, AnIssueOfAnotherProjectIsNotFound) {
  TrackerServer server(elsewhere);
  TrackerHosts hosts;
  hosts.linear_api = server.origin();
  hosts.trello_api = server.origin();
  set_tracker_hosts_for_testing(hosts);
  struct Case {
    IssueTrackerClient client;
    std::string issue;
    std::string error;
    bool attachments;  // whether the tracker takes them
  };
  const std::vector<Case> cases{
      {new_jira_client(server.host(), "e", "t", "PRJ"), "OTHER-1", "Issue OTHER-1 not found in Jira project PRJ", true},
      {new_linear_client("k", "ENG"), "OPS-1", "Issue OPS-1 not found in Linear team ENG", false},
      {new_trello_client("k", "t", "B"), "x1", "Issue x1 not found in Trello board B", true},
      {new_github_issues_client(server.host(), "o", "r", "t"), "3", "Issue 3 not found in o/r (it is a pull request)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issue);
    const std::size_t before = server.requests().size();
    auto detail = fetch_tracker_issue_detail(c.client, c.issue);
    auto updated = update_tracker_issue(c.client, c.issue, {std::string("T"), std::nullopt, std::string("closed"), {}, {}});
    auto comment = add_comment(c.client, c.issue, "hi");
    std::vector<std::optional<AppError>> errors{detail ? std::nullopt : std::optional(detail.error()),
                                                updated ? std::nullopt : std::optional(updated.error()),
                                                comment ? std::nullopt : std::optional(comment.error())};
    if (c.attachments) {
      auto uploaded = upload_tracker_attachment(c.client, c.issue, "f.txt", "text/plain", "x");
      auto deleted = delete_tracker_attachment(c.client, c.issue, "a1");
      errors.push_back(uploaded ? std::nullopt : std::optional(uploaded.error()));
      errors.push_back(deleted ? std::nullopt : std::optional(deleted.error()));
    }
    for (const auto& error : errors) {
      if (!error) {
        ADD_FAILURE() << "an issue of another project was taken";
        continue;
      }
      EXPECT_EQ(error->code(), error::ErrorCode::not_found);
      EXPECT_EQ(error->text(), c.error);
    }
    const auto seen = server.requests();
    for (std::size_t i = before; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].method, seen[i].target == "/graphql" ? "POST" : "GET") << seen[i].target;
      EXPECT_EQ(seen[i].body.find("mutation"), std::string::npos) << "nothing is written";
    }
  }

  // A board configured by its short link is the card's board all the same.
  auto own = fetch_tracker_issue_detail(IssueTrackerClient{new_trello_client("k", "t", "oth")}, "x1");
  EXPECT_TRUE(own) << own.error().text();
  clear_tracker_hosts_for_testing();
}

}  // namespace
}  // namespace quaverlin::trackers
