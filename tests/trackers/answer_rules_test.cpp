// The rules every tracker reads its answers by, across the six trackers:
// a status outside 200 to 299 is named with its reason phrase (or
// "<unknown status code>") and the body, a body that is not the record is
// a parse failure, and an unreachable tracker says which request failed.

#include <gtest/gtest.h>

#include "trackers/issue_operations.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::TrackerServer;

struct Tracker {
  std::string name;
  IssueTrackerClient client;
  std::string api_error;     // for a comment's main request
  std::string parse_failed;
  std::string send_failed;   // for a comment's first request: the issue's own, where it is read first
};

std::vector<Tracker> trackers_at(const std::string& host) {
  return {{"GitHub", new_github_issues_client(host, "o", "r", "t"), "GitHub Issues API error",
           "Failed to parse GitHub Issues response", "GitHub Issues request failed"},
          {"GitLab", new_gitlab_issues_client(host, "o", "r", "t", false, false), "GitLab Issues API error",
           "Failed to parse GitLab Issues response", "GitLab add comment request failed"},
          {"Jira", new_jira_client(host, "e", "t", "P"), "Jira API error", "Failed to parse Jira response",
           "Jira issue request failed"},
          {"Linear", new_linear_client("k", "ENG"), "Linear API error", "Failed to parse Linear response",
           "Linear API request failed"},
          {"Trello", new_trello_client("k", "t", "B"), "Trello API error", "Failed to parse Trello response",
           "Trello request failed"},
          {"Taiga", new_taiga_client(host, "t", "1"), "Taiga API error", "Failed to parse Taiga response",
           "Taiga request failed"}};
}

TEST(TrackerAnswers, StatusesBodiesAndUnreachableTrackers) {
  CannedReply reply;
  TrackerServer server([&reply](const RecordedRequest&) { return reply; });
  TrackerHosts hosts;
  hosts.linear_api = server.origin();
  hosts.trello_api = server.origin();
  set_tracker_hosts_for_testing(hosts);
  struct Case {
    CannedReply reply;
    std::string status_and_body;  // "" for a parse failure
  };
  const std::vector<Case> cases{{{500, ""}, " (500 Internal Server Error): "},
                                {{599, "busy"}, " (599 <unknown status code>): busy"},
                                {{404, R"({"message":"Not Found"})"}, " (404 Not Found): Not Found"},
                                {{200, "<html>"}, ""},
                                {{200, R"({"id":1} trailing)"}, ""}};
  for (const auto& c : cases) {
    reply = c.reply;
    for (const auto& tracker : trackers_at(server.host())) {
      SCOPED_TRACE(tracker.name + " " + std::to_string(c.reply.status));
      auto comment = add_comment(tracker.client, "1", "x");
      ASSERT_FALSE(comment);
      EXPECT_EQ(comment.error().code(), error::ErrorCode::forge);
      if (c.status_and_body.empty()) {
        EXPECT_TRUE(comment.error().text().starts_with(tracker.parse_failed + ": ")) << comment.error().text();
      } else {
        EXPECT_EQ(comment.error().text(), tracker.api_error + c.status_and_body);
      }
    }
  }
  hosts.linear_api = "https://127.0.0.1:1";
  hosts.trello_api = "https://127.0.0.1:1";
  set_tracker_hosts_for_testing(hosts);
  for (const auto& tracker : trackers_at("127.0.0.1:1")) {
    auto comment = add_comment(tracker.client, "1", "x");
    ASSERT_FALSE(comment) << tracker.name;
    EXPECT_TRUE(comment.error().text().starts_with(tracker.send_failed + ": ")) << comment.error().text();
  }
  clear_tracker_hosts_for_testing();
}

}  // namespace
}  // namespace quaverlin::trackers
