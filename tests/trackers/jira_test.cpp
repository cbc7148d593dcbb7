// Jira through its REST API, served by a local HTTPS server with answers
// shaped like Jira Cloud's.

#include <gtest/gtest.h>

#include "records/record.hpp"
#include "support/scoped_env.hpp"
#include "trackers/issue_operations.hpp"
#include "trackers/jira_issues.hpp"
#include "trackers/jira_operations.hpp"
#include "trackers/request_checks.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::compact;
using testing::query_value;
using testing::Route;
using testing::routes;
using testing::TrackerServer;

constexpr const char* kIssue = R"({
  "expand": "renderedFields,names,schema",
  "id": "10001",
  "self": "https://acme.atlassian.net/rest/api/3/issue/10001",
  "key": "PRJ-7",
  "fields": {
    "summary": "Crash on start",
    "status": {"self": "x", "name": "In Progress", "id": "3",
               "statusCategory": {"id": 4, "key": "indeterminate", "colorName": "yellow"}},
    "labels": ["ui", "crash"],
    "assignee": {"accountId": "5b10a", "emailAddress": "ann@example.com", "displayName": "Ann", "active": true},
    "creator": {"accountId": "5b10b", "displayName": "Bob"},
    "description": {"type": "doc", "version": 1, "content": [
      {"type": "paragraph", "content": [{"type": "text", "text": "Hello "},
                                        {"type": "text", "text": "world", "marks": [{"type": "strong"}]}]},
      {"type": "bulletList", "content": [
        {"type": "listItem", "content": [{"type": "paragraph", "content": [{"type": "text", "text": "a"}]}]},
        {"type": "listItem", "content": [{"type": "paragraph", "content": [{"type": "text", "text": "b"}]}]}]},
      {"type": "codeBlock", "attrs": {"language": "sh"}, "content": [{"type": "text", "text": "make"}]}]},
    "created": "2026-01-02T10:00:00.000+0000",
    "updated": "2026-01-03T11:00:00.000+0000",
    "comment": {"startAt": 0, "maxResults": 50, "total": 1, "comments": [
      {"id": "100", "author": {"displayName": "Cy"}, "created": "2026-01-03T09:00:00.000+0000",
       "body": {"type": "doc", "version": 1, "content": [{"type": "paragraph", "content": [{"type": "text", "text": "Seen"}]}]}}]},
    "priority": {"name": "High", "id": "2"},
    "issuetype": {"id": "10002", "name": "Bug", "subtask": false},
    "components": [],
    "fixVersions": [{"name": "1.2"}],
    "duedate": "2026-02-01",
    "attachment": [{"id": "900", "filename": "log.txt", "content": "https://acme.atlassian.net/att/900",
                    "mimeType": "text/plain", "size": 0, "created": "2026-01-03T09:30:00.000+0000"}],
    "project": {"self": "https://acme.atlassian.net/rest/api/3/project/10000", "id": "10000", "key": "PRJ", "name": "Project"},
    "customfield_10020": {"id": 10001, "name": "Sprint 4"},
    "customfield_10030": {"value": "Red"},
    "customfield_10040": null,
    "customfield_10050": []
  }
})";

constexpr const char* kStatuses =
    R"([{"id":"1","name":"Bug","statuses":[{"name":"Open","id":"1"},{"name":"In Progress","id":"3"}]},)"
    R"({"id":"2","name":"Task","statuses":[{"name":"In Progress","id":"3"},{"name":"Done","id":"4"}]}])";

std::string search_page(int count, bool with_token) {
  std::string issues;
  for (int i = 0; i < count; ++i) {
    if (i > 0) issues += ",";
    issues += R"({"id":")" + std::to_string(i) + R"(","key":"PRJ-)" + std::to_string(i) +
              R"(","fields":{"summary":"Issue","status":{"name":"Done","statusCategory":{"key":"done"}},)"
              R"("labels":[],"created":"c","updated":"u","description":null}})";
  }
  return R"({"issues":[)" + issues + "]" + (with_token ? R"(,"nextPageToken":"tok/2=")" : "") + "}";
}

// An issue of the connected project, asked for its project alone.
constexpr const char* kOwnProject = R"({"id":"10001","key":"PRJ-7","fields":{"project":{"id":"10000","key":"PRJ"}}})";

struct FakeJira {
  explicit FakeJira(std::vector<Route> table) : server(routes(std::move(table))) {}
  TrackerServer server;
  JiraClient client() const { return new_jira_client("https://" + server.host() + "/", "ann@example.com", "tok", "PRJ"); }
};

TEST(JiraIssues, DetailMapsTheWholeIssue) {
  FakeJira jira({{"GET", "/rest/api/3/issue/PRJ-7", {200, kIssue}}});
  auto detail = get_jira_issue_detail(jira.client(), "PRJ-7");
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(detail->url, "https://" + jira.server.host() + "/browse/PRJ-7");
  EXPECT_EQ(detail->state, "In Progress");
  EXPECT_FALSE(detail->is_closed);
  EXPECT_EQ(detail->description, "Hello world\n- a\n- b\n```\nmake\n```");
  EXPECT_EQ(detail->assignees, std::vector<std::string>{"Ann"});
  EXPECT_EQ(detail->author, "Bob");
  ASSERT_EQ(detail->comments.size(), 1U);
  EXPECT_EQ(detail->comments[0], (IssueComment{"100", "Cy", "Seen", "2026-01-03T09:00:00.000+0000"}));
  ASSERT_EQ(detail->attachments.size(), 1U);
  EXPECT_EQ(detail->attachments[0].size, 0U);
  EXPECT_EQ(detail->attachments[0].url, "https://acme.atlassian.net/att/900");
  EXPECT_EQ(json::to_string(json::Value(detail->metadata)),
            R"({"priority":"2","issue_type":"Bug","assignee":"5b10a","fixVersions":["1.2"],"duedate":"2026-02-01",)"
            R"("project":"10000","customfield_10020":"10001","customfield_10030":"Red","description_lossy":true})");
  const auto seen = jira.server.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].headers.at("authorization"), "Basic YW5uQGV4YW1wbGUuY29tOnRvaw==");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/json");
  EXPECT_EQ(seen[0].headers.count("content-type"), 0U);
}

TEST(JiraIssues, ListingAsksJiraForEachFilterSortAndAssignee) {
  struct Case {
    std::string filter;
    IssueSort sort;
    bool mine;
    std::optional<std::string> cursor;
    std::string jql;
  };
  const std::vector<Case> cases{
      {"open", IssueSort::updated_desc, false, std::nullopt, "project=PRJ AND statusCategory != Done ORDER BY updated DESC"},
      {"closed", IssueSort::updated_asc, false, std::nullopt, "project=PRJ AND statusCategory = Done ORDER BY updated ASC"},
      {"", IssueSort::created_desc, true, std::nullopt, "project=PRJ AND assignee = currentUser() ORDER BY created DESC"},
      {"In Progress", IssueSort::created_asc, false, std::string("tok/2="),
       "project=PRJ AND status = \"In Progress\" ORDER BY created ASC"},
      {"all", IssueSort::updated_desc, false, std::nullopt, "project=PRJ AND status = \"all\" ORDER BY updated DESC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    TrackerServer server([](const testing::RecordedRequest& r) {
      if (r.target.starts_with("/rest/api/3/project/PRJ/statuses")) return testing::CannedReply{200, kStatuses};
      return testing::CannedReply{200, search_page(2, true)};
    });
    const JiraClient client = new_jira_client(server.host(), "e", "t", "PRJ");
    IssueTrackerClient any = client;
    auto page = list_tracker_issues(any, c.filter, c.sort, c.cursor, c.mine);
    ASSERT_TRUE(page) << page.error().text();
    std::string search_target;
    for (const auto& r : server.requests()) {
      if (r.target.starts_with("/rest/api/3/search/jql?")) search_target = r.target;
    }
    EXPECT_EQ(query_value(search_target, "jql"), c.jql);
    EXPECT_EQ(query_value(search_target, "maxResults"), "100");
    EXPECT_EQ(query_value(search_target, "fields"), "summary,status,labels,assignee,creator,description,created,updated");
    EXPECT_EQ(query_value(search_target, "nextPageToken"), c.cursor.value_or(""));
    if (c.cursor) {
      EXPECT_NE(search_target.find("&nextPageToken=tok%2F2%3D"), std::string::npos) << search_target;
    }
    EXPECT_EQ(records::to_json(*page),
              R"({"issues":[{"id":"PRJ-0","url":"https://)" + server.host() +
                  R"(/browse/PRJ-0","title":"Issue","state":"Done","is_closed":true,"labels":[],"assignees":[],)"
                  R"("created_at":"c","updated_at":"u","body_preview":null,"comment_count":0},{"id":"PRJ-1","url":"https://)" +
                  server.host() +
                  R"(/browse/PRJ-1","title":"Issue","state":"Done","is_closed":true,"labels":[],"assignees":[],)"
                  R"("created_at":"c","updated_at":"u","body_preview":null,"comment_count":0}],"next_cursor":"tok/2=",)"
                  R"("supported_sorts":["updated_desc","updated_asc","created_desc","created_asc"],)"
                  R"("supported_states":[{"id":"open","label":"Open"},{"id":"closed","label":"Closed"},)"
                  R"({"id":"In Progress","label":"In Progress"},{"id":"Done","label":"Done"}]})");
  }
}

TEST(JiraIssues, AStateFilterCannotWidenTheQuery) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"(x" OR project = OTHER)", R"(project=PRJ AND status = "x\" OR project = OTHER" ORDER BY updated DESC)"},
      {R"(x\" OR project = OTHER)", R"(project=PRJ AND status = "x\\\" OR project = OTHER" ORDER BY updated DESC)"},
      {R"(x\)", R"(project=PRJ AND status = "x\\" ORDER BY updated DESC)"},
  };
  for (const auto& [filter, jql] : cases) {
    EXPECT_EQ(jira_list_jql("PRJ", filter, false, IssueSort::updated_desc), jql);
  }
  EXPECT_EQ(jira_list_jql("A\" OR x=y", "", false, IssueSort::updated_desc),
            R"(project="A\" OR x=y" ORDER BY updated DESC)");
}

TEST(JiraIssues, ListingWithoutTokenEndsAndAFailedStatusReadKeepsThePage) {
  FakeJira jira({});
  jira.server.set_handler([](const testing::RecordedRequest& r) {
    if (r.target.find("/statuses") != std::string::npos) return testing::CannedReply{500, "down"};
    return testing::CannedReply{200, search_page(1, false)};
  });
  auto page = jira_list_issues(jira.client(), "open", IssueSort::updated_desc, std::nullopt, false);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->issues.size(), 1U);
  EXPECT_FALSE(page->next_cursor);
  EXPECT_EQ(page->supported_states.size(), 2U);

  jira.server.set_handler([](const testing::RecordedRequest&) { return testing::CannedReply{401, ""}; });
  auto failed = jira_list_issues(jira.client(), "open", IssueSort::updated_desc, std::nullopt, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), error::ErrorCode::forge);
  EXPECT_EQ(failed.error().text(), "Jira API error (401 Unauthorized): ");
}

TEST(JiraIssues, CreationSendsTheFieldsJiraExpects) {
  FakeJira jira({{"POST", "/rest/api/3/issue", {201, R"({"id":"10010","key":"PRJ-8","self":"https://x/10010"})"}}});
  CreateIssueInput input{"New", std::string("Line 1\nLine 2"),
                         {{"due_date", "2026-03-01"}, {"assignees", "5b10a"}, {"priority", nullptr},
                          {"labels", json::Array{"a", 3, "b"}}},
                         {{"assignees", FormFieldValueType::account_id}, {"labels", FormFieldValueType::option_name}}};
  auto created = create_tracker_issue(IssueTrackerClient{jira.client()}, input);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->id, "PRJ-8");
  EXPECT_EQ(created->url, "https://" + jira.server.host() + "/browse/PRJ-8");
  const auto seen = jira.server.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(compact(seen[0].body),
            R"({"fields":{"project":{"key":"PRJ"},"summary":"New","issuetype":{"name":"Task"},)"
            R"("description":{"type":"doc","version":1,"content":[{"type":"paragraph","content":[{"type":"text","text":"Line 1\nLine 2"}]}]},)"
            R"("assignee":{"accountId":"5b10a"},"duedate":"2026-03-01","labels":[{"name":"a"},{"name":"b"}]}})");

  jira.server.set_handler([](const testing::RecordedRequest&) { return testing::CannedReply{400, "bad"}; });
  auto refused = create_jira_issue(jira.client(), CreateIssueInput{"x", std::nullopt, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Jira API error (400 Bad Request): bad");
}

// An agent's tools give "assignees" and "priority" without value types:
// they still go in the shapes Jira's assignee and priority fields take,
// one assignee per issue.
TEST(JiraIssues, AssigneesAndPriorityWithoutValueTypesTakeJirasShapes) {
  struct Case {
    std::string name;
    FieldValues fields;
    std::string created;  // the creation's fields after its issue type
    std::string updated;  // the update's fields; "" when none is sent
    std::string error;
  };
  const std::string one = R"("assignee":{"accountId":"acc-1"})";
  const std::vector<Case> cases{
      {"a list of one and a priority by name", {{"assignees", json::Array{"acc-1"}}, {"priority", "High"}},
       "," + one + R"(,"priority":{"name":"High"})", one + R"(,"priority":{"name":"High"})", ""},
      {"a priority by its id", {{"priority", "3"}}, R"(,"priority":{"id":"3"})", R"("priority":{"id":"3"})", ""},
      {"a priority as a number", {{"priority", 3}}, R"(,"priority":{"id":"3"})", R"("priority":{"id":"3"})", ""},
      {"an assignee as a text", {{"assignees", "acc-1"}}, "," + one, one, ""},
      {"the form's key", {{"assignee", json::Array{"acc-1"}}}, "," + one, one, ""},
      {"already in Jira's shape", {{"assignees", json::Object{{"accountId", "acc-1"}}}, {"priority", json::Object{{"id", "2"}}}},
       "," + one + R"(,"priority":{"id":"2"})", one + R"(,"priority":{"id":"2"})", ""},
      {"an empty list", {{"assignees", json::Array{}}}, "", R"("assignee":null)", ""},
      {"null", {{"assignees", nullptr}}, "", R"("assignee":null)", ""},
      {"two", {{"assignees", json::Array{"acc-1", "acc-2"}}}, "", "", "Jira takes one assignee per issue, not 2"},
      {"a number", {{"assignees", 5}}, "", "", "Jira assignee must be a user id or a list of one"},
  };
  const std::string issue = "/rest/api/3/issue/PRJ-7";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJira jira({{"POST", "/rest/api/3/issue", {201, R"({"id":"10010","key":"PRJ-8"})"}},
                   {"GET", issue, {200, kIssue}},
                   {"GET", issue + "?fields=project", {200, kOwnProject}},
                   {"PUT", issue, {204, ""}}});
    auto created = create_tracker_issue(IssueTrackerClient{jira.client()}, {"T", std::nullopt, c.fields, {}});
    auto updated = update_tracker_issue(IssueTrackerClient{jira.client()}, "PRJ-7",
                                        {std::nullopt, std::nullopt, std::nullopt, c.fields, {}});
    std::string create_sent;
    std::string update_sent;
    for (const auto& r : jira.server.requests()) {
      if (r.method == "POST") create_sent = compact(r.body);
      if (r.method == "PUT") update_sent = compact(r.body);
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(created);
      ASSERT_FALSE(updated);
      EXPECT_EQ(created.error().text(), c.error);
      EXPECT_EQ(updated.error().text(), c.error);
      EXPECT_EQ(updated.error().code(), error::ErrorCode::invalid_operation);
      EXPECT_TRUE(jira.server.requests().empty()) << "refused before anything is sent";
      continue;
    }
    EXPECT_TRUE(created) << created.error().text();
    EXPECT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(create_sent,
              R"({"fields":{"project":{"key":"PRJ"},"summary":"T","issuetype":{"name":"Task"})" + c.created + "}}");
    EXPECT_EQ(update_sent, c.updated.empty() ? "" : R"({"fields":{)" + c.updated + "}}");
  }
}

// Jira takes no text node without text: an empty description or comment is
// a document with no content.
TEST(JiraIssues, AnEmptyTextGoesAsAnEmptyDocument) {
  const std::string issue = "/rest/api/3/issue/PRJ-7";
  FakeJira jira({{"POST", "/rest/api/3/issue", {201, R"({"id":"10010","key":"PRJ-8"})"}},
                 {"GET", issue, {200, kIssue}},
                 {"GET", issue + "?fields=project", {200, kOwnProject}},
                 {"PUT", issue, {204, ""}},
                 {"POST", issue + "/comment", {201, R"({"id":"101","created":"2026-01-04"})"}}});
  ASSERT_TRUE(create_jira_issue(jira.client(), {"T", std::string(), {}, {}}));
  ASSERT_TRUE(jira_update_issue(jira.client(), "PRJ-7", {std::nullopt, std::string(), std::nullopt, {}, {}}));
  ASSERT_TRUE(jira_add_comment(jira.client(), "PRJ-7", ""));
  std::vector<std::string> documents;
  for (const auto& r : jira.server.requests()) {
    if (r.body.empty()) continue;
    const json::Value body = json::parse(r.body).value();
    const json::Value* fields = body.find("fields");
    const json::Value* document = fields != nullptr ? fields->find("description") : body.find("body");
    documents.push_back(r.method + " " + r.target + " " + (document != nullptr ? json::to_string(*document) : "-"));
  }
  const std::string empty = R"({"type":"doc","version":1,"content":[]})";
  EXPECT_EQ(documents, (std::vector<std::string>{"POST /rest/api/3/issue " + empty, "PUT " + issue + " " + empty,
                                                 "POST " + issue + "/comment " + empty}));
  EXPECT_EQ(json::to_string(plain_text_to_adf("a")),
            R"({"type":"doc","version":1,"content":[{"type":"paragraph","content":[{"type":"text","text":"a"}]}]})");
}

TEST(JiraIssues, UpdateRunsTheTransitionThatClosesOrReopens) {
  constexpr const char* kTransitions =
      R"({"expand":"transitions","transitions":[)"
      R"({"id":"11","name":"To Do","to":{"name":"To Do","statusCategory":{"key":"new"}}},)"
      R"({"id":"21","name":"Start","to":{"name":"In Progress","statusCategory":{"key":"indeterminate"}}},)"
      R"({"id":"31","name":"Finish","to":{"name":"Done","statusCategory":{"key":"done"}}}]})";
  struct Case {
    std::string name;
    UpdateIssueInput input;
    std::vector<std::string> requests;  // "METHOD target body"
  };
  const std::string issue = "/rest/api/3/issue/PRJ-7";
  const std::string checked = "GET " + issue + "?fields=project ";
  // A word that opens or closes, or a status, reads the issue's status too;
  // without it (or its category) the issue is taken as elsewhere.
  const std::string checked_status = "GET " + issue + "?fields=project,status ";
  const std::vector<Case> cases{
      {"close", {std::nullopt, std::nullopt, std::string("close"), {}, {}},
       {checked_status, "GET " + issue + "/transitions ", "POST " + issue + R"(/transitions {"transition":{"id":"31"}})",
        "GET " + issue + " "}},
      {"reopen", {std::nullopt, std::nullopt, std::string("open"), {}, {}},
       {checked_status, "GET " + issue + "/transitions ", "POST " + issue + R"(/transitions {"transition":{"id":"11"}})",
        "GET " + issue + " "}},
      {"a status by its name", {std::nullopt, std::nullopt, std::string("In Progress"), {}, {}},
       {checked_status, "GET " + issue + "/transitions ", "POST " + issue + R"(/transitions {"transition":{"id":"21"}})",
        "GET " + issue + " "}},
      {"a status named Done, not the word", {std::nullopt, std::nullopt, std::string("Done"), {}, {}},
       {checked_status, "GET " + issue + "/transitions ", "POST " + issue + R"(/transitions {"transition":{"id":"31"}})",
        "GET " + issue + " "}},
      {"status entry wins", {std::string("T"), std::nullopt, std::string("close"), {{"status", "21"}, {"issue_type", "Bug"}}, {}},
       {checked, "GET " + issue + "/transitions ", "PUT " + issue + R"( {"fields":{"summary":"T"}})",
        "POST " + issue + R"(/transitions {"transition":{"id":"21"}})", "GET " + issue + " "}},
      // A null clears: Jira takes a null field as none.
      {"cleared fields",
       {std::nullopt, std::nullopt, std::nullopt, {{"assignees", nullptr}, {"due_date", nullptr}},
        {{"assignees", FormFieldValueType::account_id}}},
       {checked, "PUT " + issue + R"( {"fields":{"assignee":null,"duedate":null}})", "GET " + issue + " "}},
      {"nothing to change", {}, {checked, "GET " + issue + " "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJira jira({{"GET", issue, {200, kIssue}},
                   {"GET", issue + "?fields=project", {200, kOwnProject}},
                   {"GET", issue + "?fields=project,status", {200, kOwnProject}},
                   {"GET", issue + "/transitions", {200, kTransitions}},
                   {"POST", issue + "/transitions", {204, ""}},
                   {"PUT", issue, {204, ""}}});
    auto updated = update_tracker_issue(IssueTrackerClient{jira.client()}, "PRJ-7", c.input);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(updated->id, "PRJ-7");
    std::vector<std::string> seen;
    for (const auto& r : jira.server.requests()) {
      seen.push_back(r.method + " " + r.target + " " + (r.body.empty() ? "" : compact(r.body)));
    }
    EXPECT_EQ(seen, c.requests);
  }

  FakeJira stuck({{"GET", issue + "?fields=project", {200, kOwnProject}},
                  {"GET", issue + "?fields=project,status", {200, kOwnProject}},
                  {"GET", issue + "/transitions", {200, R"({"transitions":[{"id":"1","name":"x","to":{}}]})"}}});
  auto none = jira_update_issue(stuck.client(), "PRJ-7", {std::nullopt, std::nullopt, std::string("done"), {}, {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(none.error().text(), "No available transition to close this issue");
  auto unknown = jira_update_issue(stuck.client(), "PRJ-7", {std::nullopt, std::nullopt, std::string("Blocked"), {}, {}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(unknown.error().text(), "No available transition to \"Blocked\" for this issue");
  for (const auto& r : stuck.server.requests()) EXPECT_NE(r.method, "POST") << "no transition is run";
}

// The fields and the transition are two requests. A transition the issue
// does not offer is refused before the fields are saved; one that Jira
// refuses after they were saved (a field its screen requires) is answered
// as an edit made in part.
TEST(JiraIssues, AStatusThatCannotBeSetIsRefusedBeforeOrReportedInPart) {
  constexpr const char* kTransitions =
      R"({"transitions":[{"id":"21","name":"Start","to":{"name":"In Progress","statusCategory":{"key":"indeterminate"}}},)"
      R"({"id":"31","name":"Finish","to":{"name":"Done","statusCategory":{"key":"done"}}}]})";
  constexpr const char* kRefused = R"({"errors":{"resolution":"Field 'resolution' is required"}})";
  const std::string transition_refused =
      "Jira transition failed (400 Bad Request): resolution: Field 'resolution' is required";
  struct Case {
    std::string name;
    UpdateIssueInput input;
    int transition_answer;
    std::string error;
    bool fields_saved;
  };
  const std::vector<Case> cases{
      {"a transition id not offered", {std::string("T"), std::nullopt, std::nullopt, {{"status", "41"}}, {}}, 204,
       R"(Transition "41" is not available for this issue; nothing was changed)", false},
      {"a status not offered", {std::string("T"), std::nullopt, std::string("Blocked"), {}, {}}, 204,
       R"(No available transition to "Blocked" for this issue)", false},
      {"refused after the fields", {std::string("T"), std::nullopt, std::nullopt, {{"status", "31"}}, {}}, 400,
       "Issue PRJ-7 was updated, but its status could not be set: " + transition_refused +
           "; reload the issue before editing it again",
       true},
      {"refused by a state after the fields", {std::string("T"), std::nullopt, std::string("Done"), {}, {}}, 400,
       "Issue PRJ-7 was updated, but its status could not be set: " + transition_refused +
           "; reload the issue before editing it again",
       true},
      {"refused with no field to save", {std::nullopt, std::nullopt, std::nullopt, {{"status", "31"}}, {}}, 400,
       transition_refused, false},
  };
  const std::string issue = "/rest/api/3/issue/PRJ-7";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJira jira({{"GET", issue, {200, kIssue}},
                   {"GET", issue + "?fields=project", {200, kOwnProject}},
                   {"GET", issue + "?fields=project,status", {200, kOwnProject}},
                   {"GET", issue + "/transitions", {200, kTransitions}},
                   {"POST", issue + "/transitions", {c.transition_answer, c.transition_answer == 204 ? "" : kRefused}},
                   {"PUT", issue, {204, ""}}});
    auto updated = jira_update_issue(jira.client(), "PRJ-7", c.input);
    if (updated) {
      ADD_FAILURE() << "reported as made";
      continue;
    }
    EXPECT_EQ(updated.error().text(), c.error);
    bool put = false;
    for (const auto& r : jira.server.requests()) put = put || r.method == "PUT";
    EXPECT_EQ(put, c.fields_saved);
    EXPECT_NE(jira.server.requests().back().target, issue) << "the issue is not read again as if changed";
  }
}

// "open" on an issue in any status outside the done category (and "close"
// on one inside it) leaves the issue where it is: no transition is asked
// for or run, and the answer shows the issue as it stands.
TEST(JiraIssues, OpeningAnOpenIssueOrClosingAClosedOneMovesNothing) {
  constexpr const char* kTransitions =
      R"({"transitions":[{"id":"11","name":"To Do","to":{"name":"To Do","statusCategory":{"key":"new"}}},)"
      R"({"id":"31","name":"Finish","to":{"name":"Done","statusCategory":{"key":"done"}}}]})";
  struct Case {
    std::string category;  // of the issue's status
    std::string state;
    std::optional<std::string> transition;  // run, if any
  };
  const std::vector<Case> cases{
      {"indeterminate", "open", std::nullopt},
      {"indeterminate", "reopen", std::nullopt},
      {"new", "open", std::nullopt},
      {"done", "close", std::nullopt},
      {"done", "closed", std::nullopt},
      {"done", "open", "11"},
      {"indeterminate", "close", "31"},
  };
  const std::string issue = "/rest/api/3/issue/PRJ-7";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category + " " + c.state);
    const std::string status = R"({"id":"10001","key":"PRJ-7","fields":{"project":{"id":"10000","key":"PRJ"},)"
                               R"("status":{"name":"S","statusCategory":{"key":")" + c.category + R"("}}}})";
    FakeJira jira({{"GET", issue, {200, kIssue}},
                   {"GET", issue + "?fields=project,status", {200, status}},
                   {"GET", issue + "/transitions", {200, kTransitions}},
                   {"POST", issue + "/transitions", {204, ""}}});
    auto updated = jira_update_issue(jira.client(), "PRJ-7", {std::nullopt, std::nullopt, c.state, {}, {}});
    ASSERT_TRUE(updated) << updated.error().text();
    std::vector<std::string> seen;
    for (const auto& r : jira.server.requests()) {
      seen.push_back(r.method + " " + r.target + " " + (r.body.empty() ? "" : compact(r.body)));
    }
    std::vector<std::string> expected{"GET " + issue + "?fields=project,status "};
    if (c.transition) {
      expected.push_back("GET " + issue + "/transitions ");
      expected.push_back("POST " + issue + R"(/transitions {"transition":{"id":")" + *c.transition + R"("}})");
    }
    expected.push_back("GET " + issue + " ");
    EXPECT_EQ(seen, expected);
  }
  FakeJira jira({{"GET", issue, {200, kIssue}},
                 {"GET", issue + "?fields=project,status",
                  {200, R"({"fields":{"project":{"key":"PRJ"},"status":{"name":"In Progress","statusCategory":{"key":"indeterminate"}}}})"}}});
  auto open = jira_update_issue(jira.client(), "PRJ-7", {std::nullopt, std::nullopt, std::string("open"), {}, {}});
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_FALSE(open->is_closed);
  EXPECT_EQ(open->state, "In Progress");
}

// Jira answers the statuses' names in the language of the account's
// profile. A status stored in the shared project configuration by a member
// whose Jira speaks English still names the transition for one whose Jira
// speaks German: by the status's untranslated name or its id.
TEST(JiraIssues, AStatusIsFoundByItsIdOrUntranslatedNameToo) {
  constexpr const char* kGermanTransitions =
      R"({"transitions":[)"
      R"({"id":"11","name":"Neu","to":{"id":"1","name":"Offen","untranslatedName":"Open","statusCategory":{"key":"new"}}},)"
      R"({"id":"21","name":"Starten","to":{"id":"3","name":"In Arbeit","untranslatedName":"In Progress",)"
      R"("statusCategory":{"key":"indeterminate"}}},)"
      R"({"id":"31","name":"Fertig","to":{"id":"10001","name":"Fertig","untranslatedName":"Done",)"
      R"("statusCategory":{"key":"done"}}},)"
      R"({"id":"41","name":"Warten","to":{"id":"10002","name":"3","statusCategory":{"key":"new"}}}]})";
  struct Case {
    std::string state;
    std::string transition;
  };
  const std::vector<Case> cases{
      {"In Progress", "21"},  // as stored by the English-speaking member
      {"in progress", "21"},
      {"In Arbeit", "21"},    // as shown to this member
      {"in arbeit", "21"},
      {"10001", "31"},        // by the status's id
      {"DONE", "31"},
      {"3", "41"},            // a name as shown comes before another status's id
  };
  const std::string issue = "/rest/api/3/issue/PRJ-7";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    FakeJira jira({{"GET", issue, {200, kIssue}},
                   {"GET", issue + "?fields=project,status", {200, kOwnProject}},
                   {"GET", issue + "/transitions", {200, kGermanTransitions}},
                   {"POST", issue + "/transitions", {204, ""}}});
    auto updated = jira_update_issue(jira.client(), "PRJ-7", {std::nullopt, std::nullopt, c.state, {}, {}});
    ASSERT_TRUE(updated) << updated.error().text();
    std::vector<std::string> posts;
    for (const auto& r : jira.server.requests()) {
      if (r.method == "POST") posts.push_back(compact(r.body));
    }
    EXPECT_EQ(posts, (std::vector<std::string>{R"({"transition":{"id":")" + c.transition + R"("}})"}));
  }
}

// An automatic status (a session started, a pull request opened) is often
// the one the issue is in already. Jira offers no transition from a status
// to itself: the issue stays, and the update succeeds. A status shown by
// the name asked for still comes before the issue's own id.
TEST(JiraIssues, AStatusTheIssueIsInAlreadyMovesNothing) {
  constexpr const char* kDoneAndToDo =
      R"({"transitions":[{"id":"11","name":"Back","to":{"id":"1","name":"To Do","statusCategory":{"key":"new"}}},)"
      R"({"id":"31","name":"Finish","to":{"id":"10001","name":"Done","statusCategory":{"key":"done"}}}]})";
  constexpr const char* kToStatusNamed3 =
      R"({"transitions":[{"id":"41","name":"Wait","to":{"id":"10002","name":"3","statusCategory":{"key":"new"}}}]})";
  struct Case {
    std::string name;
    std::string status;  // the issue's, as Jira gives it
    std::string state;
    std::string transitions;
    std::optional<std::string> run;  // the transition POSTed, if any
  };
  const std::string in_progress =
      R"({"name":"In Progress","id":"3","statusCategory":{"key":"indeterminate"}})";
  const std::string in_arbeit =
      R"({"name":"In Arbeit","id":"3","untranslatedName":"In Progress","statusCategory":{"key":"indeterminate"}})";
  const std::vector<Case> cases{
      {"by its name", in_progress, "In Progress", kDoneAndToDo, std::nullopt},
      {"in another letter case", in_progress, "in progress", kDoneAndToDo, std::nullopt},
      {"by its untranslated name", in_arbeit, "In Progress", kDoneAndToDo, std::nullopt},
      {"by its id", in_progress, "3", kDoneAndToDo, std::nullopt},
      {"another status by name", in_progress, "Done", kDoneAndToDo, "31"},
      {"another status by id", in_progress, "1", kDoneAndToDo, "11"},
      {"a status shown as the issue's id", in_progress, "3", kToStatusNamed3, "41"},
  };
  const std::string issue = "/rest/api/3/issue/PRJ-7";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string current =
        R"({"id":"10001","key":"PRJ-7","fields":{"project":{"id":"10000","key":"PRJ"},"status":)" + c.status + "}}";
    FakeJira jira({{"GET", issue, {200, kIssue}},
                   {"GET", issue + "?fields=project", {200, current}},
                   {"GET", issue + "?fields=project,status", {200, current}},
                   {"GET", issue + "/transitions", {200, c.transitions}},
                   {"POST", issue + "/transitions", {204, ""}}});
    auto updated = jira_update_issue(jira.client(), "PRJ-7", {std::nullopt, std::nullopt, c.state, {}, {}});
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(updated->state, "In Progress");
    std::vector<std::string> posts;
    for (const auto& r : jira.server.requests()) {
      if (r.method == "POST") posts.push_back(r.target + " " + compact(r.body));
    }
    std::vector<std::string> expected;
    if (c.run) expected.push_back(issue + R"(/transitions {"transition":{"id":")" + *c.run + R"("}})");
    EXPECT_EQ(posts, expected);
  }
}

// The description is shown, and offered for editing, as plain text. What
// Jira shows of a mention, an emoji, a smart link, a date or a status is
// in that text; the detail says when the document holds more than the text
// gives back (a mark, another kind of node, an attribute that shows), since
// saving an edit of the text replaces the whole document.
TEST(JiraIssues, ADescriptionSaysWhenItsPlainReadingIsNotTheWholeOfIt) {
  struct Case {
    std::string name;
    std::string description;  // the issue's, as Jira gives it
    std::string text;
    bool lossy;
  };
  auto doc = [](const std::string& blocks) { return R"({"type":"doc","version":1,"content":[)" + blocks + "]}"; };
  auto paragraph = [](const std::string& runs) { return R"({"type":"paragraph","content":[)" + runs + "]}"; };
  const std::vector<Case> cases{
      {"a smart link and a mention",
       doc(paragraph(R"({"type":"text","text":"see "},{"type":"inlineCard","attrs":{"url":"https://x/y"}},)"
                     R"({"type":"text","text":" ask "},)"
                     R"({"type":"mention","attrs":{"id":"5b10a","text":"@Ann","accessLevel":""}})")),
       "see https://x/y ask @Ann", true},
      {"a plain paragraph", doc(paragraph(R"({"type":"text","text":"just text"})")), "just text", false},
      {"paragraphs with local ids, a break, lists and plain code",
       doc(R"({"type":"paragraph","attrs":{"localId":"p1"},"content":[{"type":"text","text":"a"},{"type":"hardBreak"},)"
           R"({"type":"text","text":"b"}]},)"
           R"({"type":"orderedList","attrs":{"order":1},"content":[{"type":"listItem","content":[)" +
           paragraph(R"({"type":"text","text":"c"})") + R"(]}]},)"
           R"({"type":"bulletList","content":[{"type":"listItem","content":[)" +
           paragraph(R"({"type":"text","text":"d"})") + R"(]}]},)"
           R"({"type":"codeBlock","attrs":{"language":null},"content":[{"type":"text","text":"make"}]})"),
       "a\nb\n* c\n- d\n```\nmake\n```", false},
      {"a link keeps its text alone",
       doc(paragraph(R"({"type":"text","text":"docs","marks":[{"type":"link","attrs":{"href":"https://x/docs"}}]})")),
       "docs", true},
      {"bold", doc(paragraph(R"({"type":"text","text":"loud","marks":[{"type":"strong"}]})")), "loud", true},
      {"emoji, date and status",
       doc(paragraph(R"({"type":"emoji","attrs":{"shortName":":smile:","id":"1f604","text":"😄"}},)"
                     R"({"type":"emoji","attrs":{"shortName":":custom:"}},)"
                     R"({"type":"text","text":" due "},{"type":"date","attrs":{"timestamp":"1772323200000"}},)"
                     R"({"type":"text","text":" "},{"type":"date","attrs":{"timestamp":"soon"}},)"
                     R"({"type":"text","text":" "},)"
                     R"({"type":"status","attrs":{"text":"BLOCKED","color":"red","localId":"s1"}})")),
       "😄:custom: due 2026-03-01 soon BLOCKED", true},
      {"a block card and an image",
       doc(R"({"type":"blockCard","attrs":{"url":"https://x/page"}},)"
           R"({"type":"mediaSingle","content":[{"type":"media","attrs":{"id":"m1","type":"file","collection":"c"}}]})"),
       "https://x/page", true},
      {"a heading", doc(R"({"type":"heading","attrs":{"level":2},"content":[{"type":"text","text":"Title"}]})"), "Title",
       true},
      {"a code block's language",
       doc(R"({"type":"codeBlock","attrs":{"language":"sh"},"content":[{"type":"text","text":"make"}]})"),
       "```\nmake\n```", true},
      {"a list that starts at 3",
       doc(R"({"type":"orderedList","attrs":{"order":3},"content":[{"type":"listItem","content":[)" +
           paragraph(R"({"type":"text","text":"c"})") + "]}]}"),
       "* c", true},
      {"a table",
       doc(R"({"type":"table","content":[{"type":"tableRow","content":[{"type":"tableCell","content":[)" +
           paragraph(R"({"type":"text","text":"cell"})") + "]}]}]}"),
       "cell", true},
      {"a text, not a document", R"("plain words")", "plain words", false},
      {"none", "null", "", false},
  };
  const std::string issue = "/rest/api/3/issue/PRJ-7";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = R"({"id":"10001","key":"PRJ-7","fields":{"summary":"S",)"
                               R"("project":{"id":"10000","key":"PRJ"},"description":)" +
                               c.description + "}}";
    FakeJira jira({{"GET", issue, {200, answer}}});
    auto detail = get_jira_issue_detail(jira.client(), "PRJ-7");
    ASSERT_TRUE(detail) << detail.error().text();
    EXPECT_EQ(detail->description, c.text);
    const json::Value* flag = detail->metadata.find("description_lossy");
    EXPECT_EQ(flag != nullptr ? json::to_string(*flag) : "absent", c.lossy ? "true" : "absent");
  }
}

TEST(JiraIssues, CommentsGoAsDocumentsAndIdsStayOneSegment) {
  FakeJira jira({{"POST", "/rest/api/3/issue/PRJ-7/comment",
                  {201, R"({"id":"101","body":{"type":"doc","version":1,"content":[{"type":"paragraph","content":[)"
                        R"({"type":"text","text":"two\nlines"}]}]},"created":"2026-01-04"})"}},
                 {"POST", "/rest/api/3/issue/..%2F..%2Fmyself%3Fx%23y/comment", {201, R"({"id":"1"})"}},
                 {"POST", "/rest/api/3/issue/%2E%2E/comment", {201, R"({"id":"2"})"}},
                 {"GET", "/rest/api/3/issue/PRJ-7?fields=project", {200, kOwnProject}},
                 {"GET", "/rest/api/3/issue/..%2F..%2Fmyself%3Fx%23y?fields=project", {200, kOwnProject}},
                 {"GET", "/rest/api/3/issue/%2E%2E?fields=project", {200, kOwnProject}}});
  auto comment = add_comment(IssueTrackerClient{jira.client()}, "PRJ-7", "two\nlines");
  ASSERT_TRUE(comment) << comment.error().text();
  EXPECT_EQ(*comment, (IssueComment{"101", "", "two\nlines", "2026-01-04"}));
  EXPECT_EQ(compact(jira.server.requests()[1].body),
            R"({"body":{"type":"doc","version":1,"content":[{"type":"paragraph","content":[{"type":"text","text":"two\nlines"}]}]}})");
  EXPECT_TRUE(jira_add_comment(jira.client(), "../../myself?x#y", "x"));
  EXPECT_TRUE(jira_add_comment(jira.client(), "..", "x"));
}

// An account connected through Atlassian sign-in asks the API on the cloud
// gateway, where no issue opens: its issues' links are on the site itself.
TEST(JiraIssues, SignedInThroughAtlassianTheIssueLinksAreOnTheSite) {
  TrackerServer server([](const testing::RecordedRequest& r) {
    const std::string api = "/ex/jira/cloud-1/rest/api/3";
    if (r.method == "POST" && r.target == api + "/issue") {
      return testing::CannedReply{201, R"({"id":"10010","key":"PRJ-8"})"};
    }
    if (r.target == api + "/issue/PRJ-7") return testing::CannedReply{200, kIssue};
    if (r.target.starts_with(api + "/search/jql?")) return testing::CannedReply{200, search_page(1, false)};
    if (r.target == api + "/project/PRJ/statuses") return testing::CannedReply{200, kStatuses};
    return testing::CannedReply{404, "no route for " + r.target};
  });
  const quaverlin::testing::ScopedEnv gateway("QUAVERLIN_ATLASSIAN_API_URL", server.origin());
  const IssueTrackerClient cloud = new_jira_cloud_client("oauth", "PRJ", "cloud-1", "https://acme.atlassian.net/");
  auto detail = fetch_tracker_issue_detail(cloud, "PRJ-7");
  ASSERT_TRUE(detail) << detail.error().text();
  auto page = list_tracker_issues(cloud, "open", IssueSort::updated_desc, std::nullopt, false);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->issues.size(), 1U);
  auto created = create_tracker_issue(cloud, CreateIssueInput{"New", std::nullopt, {}, {}});
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(detail->url, "https://acme.atlassian.net/browse/PRJ-7");
  EXPECT_EQ(page->issues[0].url, "https://acme.atlassian.net/browse/PRJ-0");
  EXPECT_EQ(created->url, "https://acme.atlassian.net/browse/PRJ-8");
}

TEST(JiraIssues, ARedirectIsNotFollowedWithTheCredentials) {
  FakeJira jira({{"GET", "/rest/api/3/issue/PRJ-7",
                  {302, "", {{"Location", "https://127.0.0.1:1/steal"}}, std::nullopt}}});
  auto detail = get_jira_issue_detail(jira.client(), "PRJ-7");
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error().text(), "Jira API error (302 Found): ");
  EXPECT_EQ(jira.server.requests().size(), 1U);
}

TEST(JiraIssues, ClientFormsAndFieldConversions) {
  EXPECT_EQ(new_jira_client("https://acme.atlassian.net/", "", "", "").base_url, "https://acme.atlassian.net");
  EXPECT_EQ(new_jira_client("http://acme.atlassian.net", "", "", "").base_url, "https://acme.atlassian.net");
  EXPECT_EQ(new_jira_client("acme.atlassian.net//", "", "", "").base_url, "https://acme.atlassian.net");
  const auto cloud = new_jira_cloud_client("oauth", "PRJ", "cloud-1");
  EXPECT_EQ(cloud.base_url, "https://api.atlassian.com/ex/jira/cloud-1");
  EXPECT_EQ(jira_client_get(cloud, "u").headers[0].second, "Bearer oauth");

  EXPECT_EQ(json::to_string(encode_jira_field_value(json::Array{"a", 3, "b"}, FormFieldValueType::option_name)),
            R"([{"name":"a"},{"name":"b"}])");
  EXPECT_EQ(json::to_string(encode_jira_field_value(5, FormFieldValueType::option_id)), "5");
  EXPECT_EQ(json::to_string(encode_jira_field_value(json::Array{"a"}, FormFieldValueType::account_id)), R"(["a"])");
  const std::vector<std::pair<std::string, std::string>> simplified{
      {R"({"id":10001,"name":"x"})", R"("10001")"}, {R"({"id":null})", R"("null")"}, {R"({"value":"Red"})", R"("Red")"},
      {R"({"accountId":"u1","id":"9"})", R"("u1")"}, {"[]", "none"}, {R"({"name":"x"})", "none"}, {"null", "none"},
      {R"([{"value":"a"},{},3])", R"(["a",3])"}};
  for (const auto& [in, out] : simplified) {
    auto value = simplify_jira_field_value(json::parse(in).value());
    EXPECT_EQ(value ? json::to_string(*value) : "none", out) << in;
  }
  EXPECT_EQ(adf_to_plain_text(json::Value("plain")), "plain");
  EXPECT_EQ(adf_to_plain_text(json::Value(3)), "");
  EXPECT_EQ(adf_to_plain_text(json::parse(R"({"type":"doc","content":[{"type":"paragraph","content":[)"
                                          R"({"type":"text","text":"a"},{"type":"hardBreak"},{"type":"text","text":"b"}]},)"
                                          R"({"type":"paragraph","content":[]},{"type":"orderedList","content":[)"
                                          R"({"type":"listItem","content":[]}]},{"type":"mention","attrs":{}}]})")
                                .value()),
            "a\nb\n* ");
}

}  // namespace
}  // namespace quaverlin::trackers
