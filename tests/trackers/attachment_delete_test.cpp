// Attachment deletion on Jira, Trello and Taiga as one DELETE each, the ids
// kept inside their path segments, the tracker's refusals in words, and the
// trackers without attachments refused before anything is sent.

#include <gtest/gtest.h>

#include "trackers/attachment_delete.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::TrackerServer;

struct Tracker {
  std::string name;
  IssueTrackerClient client;
  // The target of deleting attachment "a/1?x=&y" of issue "C-1".
  std::string target;
};

std::vector<Tracker> deleting_trackers(const std::string& host) {
  return {{"Jira", new_jira_client(host, "e@x", "tok", "PRJ"), "/rest/api/3/attachment/a%2F1%3Fx%3D%26y"},
          {"Trello", new_trello_client("0a1b2c3d4e5f", "9f8e7d6c5b4a3210", "B"),
           "/1/cards/C-1/attachments/a%2F1%3Fx%3D%26y?key=0a1b2c3d4e5f&token=9f8e7d6c5b4a3210"},
          {"Taiga", new_taiga_client(host, "tg", "42"), "/api/v1/userstories/attachments/a%2F1%3Fx%3D%26y"}};
}

TEST(AttachmentDelete, OneDeletePerTrackerWithItsOwnAnswerTexts) {
  CannedReply reply{204, ""};
  TrackerServer server([&reply](const RecordedRequest&) { return reply; });
  const testing::ScopedTrackerHosts hosts(server.origin());
  const std::vector<std::pair<CannedReply, std::string>> failures{
      {{404, R"({"errorMessages":["gone"]})"}, " delete attachment failed (404 Not Found): gone"},
      {{500, ""}, " delete attachment failed (500 Internal Server Error): "},
      {{599, "busy"}, " delete attachment failed (599 <unknown status code>): busy"}};
  for (const auto& tracker : deleting_trackers(server.host())) {
    SCOPED_TRACE(tracker.name);
    reply = {204, ""};
    const auto before = server.requests().size();
    auto deleted = delete_tracker_attachment(tracker.client, "C-1", "a/1?x=&y");
    ASSERT_TRUE(deleted) << deleted.error().text();
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method, "DELETE");
    EXPECT_EQ(seen.back().target, tracker.target);
    EXPECT_TRUE(seen.back().body.empty());
    for (const auto& [answer, text] : failures) {
      reply = answer;
      auto failed = delete_tracker_attachment(tracker.client, "C-1", "a1");
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().code(), error::ErrorCode::forge);
      EXPECT_EQ(failed.error().text(), tracker.name + text);
    }
  }
  const auto seen = server.requests();
  EXPECT_EQ(seen[0].headers.at("authorization"), "Basic ZUB4OnRvaw==");
  EXPECT_EQ(seen[4].headers.count("authorization"), 0U) << "Trello's credentials travel in the query";
  EXPECT_EQ(seen[8].headers.at("authorization"), "Bearer tg");
  EXPECT_EQ(seen[8].headers.count("content-type"), 0U);

  // Jira and Taiga name the attachment alone: the issue plays no part.
  reply = {204, ""};
  ASSERT_TRUE(delete_tracker_attachment(deleting_trackers(server.host())[0].client, "ANY-9", "77"));
  EXPECT_EQ(server.requests().back().target, "/rest/api/3/attachment/77");
}

TEST(AttachmentDelete, RefusalsBeforeSendingAndNoSecretInAFailure) {
  TrackerServer server([](const RecordedRequest&) { return CannedReply{401, "bad key 0a1b2c3d4e5f token 9f8e7d6c5b4a3210"}; });
  const testing::ScopedTrackerHosts hosts(server.origin());
  for (const auto& client : std::vector<IssueTrackerClient>{
           new_github_issues_client(server.host(), "o", "r", "t"),
           new_gitlab_issues_client(server.host(), "o", "r", "t", false, false), new_linear_client("k", "ENG")}) {
    auto refused = delete_tracker_attachment(client, "1", "a1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_EQ(refused.error().display(), "Invalid operation: Delete attachment not supported by this tracker");
  }
  for (const auto& tracker : deleting_trackers(server.host())) {
    auto empty = delete_tracker_attachment(tracker.client, "C-1", "");
    ASSERT_FALSE(empty) << tracker.name;
    EXPECT_EQ(empty.error().code(), error::ErrorCode::invalid_operation) << tracker.name;
  }
  EXPECT_FALSE(delete_tracker_attachment(deleting_trackers(server.host())[1].client, "", "a1"))
      << "a Trello attachment lives under its card";
  EXPECT_TRUE(server.requests().empty()) << "nothing is sent for a refused deletion";

  const auto trello = deleting_trackers(server.host())[1].client;
  auto refused = delete_tracker_attachment(trello, "C-1", "a1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Trello delete attachment failed (401 Unauthorized): bad key *** token ***");
  const testing::ScopedTrackerHosts nowhere("https://127.0.0.1:1");
  auto unreachable = delete_tracker_attachment(trello, "C-1", "a1");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text().starts_with("Trello delete attachment request failed: "))
      << unreachable.error().text();
  EXPECT_EQ(unreachable.error().text().find("9f8e7d6c5b4a3210"), std::string::npos);
  EXPECT_EQ(unreachable.error().text().find("0a1b2c3d4e5f"), std::string::npos);
  auto jira_unreachable = delete_tracker_attachment(new_jira_client("127.0.0.1:1", "e", "t", "P"), "P-1", "a1");
  ASSERT_FALSE(jira_unreachable);
  EXPECT_TRUE(jira_unreachable.error().text().starts_with("Jira delete attachment request failed: "));
}

}  // namespace
}  // namespace quaverlin::trackers
