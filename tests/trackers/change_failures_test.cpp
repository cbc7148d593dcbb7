// A change that fails in part is reported as failed, never as made: the
// labels of a new Linear issue, Taiga's custom attributes, Trello's custom
// fields. A creation's failure names the issue that was created, so that
// nobody creates it twice; an edit's says that the rest was saved. What cannot be sent as asked (an unknown custom
// field, a value of the wrong type, a list of labels or assignees that is
// not a list of texts) is refused before anything is written.

#include <gtest/gtest.h>

#include "trackers/issue_operations.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::TrackerServer;

constexpr const char* kStory =
    R"({"id":1012,"ref":12,"subject":"s","is_closed":false,"created_date":"c","modified_date":"m","version":4})";
constexpr const char* kCard =
    R"({"id":"long1","name":"n","url":"https://trello.com/c/new1","shortLink":"new1","labels":[],"closed":false,"idBoard":"B"})";

// Linear, Taiga and Trello on one server: every main step succeeds, the
// later step of each fails.
CannedReply partly(const RecordedRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (r.target == "/graphql") {
    if (r.body.find("issueCreate") != std::string::npos) {
      return {200, R"({"data":{"issueCreate":{"success":true,"issue":{"identifier":"ENG-9","url":"u9"}}}})"};
    }
    if (r.body.find("labelIds") != std::string::npos) return {200, R"({"errors":[{"message":"label not found"}]})"};
    if (r.body.find("issueLabels(") != std::string::npos) return {200, R"({"data":{"issueLabels":{"nodes":[]}}})"};
    if (r.body.find("labels(") != std::string::npos) {
      return {200, R"({"data":{"team":{"labels":{"nodes":[{"id":"lbl-bug","name":"Bug"}]}}}})"};
    }
    return {200, R"({"data":{"team":{"id":"team-uuid"}}})"};
  }
  if (path == "/api/v1/userstories" && r.method == "POST") return {201, R"({"id":1099,"ref":99})"};
  if (path == "/api/v1/userstories/by_ref" || path == "/api/v1/userstories/1012") return {200, kStory};
  if (path.starts_with("/api/v1/userstories/custom-attributes-values/")) {
    if (r.method == "PATCH") return {400, "version conflict"};
    return {200, R"({"attributes_values":{},"version":3})"};
  }
  if (path == "/1/boards/B/customFields") {
    return {200, R"([{"id":"f0","name":"Size","type":"text"},{"id":"f1","name":"Points","type":"number"},)"
                 R"({"id":"f2","name":"Note","type":"text"}])"};
  }
  if (path == "/1/boards/B/lists") return {200, R"([{"id":"L1","name":"To Do","closed":false}])"};
  if (path.ends_with("/customField/f1/item")) return {400, "invalid value"};
  if (path.starts_with("/1/cards")) return {200, kCard};
  return {404, "no route for " + r.target};
}

TEST(ChangeFailures, APartThatFailsFailsTheChange) {
  TrackerServer server(partly);
  TrackerHosts hosts;
  hosts.linear_api = server.origin();
  hosts.trello_api = server.origin();
  set_tracker_hosts_for_testing(hosts);
  const IssueTrackerClient linear = new_linear_client("k", "ENG");
  const IssueTrackerClient taiga = new_taiga_client(server.origin(), "t", "42");
  const IssueTrackerClient trello = new_trello_client("k", "t", "B");
  struct Case {
    std::string name;
    const IssueTrackerClient& client;
    std::optional<std::string> update;  // the issue updated; none for a creation
    FieldValues fields;
    std::string error;
    bool written;  // whether anything was written before the failure
    std::optional<std::string> title = "T";
  };
  const std::string reload = "; reload the issue before editing it again";
  const std::string points_refused =
      "Custom field \"Points\" was not set: Trello custom field failed (400 Bad Request): invalid value";
  const std::vector<Case> cases{
      {"Linear labels", linear, std::nullopt, {{"labels", json::Array{"Bug"}}},
       "Issue ENG-9 was created, but its labels could not be set: Linear GraphQL errors: label not found", true},
      {"Taiga attributes at creation", taiga, std::nullopt, {{"ca_1", "x"}},
       "Issue 99 was created, but its custom attributes could not be set: "
       "Taiga custom attributes failed (400 Bad Request): version conflict",
       true},
      {"Taiga attributes of an edit", taiga, std::string("12"), {{"ca_1", "x"}},
       "Issue 12 was updated, but its custom attributes could not be set: "
       "Taiga custom attributes failed (400 Bad Request): version conflict" + reload,
       true},
      // The story's version alone was sent: nothing of it was changed.
      {"Taiga attributes alone", taiga, std::string("12"), {{"ca_1", "x"}},
       "Taiga custom attributes failed (400 Bad Request): version conflict", true, std::nullopt},
      {"Trello field at creation", trello, std::nullopt, {{"cf_f1", 3}},
       "Issue new1 was created, but its custom fields could not be set: "
       "Custom field \"Points\" was not set: Trello custom field failed (400 Bad Request): invalid value",
       true},
      {"Trello field of an edit", trello, std::string("new1"), {{"cf_f1", 3}},
       "Issue new1 was updated, but its custom fields could not be set: " + points_refused + reload, true},
      {"Trello field alone", trello, std::string("new1"), {{"cf_f1", 3}}, points_refused, true, std::nullopt},
      {"Trello field after another", trello, std::string("new1"), {{"cf_f0", "L"}, {"cf_f1", 3}},
       "Issue new1 was updated, but its custom fields could not be set: " + points_refused + reload, true,
       std::nullopt},
      {"a field the board does not have", trello, std::string("new1"), {{"cf_f9", "x"}},
       "No custom field \"f9\" on the Trello board", false},
      {"a value of another type", trello, std::nullopt, {{"cf_f2", 3}},
       "Trello custom field \"Note\" (text) cannot take the value 3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    std::optional<AppError> error;
    if (c.update) {
      auto updated = update_tracker_issue(c.client, *c.update, {c.title, std::nullopt, std::nullopt, c.fields, {}});
      if (!updated) error = updated.error();
    } else {
      auto created = create_tracker_issue(c.client, {"T", std::nullopt, c.fields, {}});
      if (!created) error = created.error();
    }
    if (!error) {
      ADD_FAILURE() << "reported as made";
      continue;
    }
    EXPECT_EQ(error->text(), c.error);
    bool written = false;
    const auto seen = server.requests();
    for (std::size_t i = before; i < seen.size(); ++i) {
      written = written || (seen[i].method != "GET" && seen[i].target != "/graphql") ||
                seen[i].body.find("mutation") != std::string::npos;
    }
    EXPECT_EQ(written, c.written);
    if (!c.written) {
      EXPECT_EQ(error->code(), error::ErrorCode::invalid_operation);
    }
  }
  clear_tracker_hosts_for_testing();
}

// Every tracker that replaces a whole list with the one sent: a value that
// is not a list of texts would clear it, and is refused before any request;
// at creation it would be left out of an issue reported as made.
TEST(ChangeFailures, AnIllShapedListIsRefusedBeforeAnythingIsSent) {
  TrackerServer server([](const RecordedRequest& r) { return CannedReply{500, "no request expected: " + r.target}; });
  TrackerHosts hosts;
  hosts.linear_api = server.origin();
  hosts.trello_api = server.origin();
  set_tracker_hosts_for_testing(hosts);
  const std::vector<std::pair<std::string, IssueTrackerClient>> trackers{
      {"GitHub", new_github_issues_client(server.host(), "o", "r", "t")},
      {"GitLab", new_gitlab_issues_client(server.host(), "o", "r", "t", true, false)},
      {"Trello", new_trello_client("k", "t", "B")},
      {"Taiga", new_taiga_client(server.origin(), "t", "1")},
      {"Linear", new_linear_client("k", "ENG")},
  };
  const std::vector<FieldValues> values{{{"labels", "bug"}},
                                        {{"labels", json::Array{"bug", 5}}},
                                        {{"assignees", json::Object{}}},
                                        {{"assignees", json::Array{"alice", 5}}}};
  for (const auto& [name, client] : trackers) {
    for (const auto& fields : values) {
      SCOPED_TRACE(name + " " + fields.begin()->first);
      auto updated = update_tracker_issue(client, "7", {std::nullopt, std::nullopt, std::nullopt, fields, {}});
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().code(), error::ErrorCode::invalid_operation) << updated.error().text();
      auto created = create_tracker_issue(client, {"T", std::nullopt, fields, {}});
      ASSERT_FALSE(created) << "created as " << created->id;
      EXPECT_EQ(created.error().code(), error::ErrorCode::invalid_operation) << created.error().text();
    }
  }
  EXPECT_TRUE(server.requests().empty());
  clear_tracker_hosts_for_testing();
}

// A field the tracker has no way to clear (a null entry on an edit) is
// refused before any request, never left out of a change reported as made.
TEST(ChangeFailures, AClearTheTrackerCannotMakeIsRefusedBeforeAnythingIsSent) {
  TrackerServer server([](const RecordedRequest& r) { return CannedReply{500, "no request expected: " + r.target}; });
  testing::ScopedTrackerHosts hosts(server.origin());
  struct Case {
    std::string tracker;
    IssueTrackerClient client;
    std::string key;
  };
  const std::vector<Case> cases{
      {"GitHub", new_github_issues_client(server.host(), "o", "r", "t"), "issue_type"},
      {"GitLab", new_gitlab_issues_client(server.host(), "o", "r", "t", true, false), "status"},
      {"Jira", new_jira_client(server.host(), "e", "t", "PRJ"), "status"},
      {"Linear", new_linear_client("k", "ENG"), "status"},
      {"Trello", new_trello_client("k", "t", "B"), "list_id"},
      {"Taiga", new_taiga_client(server.origin(), "t", "1"), "priority"},
      {"Taiga", new_taiga_client(server.origin(), "t", "1"), "points_4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tracker + " " + c.key);
    auto updated = update_tracker_issue(c.client, "7", {std::string("T"), std::nullopt, std::nullopt, {{c.key, nullptr}}, {}});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_EQ(updated.error().text(), "\"" + c.key + "\" cannot be cleared on " + c.tracker + "; nothing was changed");
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quaverlin::trackers
