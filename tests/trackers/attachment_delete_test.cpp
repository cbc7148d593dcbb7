// Attachment deletion on Jira, Trello and Taiga as one DELETE each, the ids
// kept inside their path segments, only of an attachment that the named
// issue of the connected project holds, the tracker's refusals in words, and
// the trackers without attachments refused before anything is sent.

#include <gtest/gtest.h>

#include "trackers/attachment_delete.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::TrackerServer;

// Expected values for one tracker's deletion. An authorization of "none" means that the header
// must be absent.
struct Tracker {
  std::string name;
  IssueTrackerClient client;
  // One attachment of issue "C-1", the target and authorization of deleting it.
  std::string attachment;
  std::string target;
  std::string authorization;
};

std::vector<Tracker> deleting_trackers(const std::string& host) {
  // The order matters, since later tests pick trackers by position: 0 is Jira, 1 Trello, 2 Taiga.
  // The id "a/1?x=&y" would add a path segment and start a query if sent as it is; encoded it
  // becomes a%2F1%3Fx%3D%26y and stays one segment.
  return {{"Jira", new_jira_client(host, "e@x", "tok", "PRJ"), "a/1?x=&y", "/rest/api/3/attachment/a%2F1%3Fx%3D%26y",
           "Basic ZUB4OnRvaw=="},
          {"Trello", new_trello_client("0a1b2c3d4e5f", "9fbcd3155de35566", "B"), "a/1?x=&y",
           "/1/cards/C-1/attachments/a%2F1%3Fx%3D%26y?key=0a1b2c3d4e5f&token=9fbcd3155de35566", "none"},
          {"Taiga", new_taiga_client(host, "tg", "42"), "77", "/api/v1/userstories/attachments/77", "Bearer tg"}};
}

// Issue "C-1" holds Jira's "a/1?x=&y" and "a1" and Taiga's 77 and 78; issue
// "C-2" holds Jira's "900" and Taiga's 900. Every issue and card is the
// connected project's and board's.
std::optional<CannedReply> attachments_of_issues(const RecordedRequest& r) {
  // Answers for any issue starting with "C-", even the unknown C-9, so that case passes the
  // project check and fails only at the attachment look-up.
  if (r.method == "GET" && r.target.starts_with("/rest/api/3/issue/C-") && r.target.ends_with("?fields=project")) {
    return CannedReply{200, R"({"fields":{"project":{"id":"10001","key":"PRJ"}}})"};
  }
  if (r.method == "GET" && r.target.starts_with("/1/cards/C-1?fields=idBoard&")) return CannedReply{200, R"({"idBoard":"B"})"};
  // Targets are compared whole, query included. Taiga needs two steps: the reference C-1 gives the
  // internal id 1001, and the attachments are then listed by that id. C-3 has no attachment field
  // at all, which must count as holding none.
  static const std::vector<std::pair<std::string, std::string>> lookups{
      {"/rest/api/3/issue/C-1?fields=attachment",
       R"({"key":"C-1","fields":{"attachment":[{"id":"a/1?x=&y","filename":"f"},{"id":"a1"}]}})"},
      {"/rest/api/3/issue/C-2?fields=attachment", R"({"key":"C-2","fields":{"attachment":[{"id":"900"}]}})"},
      {"/rest/api/3/issue/C-3?fields=attachment", R"({"key":"C-3","fields":{}})"},
      {"/api/v1/userstories/by_ref?ref=C-1&project=42",
       R"({"id":1001,"ref":1,"subject":"s","is_closed":false,"created_date":"c","modified_date":"m"})"},
      {"/api/v1/userstories/by_ref?ref=C-2&project=42",
       R"({"id":1002,"ref":2,"subject":"s","is_closed":false,"created_date":"c","modified_date":"m"})"},
      {"/api/v1/userstories/attachments?object_id=1001&project=42",
       R"([{"id":77,"name":"f","attached_file":"u"},{"id":78,"name":"g","attached_file":"v"}])"},
      {"/api/v1/userstories/attachments?object_id=1002&project=42", R"([{"id":900,"name":"f","attached_file":"u"}])"}};
  // An empty result leaves the answer to each test's own handler, which is how a DELETE gets its
  // reply while look-ups keep working.
  if (r.method != "GET") return std::nullopt;
  for (const auto& [target, body] : lookups) {
    if (r.target == target) return CannedReply{200, body};
  }
  // A GET that is not listed fails, so a changed look-up shows up as an error instead of passing
  // unnoticed.
  return CannedReply{404, R"({"errorMessages":["no such issue"]})"};
}

// Leaves out the look-ups that precede a deletion, so tests can count and inspect the deletions
// alone.
std::vector<RecordedRequest> deletes(const TrackerServer& server) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (r.method == "DELETE") out.push_back(r);
  }
  return out;
}

TEST(AttachmentDelete, OneDeletePerTrackerWithItsOwnAnswerTexts) {
  CannedReply reply{204, ""};
  // The reply is captured by reference and changed between calls. It serves only requests that the
  // look-up table leaves open, so the failures below are answers to the DELETE itself.
  TrackerServer server([&reply](const RecordedRequest& r) { return attachments_of_issues(r).value_or(reply); });
  const testing::ScopedTrackerHosts hosts(server.origin());
  // A JSON error is reduced to its message, "gone"; an empty body leaves the text ending after the
  // colon; and 599, having no reason phrase, gets the placeholder with its body unchanged.
  const std::vector<std::pair<CannedReply, std::string>> failures{
      {{404, R"({"errorMessages":["gone"]})"}, " delete attachment failed (404 Not Found): gone"},
      {{500, ""}, " delete attachment failed (500 Internal Server Error): "},
      {{599, "busy"}, " delete attachment failed (599 <unknown status code>): busy"}};
  for (const auto& tracker : deleting_trackers(server.host())) {
    SCOPED_TRACE(tracker.name);
    reply = {204, ""};
    // The server keeps its record across trackers and failure cases, so the count is compared with
    // the one taken just before.
    const auto before = deletes(server).size();
    auto deleted = delete_tracker_attachment(tracker.client, "C-1", tracker.attachment);
    ASSERT_TRUE(deleted) << deleted.error().text();
    const auto seen = deletes(server);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().target, tracker.target);
    EXPECT_TRUE(seen.back().body.empty());
    const auto authorization = seen.back().headers.find("authorization");
    EXPECT_EQ(authorization == seen.back().headers.end() ? "none" : authorization->second, tracker.authorization)
        << "Trello's credentials travel in the query";
    EXPECT_EQ(seen.back().headers.count("content-type"), 0U);
    for (const auto& [answer, text] : failures) {
      reply = answer;
      auto failed = delete_tracker_attachment(tracker.client, "C-1", tracker.attachment);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().code(), error::ErrorCode::forge);
      EXPECT_EQ(failed.error().text(), tracker.name + text);
    }
  }
}

// Jira's and Taiga's attachment ids are unique across the site, so a DELETE
// by id alone would remove another issue's file: the named issue must hold it.
TEST(AttachmentDelete, AnAttachmentThatTheIssueDoesNotHoldIsRefusedAndKept) {
  // A DELETE would be answered with 204 here, so a refusal can only come from the check made
  // before it.
  TrackerServer server([](const RecordedRequest& r) { return attachments_of_issues(r).value_or(CannedReply{204, ""}); });
  const auto trackers = deleting_trackers(server.host());
  struct Case {
    std::size_t tracker;
    std::string issue;
    std::string attachment;
    std::string error;
  };
  // Trello is left out because its DELETE names the card itself. Attachment 900 exists on both
  // sites but belongs to C-2, so asking for it through C-1 is refused. An issue that cannot be
  // read gives the tracker's own error instead.
  for (const auto& c : std::vector<Case>{
           {0, "C-1", "900", "Attachment 900 is not attached to issue C-1"},
           {0, "C-2", "a1", "Attachment a1 is not attached to issue C-2"},
           {0, "C-3", "a1", "Attachment a1 is not attached to issue C-3"},
           {0, "C-9", "a1", "Jira API error (404 Not Found): no such issue"},
           {2, "C-1", "900", "Attachment 900 is not attached to issue C-1"},
           {2, "C-2", "77", "Attachment 77 is not attached to issue C-2"},
           {2, "C-1", "a/1?x=&y", "Attachment a/1?x=&y is not attached to issue C-1"},
           {2, "C-9", "77", "Taiga API error (404 Not Found): no such issue"},
       }) {
    SCOPED_TRACE(trackers[c.tracker].name + " " + c.issue + " " + c.attachment);
    auto refused = delete_tracker_attachment(trackers[c.tracker].client, c.issue, c.attachment);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.error);
  }
  EXPECT_TRUE(deletes(server).empty()) << "nothing is deleted for a refused attachment";
  // The same id succeeds through the issue that holds it, which shows that the refusals above
  // depended on the issue and not on the id.
  ASSERT_TRUE(delete_tracker_attachment(trackers[0].client, "C-2", "900"));
  ASSERT_TRUE(delete_tracker_attachment(trackers[2].client, "C-2", "900"));
  ASSERT_EQ(deletes(server).size(), 2U);
}

TEST(AttachmentDelete, RefusalsBeforeSendingAndNoSecretInAFailure) {
  // The refusal echoes Trello's key and token, as a server might, to show that they are masked in
  // the error text.
  TrackerServer server([](const RecordedRequest& r) {
    if (r.method == "GET") return attachments_of_issues(r).value_or(CannedReply{404, ""});
    return CannedReply{401, "bad key 0a1b2c3d4e5f token 9fbcd3155de35566"};
  });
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
    // With an empty id the path would end at the attachment collection and name no single file, so
    // it is refused locally.
    auto empty = delete_tracker_attachment(tracker.client, "C-1", "");
    ASSERT_FALSE(empty) << tracker.name;
    EXPECT_EQ(empty.error().code(), error::ErrorCode::invalid_operation) << tracker.name;
  }
  for (const auto& tracker : deleting_trackers(server.host())) {
    EXPECT_FALSE(delete_tracker_attachment(tracker.client, "", "a1")) << tracker.name << ": an attachment has its issue";
  }
  // Has to stand before the Trello calls below, which do reach the server.
  EXPECT_TRUE(server.requests().empty()) << "nothing is sent for a refused deletion";

  const auto trello = deleting_trackers(server.host())[1].client;
  auto refused = delete_tracker_attachment(trello, "C-1", "a1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Trello delete attachment failed (401 Unauthorized): bad key *** token ***");
  // Takes over from the hosts set earlier until the test ends. Port 1 on loopback stands for a
  // tracker that cannot be reached.
  const testing::ScopedTrackerHosts nowhere("https://127.0.0.1:1");
  auto unreachable = delete_tracker_attachment(trello, "C-1", "a1");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text().starts_with("Trello request failed: "))
      << unreachable.error().text();
  // Trello's credentials are part of the request URL, so a transport error that quoted the URL
  // would reveal them.
  EXPECT_EQ(unreachable.error().text().find("9fbcd3155de35566"), std::string::npos);
  EXPECT_EQ(unreachable.error().text().find("0a1b2c3d4e5f"), std::string::npos);
  // Jira's host is given to the client directly and needs no redirection. The prefix names the
  // issue request, because the issue is read before anything is deleted.
  auto jira_unreachable = delete_tracker_attachment(new_jira_client("127.0.0.1:1", "e", "t", "P"), "P-1", "a1");
  ASSERT_FALSE(jira_unreachable);
  EXPECT_TRUE(jira_unreachable.error().text().starts_with("Jira issue request failed: "))
      << jira_unreachable.error().text();
}

}  // namespace
}  // namespace quaverlin::trackers
