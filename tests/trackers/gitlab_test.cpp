// GitLab issues through its REST API (version 4), served by a local HTTPS
// server with answers shaped like gitlab.com's.

#include <gtest/gtest.h>

#include "records/record.hpp"
#include "trackers/gitlab_operations.hpp"
#include "trackers/issue_operations.hpp"
#include "trackers/request_checks.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::compact;
using testing::RecordedRequest;
using testing::routes;
using testing::TrackerServer;

// Exercises the GitLab issue client against a local server: a handler gives canned answers, the
// client is called, and the test then checks both the parsed result and the requests the server
// recorded. The answers start from this one issue, which the page, creation and edit builders
// below reuse, so a changed label, assignee or milestone here shifts expectations in several
// tests. The number is appended to a literal 1 in "id" but stands alone in "iid": issue 9 has id
// 19 and iid 9, so a client that mixed up the two would fail.
std::string gl_issue(int iid, std::string_view state = "opened") {
  return R"({"id":1)" + std::to_string(iid) + R"(,"iid":)" + std::to_string(iid) +
         R"(,"project_id":7,"title":"Fix )" + std::to_string(iid) + R"(","description":"> quoted **text**",)"
         R"("state":")" + std::string(state) + R"(","created_at":"2026-01-01T00:00:00.000Z",)"
         R"("updated_at":"2026-01-02T00:00:00.000Z","labels":["backend","Doing"],)"
         R"("milestone":{"id":1,"iid":1,"title":"M1"},"assignees":[{"id":5,"username":"ann","name":"Ann"}],)"
         R"("author":{"id":6,"username":"bob"},"weight":0,"due_date":"2026-02-01","user_notes_count":1,)"
         R"("web_url":"https://gitlab.example.com/grp/sub/app/-/issues/)" + std::to_string(iid) + R"("})";
}

// Joins issues numbered from 1 up to `count` into a JSON array; a count of 0 gives "[]". The
// listing test asks for 100 because the client requests per_page=100, and a page that is full is
// what makes it offer a next cursor.
std::string gl_page(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i > 0 ? "," : "") + gl_issue(i + 1);
  return out + "]";
}

// The slashes of "grp/sub/app" are written %2F because the API takes the whole project path as one
// segment. Handlers compare targets with this exact text, so a client that encoded differently
// would find no route.
constexpr const char* kProject = "/api/v4/projects/grp%2Fsub%2Fapp";
// Two boards are listed, but `board_or` serves lists for board 11 alone. The request counts below
// rely on the client reading the first board and leaving the second.
constexpr const char* kBoards = R"([{"id":11,"name":"Dev"},{"id":12,"name":"Other"}])";
// The second list has a null label and the last two have no position. Three labels remain, "To
// Do", "Doing" and "Done", which is why the listing test expects five states with boards on: open,
// closed and these three.
constexpr const char* kLists =
    R"([{"id":1,"label":{"id":1,"name":"To Do"},"position":0},{"id":2,"label":null,"list_type":"assignee"},)"
    R"({"id":3,"label":{"id":2,"name":"Doing"}},{"id":4,"label":{"id":3,"name":"Done"}}])";

// The new issue as GitLab answers an account that may set everything: with
// the labels, assignees and milestone of the request.
std::string gl_created(int iid, std::string_view request_body) {
  // The base issue is parsed and then overwritten field by field, so the answer keeps the shape of
  // a read issue while echoing what was sent.
  auto issue = json::parse(gl_issue(iid)).value();
  const auto sent = json::parse(request_body).value();
  json::Array labels;
  json::Array assignees;
  if (const auto* names = sent.find("labels")) {
    std::string_view rest = names->as_string();
    // The loop has no end condition of its own, because the last name has no comma after it. For
    // "ui,api" the first pass takes "ui" and drops three characters; the second finds npos, takes
    // the whole of "api" and breaks. An empty string yields one empty label here, unlike in
    // `comma_list`.
    for (auto comma = rest.find(','); true; comma = rest.find(',')) {
      labels.emplace_back(std::string(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (const auto* ids = sent.find("assignee_ids")) {
    // The id is echoed as sent, but each username becomes "u". The tests that use this answer
    // still expect success, so the comparison of asked and granted assignees must rest on ids.
    for (const auto& id : ids->as_array()) assignees.emplace_back(json::Object{{"id", id}, {"username", "u"}});
  }
  // Labels and assignees are replaced even when the request named none, so that "backend", "Doing"
  // and ann from the base issue do not appear on a new one. The milestone is replaced only when
  // one was sent.
  issue.as_object().insert_or_assign("labels", std::move(labels));
  issue.as_object().insert_or_assign("assignees", std::move(assignees));
  if (const auto* milestone = sent.find("milestone_id")) {
    issue.as_object().insert_or_assign("milestone", json::Object{{"id", *milestone}, {"title", "M"}});
  }
  return json::to_string(issue);
}

// Splits a comma-separated list and drops empty names. For ",a," the first comma is at 0 and adds
// nothing, "a" is added next, and the empty rest adds nothing before the loop breaks. An empty
// string therefore gives an empty list, meaning no labels.
std::vector<std::string> comma_list(std::string_view rest) {
  std::vector<std::string> out;
  for (auto comma = rest.find(','); true; comma = rest.find(',')) {
    if (comma != 0 && !rest.empty()) out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// The issue after an edit, as GitLab answers an account that may set
// everything: `gl_issue` with the labels (whole, added or removed),
// assignees and milestone of the request.
std::string gl_updated(int iid, std::string_view request_body) {
  auto issue = json::parse(gl_issue(iid)).value();
  const auto sent = json::parse(request_body).value();
  auto& fields = issue.as_object();
  // These must match the labels in `gl_issue`, since they stand for what the issue holds before
  // the edit. A request without any label key leaves them as they are.
  std::vector<std::string> labels{"backend", "Doing"};
  if (const auto* names = sent.find("labels")) labels = comma_list(names->as_string());
  // Additions are applied before removals, so a name sent in both lists ends up removed. A client
  // that moved an issue to "Doing" while also removing "Doing" would get an answer without that
  // label, and its edit would be seen as incomplete.
  if (const auto* added = sent.find("add_labels")) {
    for (auto& name : comma_list(added->as_string())) labels.push_back(std::move(name));
  }
  if (const auto* removed = sent.find("remove_labels")) {
    for (const auto& name : comma_list(removed->as_string())) std::erase(labels, name);
  }
  json::Array set_labels;
  for (const auto& name : labels) set_labels.emplace_back(name);
  fields.insert_or_assign("labels", std::move(set_labels));
  // An absent key and an empty list differ: without "assignee_ids" ann stays on the issue, while
  // an empty array takes everyone off it.
  if (const auto* ids = sent.find("assignee_ids")) {
    json::Array assignees;
    for (const auto& id : ids->as_array()) assignees.emplace_back(json::Object{{"id", id}, {"username", "u"}});
    fields.insert_or_assign("assignees", std::move(assignees));
  }
  if (const auto* milestone = sent.find("milestone_id")) {
    // A milestone id of 0 is the request to clear, so the answer must hold null, as an issue
    // without a milestone does. Echoing an object with id 0 would look like a milestone that is
    // still set.
    if (json::to_string(*milestone) == "0") {
      fields.insert_or_assign("milestone", nullptr);
    } else {
      fields.insert_or_assign("milestone", json::Object{{"id", *milestone}, {"title", "M"}});
    }
  }
  return json::to_string(issue);
}

// Pairs a handler with the server that runs it and makes clients for that server. Tests keep it in
// a local variable while a client is in use, because the recorded requests and the answers both
// live in `server`.
struct FakeGitLab {
  explicit FakeGitLab(TrackerServer::Handler handler) : server(std::move(handler)) {}
  TrackerServer server;
  // Both flags are off by default: `boards` turns board lists into statuses, and `oauth` sends the
  // token as a bearer token instead of in the private-token header. They are adjacent booleans, so
  // a call such as client(false, true) has to keep their order.
  [[nodiscard]] GitLabIssuesClient client(bool boards = false, bool oauth = false) const {
    return new_gitlab_issues_client(server.host(), "grp/sub", "app", "glpat", boards, oauth);
  }
};

// Answers the two board reads and hands back `otherwise` for any other target. The targets are
// compared whole, so a query string on a board request would miss. The fallback is an argument, so
// it is built on each call, even when a board answer is returned.
CannedReply board_or(const RecordedRequest& r, CannedReply otherwise) {
  const std::string project = kProject;
  if (r.target == project + "/boards") return {200, kBoards};
  if (r.target == project + "/boards/11/lists") return {200, kLists};
  return otherwise;
}

// Checks how a filter, sort, cursor and "mine" flag become one query string, and how the answer
// becomes a page with a next cursor and supported states.
TEST(GitLabIssues, ListingPerStateSortAssigneeAndBoardList) {
  struct Case {
    std::string filter;
    IssueSort sort;
    bool mine;
    std::optional<std::string> cursor;
    bool boards;
    std::string query;
    std::optional<std::string> next;
    std::size_t states;
  };
  // "open" maps to state=opened, while a "label:" filter adds a labels parameter, percent-encoded
  // and possibly empty. "labels" without a colon is neither, and falls to state=all. Cursor "2"
  // asks for page 2 and gives "3" next; cursor "x" is no number and starts at page 1.
  const std::vector<Case> cases{
      {"open", IssueSort::updated_desc, false, std::nullopt, false,
       "?state=opened&per_page=100&order_by=updated_at&sort=desc&page=1", "2", 2},
      {"closed", IssueSort::created_asc, true, std::string("2"), false,
       "?state=closed&per_page=100&order_by=created_at&sort=asc&page=2&scope=assigned_to_me", "3", 2},
      {"label:In Progress", IssueSort::updated_asc, true, std::nullopt, true,
       "?state=opened&per_page=100&order_by=updated_at&sort=asc&page=1&labels=In%20Progress&scope=assigned_to_me", "2", 5},
      {"label:", IssueSort::created_desc, false, std::nullopt, true,
       "?state=opened&per_page=100&order_by=created_at&sort=desc&page=1&labels=", "2", 5},
      {"labels", IssueSort::updated_desc, false, std::string("x"), false,
       "?state=all&per_page=100&order_by=updated_at&sort=desc&page=1", "2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    // The page parameter is ignored and 100 issues are always returned, so the next cursor is the
    // requested page plus one in every case.
    FakeGitLab gl([](const RecordedRequest& r) { return board_or(r, {200, gl_page(100)}); });
    auto page = list_tracker_issues(IssueTrackerClient{gl.client(c.boards)}, c.filter, c.sort, c.cursor, c.mine);
    ASSERT_TRUE(page) << page.error().text();
    std::string issues_target;
    // With boards on, the log also holds the two board reads, so the issues request is picked out
    // by its path instead of by its position.
    for (const auto& r : gl.server.requests()) {
      if (r.target.starts_with(std::string(kProject) + "/issues")) {
        issues_target = r.target;
        EXPECT_EQ(r.headers.at("private-token"), "glpat");
      }
    }
    EXPECT_EQ(issues_target, std::string(kProject) + "/issues" + c.query);
    EXPECT_EQ(page->next_cursor, c.next);
    EXPECT_EQ(page->issues.size(), 100U);
    ASSERT_EQ(page->supported_states.size(), c.states);
    if (c.boards) {
      // Index 2 is the first state after open and closed. Its id has the same "label:" form that
      // the filter accepts, so a state picked from this list can be passed back as a filter.
      EXPECT_EQ(records::to_json(page->supported_states[2]), R"({"id":"label:To Do","label":"To Do"})");
    }
    // Three requests are the boards, the lists of board 11 and the issues. With boards off,
    // nothing but the issues request may be made.
    EXPECT_EQ(gl.server.requests().size(), c.boards ? 3U : 1U) << "board lists only with board statuses";
  }

  // No board route is given although the client has boards on, and a single issue is far below the
  // page size. The expected page therefore has two states and a null cursor.
  FakeGitLab gl(routes({{"GET", std::string(kProject) + "/issues?state=opened&per_page=100&order_by=updated_at&sort=desc&page=1",
                         {200, "[" + gl_issue(9) + "]"}}}));
  auto page = gitlab_list_issues(gl.client(true), "open", IssueSort::updated_desc, std::nullopt, false);
  ASSERT_TRUE(page) << page.error().text();
  // The whole record is compared so that a changed field shows up. The preview loses its quote and
  // bold marks, and the comment count stays null although the answer carries user_notes_count 1.
  EXPECT_EQ(records::to_json(*page),
            R"({"issues":[{"id":"9","url":"https://gitlab.example.com/grp/sub/app/-/issues/9","title":"Fix 9",)"
            R"("state":"opened","is_closed":false,"labels":[{"name":"backend","color":null},{"name":"Doing","color":null}],)"
            R"("assignees":["ann"],"created_at":"2026-01-01T00:00:00.000Z","updated_at":"2026-01-02T00:00:00.000Z",)"
            R"("body_preview":"quoted text","comment_count":null}],"next_cursor":null,)"
            R"("supported_sorts":["updated_desc","updated_asc","created_desc","created_asc"],)"
            R"("supported_states":[{"id":"open","label":"Open"},{"id":"closed","label":"Closed"}]})")
      << "a failed board read only leaves the board states out";
}

// Covers the detail read, where the issue and its notes come from two requests, and the bearer
// form of the token.
TEST(GitLabIssues, DetailDropsSystemNotes) {
  const std::string issue = std::string(kProject) + "/issues/9";
  FakeGitLab gl(routes({{"GET", issue, {200, gl_issue(9, "closed")}},
                        {"GET", issue + "/notes?per_page=100&sort=asc",
                         {200, R"([{"id":1,"body":"added ~Doing label","author":{"id":6,"username":"bob"},)"
                               R"("created_at":"t0","system":true},)"
                               R"({"id":2,"body":"Looks good","author":{"id":5,"username":"ann"},"created_at":"t1","system":false}])"}}}));
  auto detail = fetch_tracker_issue_detail(IssueTrackerClient{gl.client(false, true)}, "9");
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_TRUE(detail->is_closed);
  EXPECT_EQ(detail->state, "closed");
  EXPECT_EQ(detail->author, "bob");
  EXPECT_EQ(records::to_json(detail->comments), R"([{"id":"2","author":"ann","body":"Looks good","created_at":"t1"}])");
  // A weight of 0 is a real value and stays in the metadata, so it must not be treated like an
  // absent one.
  EXPECT_EQ(json::to_string(json::Value(detail->metadata)), R"({"milestone":"M1","due_date":"2026-02-01","weight":0})");
  EXPECT_EQ(gl.server.requests()[0].headers.at("authorization"), "Bearer glpat");
  EXPECT_EQ(gl.server.requests()[0].headers.count("private-token"), 0U);
}

// Follows the loosely typed form values into the request body, where GitLab takes numbers for ids.
TEST(GitLabIssues, CreationBody) {
  // The return type is spelled out in each branch because a lambda with several returns must
  // deduce the same type from all of them.
  FakeGitLab gl([](const RecordedRequest& r) {
    if (r.method == "POST" && r.target == std::string(kProject) + "/issues") return CannedReply{201, gl_created(12, r.body)};
    if (r.target == "/api/v4/users?username=abc") return CannedReply{200, R"([{"id":77,"username":"abc"}])"};
    return CannedReply{404, "{}"};
  });
  // "12" and "-3" are numbers already and are sent as such, while "abc" is looked up and becomes
  // 77. The milestone "7" turns into a number, the weight 2.5 is left out of the body, and an
  // empty description is still sent.
  CreateIssueInput input{"New", std::string(""),
                         {{"labels", json::Array{"ui", "api"}}, {"assignees", json::Array{"12", "abc", "-3"}},
                          {"milestone", "7"}, {"due_date", "2026-03-01"}, {"weight", 2.5}, {"issue_type", "incident"}},
                         {}};
  auto created = create_tracker_issue(IssueTrackerClient{gl.client()}, input);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, (CreatedIssue{"12", "https://gitlab.example.com/grp/sub/app/-/issues/12"}));
  // The last request is the POST because the user lookup has to come first: its id is part of the
  // body.
  EXPECT_EQ(compact(gl.server.requests().back().body),
            R"({"title":"New","description":"","labels":"ui,api","assignee_ids":[12,77,-3],"milestone_id":7,)"
            R"("due_date":"2026-03-01","issue_type":"incident"})");
}

// GitLab leaves out, without an error, the labels, assignees and milestone
// that the account may not set: the issue exists, and the failure names it
// so that it is not created twice.
TEST(GitLabIssues, ACreationThatGitLabLeftPartsOutOfIsReportedInPart) {
  // `labels`, `assignees` and `milestone` are JSON fragments pasted into the answer, so each must
  // be valid JSON by itself. They are what GitLab kept, not what was asked.
  struct Case {
    std::string name;
    std::string labels;
    std::string assignees;
    std::string milestone;
    std::string error;  // "" when the creation is whole
  };
  const std::string made = "Issue 12 was created, but its ";
  const std::string reason =
      " could not be set: GitLab dropped what was asked for (the account may lack the permission to set it)";
  // The request asks for labels "ui" and "api", assignees 12 and 77, and milestone 7. Keeping 12
  // alone reports just the assignees. The last case is whole, because label case, the order of
  // assignees and an extra label such as "old" do not count as something dropped.
  const std::vector<Case> cases{
      {"all dropped", "[]", "[]", "null", made + "labels, assignees and milestone" + reason},
      // GitLab's free plan keeps the first assignee only.
      {"one assignee kept", R"(["ui","api"])", R"([{"id":12,"username":"al"}])", R"({"id":7,"title":"M7"})",
       made + "assignees" + reason},
      {"all set, names in another case", R"(["API","ui","old"])", R"([{"id":77,"username":"abc"},{"id":12,"username":"al"}])",
       R"({"id":7,"title":"M7"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = R"({"iid":12,"web_url":"https://gitlab.example.com/grp/sub/app/-/issues/12","title":"New",)"
                               R"("state":"opened","created_at":"c","updated_at":"u","labels":)" + c.labels +
                               R"(,"assignees":)" + c.assignees + R"(,"milestone":)" + c.milestone + "}";
    FakeGitLab gl(routes({{"POST", std::string(kProject) + "/issues", {201, answer}},
                          {"GET", "/api/v4/users?username=abc", {200, R"([{"id":77,"username":"abc"}])"}}}));
    // The label " api" with its space and the empty label are deliberate input: neither may be
    // reported as missing when the answer holds "API" and "ui".
    auto created = create_gitlab_issue(
        gl.client(), {"New", std::nullopt,
                      {{"labels", json::Array{"ui", " api", ""}}, {"assignees", json::Array{"12", "abc"}}, {"milestone", 7}},
                      {}});
    if (c.error.empty()) {
      ASSERT_TRUE(created) << created.error().text();
      EXPECT_EQ(*created, (CreatedIssue{"12", "https://gitlab.example.com/grp/sub/app/-/issues/12"}));
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code(), error::ErrorCode::forge);
    EXPECT_EQ(created.error().text(), c.error);
    // Exactly one POST is allowed even though the call failed, since a retry would create a second
    // issue.
    std::size_t posts = 0;
    for (const auto& r : gl.server.requests()) posts += r.method == "POST" ? 1 : 0;
    EXPECT_EQ(posts, 1U);
  }
}

// Compares the PUT body for each kind of edit, with the fake answering as if the whole edit was
// granted, so that the later check for dropped parts does not get in the way.
TEST(GitLabIssues, UpdateUsesStateEventAndBoardLabels) {
  struct Case {
    std::string name;
    bool boards;
    UpdateIssueInput input;
    std::string body;
  };
  // The body depends on whether board lists are known. With boards on, status "Doing" alone is
  // sent as labels to add and remove; together with labels it is merged into one full list, so "To
  // Do" gives way to "Doing". With boards off, the status has no effect, and labels are sent as
  // given.
  const std::vector<Case> cases{
      {"close", false, {std::nullopt, std::nullopt, std::string("close"), {}, {}}, R"({"state_event":"close"})"},
      {"reopen", false, {std::nullopt, std::nullopt, std::string("done"), {}, {}}, R"({"state_event":"reopen"})"},
      {"nothing", false, {}, "{}"},
      // GitLab removes after it adds: the target list's label is not removed.
      {"status to list", true, {std::nullopt, std::nullopt, std::nullopt, {{"status", "Doing"}}, {}},
       R"({"remove_labels":"To Do,Done","add_labels":"Doing"})"},
      {"status with labels", true,
       {std::nullopt, std::nullopt, std::nullopt, {{"status", "Doing"}, {"labels", json::Array{"ui", "To Do", ""}}}, {}},
       R"({"labels":"ui,Doing"})"},
      // A board status from the status catalogue, as the automatic statuses store it.
      {"board status as the state", true, {std::nullopt, std::nullopt, std::string("label:Doing"), {}, {}},
       R"({"state_event":"reopen","remove_labels":"To Do,Done","add_labels":"Doing"})"},
      {"status without boards", false,
       {std::string("T"), std::nullopt, std::nullopt, {{"status", "Doing"}, {"assignees", json::Array{"alice"}}, {"weight", "3"}}, {}},
       R"({"title":"T","weight":3,"assignee_ids":[41]})"},
      {"no assignees", false, {std::nullopt, std::nullopt, std::nullopt, {{"assignees", json::Array{}}}, {}},
       R"({"assignee_ids":[]})"},
      // A null clears, the way GitLab takes it for each.
      {"cleared", false,
       {std::nullopt, std::nullopt, std::nullopt, {{"milestone", nullptr}, {"due_date", nullptr}, {"weight", nullptr}}, {}},
       R"({"milestone_id":0,"due_date":"","weight":null})"},
      // The edit form holds the list labels apart as the status: an edit of
      // the labels alone keeps the issue's list label (it has "Doing").
      {"labels alone keep the list", true,
       {std::nullopt, std::nullopt, std::nullopt, {{"labels", json::Array{"ui", "bug"}}}, {}},
       R"({"labels":"ui,bug,Doing"})"},
      {"labels naming a list", true,
       {std::nullopt, std::nullopt, std::nullopt, {{"labels", json::Array{"ui", "Done"}}}, {}},
       R"({"labels":"ui,Done"})"},
      {"labels without boards", false,
       {std::nullopt, std::nullopt, std::nullopt, {{"labels", json::Array{"ui", "bug"}}}, {}},
       R"({"labels":"ui,bug"})"},
  };
  const std::string issue = std::string(kProject) + "/issues/9";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGitLab gl([&](const RecordedRequest& r) {
      // The PUT and the later read share one target, so the method has to be tested first. In the
      // other order the edit would be answered with the unchanged issue and reported as
      // incomplete.
      if (r.target == issue && r.method == "PUT") return CannedReply{200, gl_updated(9, r.body)};
      if (r.target == issue) return CannedReply{200, gl_issue(9)};
      if (r.target == issue + "/notes?per_page=100&sort=asc") return CannedReply{200, "[]"};
      if (r.target == "/api/v4/users?username=alice") return CannedReply{200, R"([{"id":41,"username":"alice"}])"};
      return board_or(r, {404, "{}"});
    });
    auto updated = update_tracker_issue(IssueTrackerClient{gl.client(c.boards)}, "9", c.input);
    ASSERT_TRUE(updated) << updated.error().text();
    // Stays empty when no PUT was made, which differs from "{}". The "nothing" case thus proves
    // that an edit without changes is still sent, with an empty object.
    std::string put_body;
    for (const auto& r : gl.server.requests()) {
      if (r.method == "PUT") put_body = compact(r.body);
    }
    EXPECT_EQ(put_body, c.body);
  }
  // Without the board lists it is not known which labels hold the status:
  // nothing is sent, rather than labels without the issue's list, or a move
  // that leaves the issue on its old list too.
  struct Unread {
    std::string name;
    std::string failing;  // the target answered with `status`
    int status;
    UpdateIssueInput input;
    std::string error;
  };
  const std::string unreadable = "GitLab board lists could not be read, so nothing was changed: GitLab ";
  // The first two cases fail the read of the boards and the third the read of the lists, so either
  // step must stop the edit. The error carries the reason of the failed read after the common
  // opening.
  const std::vector<Unread> unread_cases{
      {"labels alone", "/boards", 500, {std::nullopt, std::nullopt, std::nullopt, {{"labels", json::Array{"ui"}}}, {}},
       unreadable + "Issues API error (500 Internal Server Error): down"},
      {"a status from the form", "/boards", 502, {std::nullopt, std::nullopt, std::nullopt, {{"status", "Done"}}, {}},
       unreadable + "Issues API error (502 Bad Gateway): down"},
      {"a board status as the state", "/boards/11/lists", 429,
       {std::string("T"), std::nullopt, std::string("label:Done"), {}, {}},
       unreadable + "Issues API error (429 Too Many Requests): down"},
  };
  for (const auto& c : unread_cases) {
    SCOPED_TRACE(c.name);
    FakeGitLab unread([&](const RecordedRequest& r) {
      if (r.target == issue && r.method == "PUT") return CannedReply{200, gl_updated(9, r.body)};
      if (r.target == issue) return CannedReply{200, gl_issue(9)};
      // This has to come before `board_or`, which would otherwise answer the failing target with a
      // good board.
      if (r.target == std::string(kProject) + c.failing) return CannedReply{c.status, "down"};
      return board_or(r, {404, "{}"});
    });
    auto kept = gitlab_update_issue(unread.client(true), "9", c.input);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().text(), c.error);
    for (const auto& r : unread.server.requests()) EXPECT_EQ(r.method, "GET") << r.target;
  }

  // The same board status once board statuses are off names no status: it
  // is refused before anything is asked or sent, not answered as done.
  FakeGitLab off([&](const RecordedRequest& r) {
    if (r.target == issue + "/notes?per_page=100&sort=asc") return CannedReply{200, "[]"};
    return board_or(r, {200, gl_issue(9)});
  });
  auto unset = update_tracker_issue(IssueTrackerClient{off.client(false)}, "9",
                                    {std::nullopt, std::nullopt, std::string("label:Doing"), {}, {}});
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(unset.error().text(), R"(Board statuses are off for this project: "label:Doing" cannot be set)");
  EXPECT_TRUE(off.server.requests().empty());

  // A rejected edit has its own wording, "GitLab update issue failed", apart from the "Issues API
  // error" of the reads above.
  FakeGitLab refused([](const RecordedRequest&) { return CannedReply{403, "forbidden"}; });
  auto failed = gitlab_update_issue(refused.client(), "9", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "GitLab update issue failed (403 Forbidden): forbidden");
}

// GitLab leaves out of an edit, without an error, the labels (board lists
// included), assignees and milestone that the account may not set, and
// answers 200 with the issue as it was.
TEST(GitLabIssues, AnEditThatGitLabLeftPartsOutOfIsNotReportedAsMade) {
  struct Case {
    std::string name;
    bool boards;
    FieldValues fields;
    std::string error;  // "" when the edit was made whole
  };
  const std::string made = "Issue 9 was updated, but its ";
  const std::string reason =
      " could not be set: GitLab dropped what was asked for (the account may lack the permission to set it)"
      "; reload the issue before editing it again";
  // The issue stays as it was: labels "backend" and "Doing", assignee 5, milestone 1.
  const std::vector<Case> cases{
      {"labels", false, {{"labels", json::Array{"bug"}}}, made + "labels" + reason},
      {"a label removed", false, {{"labels", json::Array{"backend"}}}, made + "labels" + reason},
      {"a move to another board list", true, {{"status", "Done"}}, made + "labels" + reason},
      {"assignees and milestone", false, {{"assignees", json::Array{"7"}}, {"milestone", 2}},
       made + "assignees and milestone" + reason},
      {"the milestone cleared", false, {{"milestone", nullptr}}, made + "milestone" + reason},
      {"the same values, in another case", false,
       {{"labels", json::Array{"Backend", "doing"}}, {"assignees", json::Array{"5"}}, {"milestone", 1}}, ""},
      {"the board list it is on", true, {{"status", "Doing"}}, ""},
  };
  const std::string issue = std::string(kProject) + "/issues/9";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGitLab gl([&](const RecordedRequest& r) {
      // The method is not looked at, so a PUT gets the same unchanged issue as a GET. That is how
      // the dropped parts are played.
      if (r.target == issue) return CannedReply{200, gl_issue(9)};
      if (r.target == issue + "/notes?per_page=100&sort=asc") return CannedReply{200, "[]"};
      return board_or(r, {404, "{}"});
    });
    auto updated = gitlab_update_issue(gl.client(c.boards), "9", {std::nullopt, std::nullopt, std::nullopt, c.fields, {}});
    if (c.error.empty()) {
      EXPECT_TRUE(updated) << updated.error().text();
      continue;
    }
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().code(), error::ErrorCode::forge);
    EXPECT_EQ(updated.error().text(), c.error);
    // A write as the last request shows that the failure was found in the answer to the PUT
    // itself, before the detail and notes were fetched.
    EXPECT_NE(gl.server.requests().back().method, "GET") << "the issue is not read again as if changed";
  }
  // A description's quick actions set labels of their own ("/label ~Doing"
  // keeps "Doing" on): then only what was asked is looked for.
  FakeGitLab gl([&](const RecordedRequest& r) {
    if (r.target == issue) return CannedReply{200, gl_issue(9)};
    if (r.target == issue + "/notes?per_page=100&sort=asc") return CannedReply{200, "[]"};
    return board_or(r, {404, "{}"});
  });
  // The same label request fails above as "a label removed". Here the "/label" line in the
  // description may have put "Doing" back, so having "backend" in the answer is enough.
  auto updated = gitlab_update_issue(gl.client(false), "9",
                                     {std::nullopt, std::string("Steps\n/label ~Doing\n"), std::nullopt,
                                      {{"labels", json::Array{"backend"}}}, {}});
  EXPECT_TRUE(updated) << updated.error().text();
}

// GitLab replaces the whole list of assignees with the one sent: a username
// that maps to no user fails the change before anything is written, rather
// than being left out of the list.
TEST(GitLabIssues, AnAssigneeThatMapsToNoUserFailsTheChange) {
  // The third user answer has no id, so it counts as no user even though its name matches. Its
  // route also pins the encoding of the space and the "&" in the query.
  FakeGitLab gl(routes({{"GET", "/api/v4/users?username=ann", {200, R"([{"id":5,"username":"ann"}])"}},
                        {"GET", "/api/v4/users?username=ghost", {200, "[]"}},
                        {"GET", "/api/v4/users?username=a%20b%26c", {200, R"([{"username":"a b&c"}])"}},
                        {"GET", "/api/v4/users?username=down", {500, "down"}}}));
  struct Case {
    std::vector<std::string> assignees;
    std::string error;
  };
  // The first two lists each pair a usable assignee with an unusable one, so one bad name must
  // fail the whole list. The "7" needs no lookup, and a failed lookup is reported as an API error,
  // not as an unknown user.
  for (const auto& c : std::vector<Case>{
           {{"ann", "ghost"}, R"(No GitLab user named "ghost" to assign)"},
           {{"7", "a b&c"}, R"(No GitLab user named "a b&c" to assign)"},
           {{"down"}, "GitLab Issues API error (500 Internal Server Error): down"},
       }) {
    SCOPED_TRACE(c.error);
    json::Array names;
    for (const auto& name : c.assignees) names.emplace_back(name);
    auto updated = gitlab_update_issue(gl.client(), "9", {std::string("T"), std::nullopt, std::nullopt, {{"assignees", names}}, {}});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text(), c.error);
    auto created = create_gitlab_issue(gl.client(), {"New", std::nullopt, {{"assignees", names}}, {}});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), c.error);
  }
  // One server sees the edits and creations of all the cases, so this single pass over its log
  // covers them together.
  for (const auto& r : gl.server.requests()) EXPECT_EQ(r.method, "GET") << "nothing is written: " << r.target;
}

// A project name read from origin is one path segment: a "#" or a "?" in it
// would otherwise end the path, and the issue's update would edit the
// project itself.
TEST(GitLabIssues, TheProjectPathIsOneSegment) {
  // Only the PUT is answered with an issue. The result of the edit is ignored, because the test is
  // about the address that was asked for.
  TrackerServer server([](const RecordedRequest& r) {
    return r.method == "PUT" ? CannedReply{200, gl_issue(9)} : CannedReply{404, "{}"};
  });
  auto client = new_gitlab_issues_client(server.host(), "grp", "app#x?y", "glpat", false, false);
  (void)gitlab_update_issue(client, "9", {std::string("T"), std::nullopt, std::nullopt, {}, {}});
  // The log must be known to hold a request before front() is called on it.
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().front().target, "/api/v4/projects/grp%2Fapp%23x%3Fy/issues/9");
}

TEST(GitLabIssues, CommentsAreNotes) {
  // The issue id "9?x" must reach the path as 9%3Fx; left bare, the "?" would start a query and
  // the notes part would be lost from the path.
  FakeGitLab gl(routes({{"POST", std::string(kProject) + "/issues/9%3Fx/notes",
                         {201, R"({"id":31,"body":"ok","author":{"id":5,"username":"ann"},"created_at":"t","system":false})"}}}));
  auto comment = add_comment(IssueTrackerClient{gl.client()}, "9?x", "ok");
  ASSERT_TRUE(comment) << comment.error().text();
  EXPECT_EQ(*comment, (IssueComment{"31", "ann", "ok", "t"}));
  EXPECT_EQ(compact(gl.server.requests()[0].body), R"({"body":"ok"})");
  // An empty id would leave a gap in the path, so it must give an error of its own. The route
  // table has no answer for such a request.
  auto empty = add_comment(IssueTrackerClient{gl.client()}, "", "ok");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Issue id is empty");
}

}  // namespace
}  // namespace quaverlin::trackers
