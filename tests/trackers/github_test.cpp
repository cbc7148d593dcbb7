// GitHub Issues through its REST API, served by a local HTTPS server with
// answers shaped like api.github.com's.

#include <gtest/gtest.h>

#include "records/record.hpp"
#include "trackers/github_forms.hpp"
#include "trackers/github_operations.hpp"
#include "trackers/issue_operations.hpp"
#include "trackers/request_checks.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::compact;
using testing::RecordedRequest;
using testing::Route;
using testing::routes;
using testing::TrackerServer;

// Runs the GitHub client against a local server and checks both the requests it sends and the
// records or errors it makes of the answers. The builders here supply those answers: one fixed
// issue, a page of such issues, and the issue with the labels, assignees and milestone of a
// request put in. `FakeGitHub` pairs a server with a client for acme/app, and the server's
// recorded requests show what was sent and in which order. The edit tests rely on the fixed
// issue's label bug, assignee ann and milestone 3, so changing those values changes which edits
// count as dropped.
std::string gh_issue(int number, bool pull = false, std::string_view state = "open") {
  return R"({"url":"https://api.github.com/repos/acme/app/issues/)" + std::to_string(number) +
         R"(","id":9)" + std::to_string(number) + R"(,"node_id":"I_x","number":)" + std::to_string(number) +
         R"(,"html_url":"https://github.com/acme/app/issues/)" + std::to_string(number) + R"(","title":"Bug )" +
         std::to_string(number) + R"(","state":")" + std::string(state) +
         R"(","labels":[{"id":1,"name":"bug","color":"d73a4a","default":true}],)"
         R"("assignees":[{"login":"ann","id":3}],"user":{"login":"bob","id":4},"comments":2,)"
         R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00Z",)"
         R"("milestone":{"number":3,"title":"v1","state":"open"},"reactions":{"+1":0},)" +
         (pull ? std::string(R"("pull_request":{"url":"x","merged_at":null},)") : std::string()) +
         R"("body":"## Steps\n\n- run *it*"})";
}

// Numbers the issues from 1 and marks the first `pulls` of them as pull requests, so `gh_page(100,
// 40)` holds 60 real issues.
std::string gh_page(int count, int pulls) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += gh_issue(i + 1, i < pulls);
  }
  return out + "]";
}

// The new issue as GitHub answers an account that may set everything: with
// the labels, assignees and milestone of the request.
std::string gh_created(int number, std::string_view request_body) {
  auto issue = json::parse(gh_issue(number)).value();
  const auto sent = json::parse(request_body).value();
  json::Array labels;
  json::Array assignees;
  if (const auto* names = sent.find("labels")) {
    for (const auto& name : names->as_array()) labels.emplace_back(json::Object{{"name", name}});
  }
  if (const auto* logins = sent.find("assignees")) {
    for (const auto& login : logins->as_array()) assignees.emplace_back(json::Object{{"login", login}});
  }
  // Both lists are replaced even when the request did not send them, so an omitted list comes back
  // empty. An omitted milestone, in contrast, keeps the number 3 of `gh_issue`.
  issue.as_object().insert_or_assign("labels", std::move(labels));
  issue.as_object().insert_or_assign("assignees", std::move(assignees));
  if (const auto* milestone = sent.find("milestone")) {
    issue.as_object().insert_or_assign("milestone", json::Object{{"number", *milestone}, {"title", "v"}});
  }
  return json::to_string(issue);
}

// The issue after an edit, as GitHub answers an account that may set
// everything: the labels, assignees and milestone sent replace those of
// `gh_issue`, and the rest stays.
std::string gh_updated(int number, std::string_view request_body) {
  auto issue = json::parse(gh_issue(number)).value();
  const auto sent = json::parse(request_body).value();
  // A reference into `issue`, so the members replaced below are in the text written at the end. A
  // request body of {} returns the issue unchanged.
  auto& fields = issue.as_object();
  if (const auto* names = sent.find("labels")) {
    json::Array labels;
    for (const auto& name : names->as_array()) labels.emplace_back(json::Object{{"name", name}});
    fields.insert_or_assign("labels", std::move(labels));
  }
  if (const auto* logins = sent.find("assignees")) {
    json::Array assignees;
    for (const auto& login : logins->as_array()) assignees.emplace_back(json::Object{{"login", login}});
    fields.insert_or_assign("assignees", std::move(assignees));
  }
  if (const auto* milestone = sent.find("milestone")) {
    // Clearing has to come back as a plain null; the other branch would make a milestone object
    // whose number is null.
    if (milestone->is_null()) {
      fields.insert_or_assign("milestone", nullptr);
    } else {
      fields.insert_or_assign("milestone", json::Object{{"number", *milestone}, {"title", "v"}});
    }
  }
  return json::to_string(issue);
}

// The client is built from the server's own host, which puts its requests under /api/v3. The
// client does not keep the server running, so the `FakeGitHub` must outlive the calls made through
// it.
struct FakeGitHub {
  explicit FakeGitHub(TrackerServer::Handler handler) : server(std::move(handler)) {}
  TrackerServer server;
  [[nodiscard]] GitHubIssuesClient client() const { return new_github_issues_client(server.host(), "acme", "app", "ghp_t"); }
  [[nodiscard]] std::string base() const { return "/api/v3/repos/acme/app"; }
};

TEST(GitHubIssues, ListingPerStateSortAndAssignee) {
  // `answered` and `pulls` shape the page the server returns; `target`, `next` and `issues` are
  // what must come of it. Whether a next page exists depends on the entries received, before pull
  // requests are dropped: 100 entries with 40 pulls leave 60 issues and still give the cursor "2",
  // while 99 entries give none.
  struct Case {
    std::string filter;
    IssueSort sort;
    bool mine;
    std::optional<std::string> cursor;
    int answered;
    int pulls;
    std::string target;
    std::optional<std::string> next;
    std::size_t issues;
  };
  const std::string issues = "/api/v3/repos/acme/app/issues";
  // The cursor is a page number as text. "+3" is read as 3, "0" is kept and leads on to "1", and
  // "99999999999" is not accepted as a page, so the listing starts at page 1. A filter other than
  // open or closed, be it empty or "Doing", asks for state=all.
  const std::vector<Case> cases{
      {"open", IssueSort::updated_desc, false, std::nullopt, 100, 40,
       issues + "?state=open&per_page=100&sort=updated&direction=desc&page=1", "2", 60},
      {"closed", IssueSort::updated_asc, false, std::string("3"), 99, 0,
       issues + "?state=closed&per_page=100&sort=updated&direction=asc&page=3", std::nullopt, 99},
      {"all", IssueSort::created_desc, true, std::string("+3"), 100, 0,
       issues + "?state=all&per_page=100&sort=created&direction=desc&page=3&assignee=octo", "4", 100},
      {"", IssueSort::created_asc, false, std::string("0"), 100, 0,
       issues + "?state=all&per_page=100&sort=created&direction=asc&page=0", "1", 100},
      {"Doing", IssueSort::updated_desc, false, std::string("99999999999"), 1, 0,
       issues + "?state=all&per_page=100&sort=updated&direction=desc&page=1", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Any target but the user lookup gets the page, so a wrongly built query shows up below as a
    // difference in the target rather than as a failed listing.
    FakeGitHub gh([&](const RecordedRequest& r) {
      if (r.target == "/api/v3/user") return CannedReply{200, R"({"login":"octo","id":1})"};
      return CannedReply{200, gh_page(c.answered, c.pulls)};
    });
    auto page = list_tracker_issues(IssueTrackerClient{gh.client()}, c.filter, c.sort, c.cursor, c.mine);
    ASSERT_TRUE(page) << page.error().text();
    const auto seen = gh.server.requests();
    // Listing one's own issues takes two requests: the login comes from /user first, since it goes
    // into the assignee parameter of the second.
    ASSERT_EQ(seen.size(), c.mine ? 2U : 1U);
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().headers.at("authorization"), "Bearer ghp_t");
    EXPECT_EQ(seen.back().headers.at("accept"), "application/vnd.github+json");
    EXPECT_EQ(seen.back().headers.at("user-agent"), "Quaverlin");
    EXPECT_EQ(page->next_cursor, c.next);
    EXPECT_EQ(page->issues.size(), c.issues);
    EXPECT_EQ(records::to_json(page->supported_states), R"([{"id":"open","label":"Open"},{"id":"closed","label":"Closed"}])");
  }
  FakeGitHub gh(routes({{"GET", "/api/v3/repos/acme/app/issues?state=open&per_page=100&sort=updated&direction=desc&page=1",
                         {200, "[" + gh_issue(5) + "]"}}}));
  auto page = github_list_issues(gh.client(), "open", IssueSort::updated_desc, std::nullopt, false);
  ASSERT_TRUE(page) << page.error().text();
  // The preview is plain text on one line: "## Steps", the blank line and "- run *it*" become
  // "Steps run it".
  EXPECT_EQ(records::to_json(page->issues),
            R"([{"id":"5","url":"https://github.com/acme/app/issues/5","title":"Bug 5","state":"open","is_closed":false,)"
            R"("labels":[{"name":"bug","color":"d73a4a"}],"assignees":["ann"],"created_at":"2026-01-01T00:00:00Z",)"
            R"("updated_at":"2026-01-02T00:00:00Z","body_preview":"Steps run it","comment_count":2}])");

  FakeGitHub refused([](const RecordedRequest&) { return CannedReply{401, R"({"message":"Bad credentials"})"}; });
  // The last argument asks for the account's own issues, so the request refused here is the user
  // lookup.
  auto failed = github_list_issues(refused.client(), "open", IssueSort::updated_desc, std::nullopt, true);
  ASSERT_FALSE(failed);
  // The text joins the status, its reason phrase and the "message" member of the answer.
  EXPECT_EQ(failed.error().text(), "GitHub Issues API error (401 Unauthorized): Bad credentials");
  EXPECT_EQ(refused.server.requests().size(), 1U) << "no issues request after the user request failed";
}

TEST(GitHubIssues, DetailReadsTheIssueAndItsComments) {
  // The second comment has a null user and no body at all. Both must become empty strings instead
  // of failing the whole detail.
  FakeGitHub gh(routes({{"GET", "/api/v3/repos/acme/app/issues/5", {200, gh_issue(5, false, "closed")}},
                        {"GET", "/api/v3/repos/acme/app/issues/5/comments?per_page=100",
                         {200, R"([{"id":77,"user":{"login":"cy"},"body":"Same here","created_at":"t1"},)"
                               R"({"id":78,"user":null,"created_at":"t2"}])"}}}));
  auto detail = fetch_tracker_issue_detail(IssueTrackerClient{gh.client()}, "5");
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_TRUE(detail->is_closed);
  EXPECT_EQ(detail->author, "bob");
  EXPECT_EQ(detail->description, "## Steps\n\n- run *it*");
  EXPECT_EQ(records::to_json(detail->comments),
            R"([{"id":"77","author":"cy","body":"Same here","created_at":"t1"},{"id":"78","author":"","body":"","created_at":"t2"}])");
  EXPECT_EQ(json::to_string(json::Value(detail->metadata)), R"({"milestone":"v1"})");

  // With no routes the issue itself gives 404, and its comments are then not asked for, which is
  // why one request is counted.
  FakeGitHub missing(routes({}));
  auto failed = get_github_issue_detail(missing.client(), "5");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "GitHub Issues API error (404 Not Found): no route for GET /api/v3/repos/acme/app/issues/5");
  EXPECT_EQ(missing.server.requests().size(), 1U);
}

// GitHub answers the old path of a renamed or moved repository with a
// redirect to its lasting path on the same origin (301 for a read, 307 for
// a change): reads and changes follow it with the token, and a redirect to
// another origin is not followed.
TEST(GitHubIssues, ARenamedRepositoryIsFollowedOnItsOwnOriginOnly) {
  // Builds a handler that redirects the old path to `to` plus the remainder:
  // /api/v3/repos/acme/app/issues/5 goes to /api/v3/repositories/9/issues/5. The handler holds its
  // own copy of `to`, because it is used after this call has returned.
  auto moving = [](std::string to) {
    return [to](const RecordedRequest& r) {
      const std::string old_base = "/api/v3/repos/acme/app";
      if (r.target.starts_with(old_base + "/")) {
        // A 307 requires the method and body to be sent again unchanged. The lasting path answers
        // 404 to any other method, so a PATCH or POST that was turned into something else would
        // not pass unnoticed.
        return CannedReply{r.method == "GET" ? 301 : 307, R"({"message":"Moved Permanently"})",
                           {{"Location", to + r.target.substr(old_base.size())}}};
      }
      const std::string lasting = "/api/v3/repositories/9/issues/5";
      if (r.method == "GET" && r.target == lasting) return CannedReply{200, gh_issue(5)};
      if (r.method == "GET" && r.target == lasting + "/comments?per_page=100") return CannedReply{200, "[]"};
      if (r.method == "PATCH" && r.target == lasting) return CannedReply{200, gh_issue(5)};
      if (r.method == "POST" && r.target == lasting + "/comments") {
        return CannedReply{201, R"({"id":12,"body":"hi","created_at":"t","user":{"login":"me"}})"};
      }
      return CannedReply{404, R"({"message":"Not Found"})"};
    };
  };
  FakeGitHub gh(moving("/api/v3/repositories/9"));
  auto detail = get_github_issue_detail(gh.client(), "5");
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(detail->id, "5");
  auto updated = update_tracker_issue(IssueTrackerClient{gh.client()}, "5", {std::string("T"), std::nullopt, std::nullopt, {}, {}});
  ASSERT_TRUE(updated) << updated.error().text();
  auto comment = add_comment(IssueTrackerClient{gh.client()}, "5", "hi");
  ASSERT_TRUE(comment) << comment.error().text();
  // Guards the check inside the loop, which would otherwise pass without looking at anything if no
  // PATCH reached the lasting path.
  bool patched = false;
  for (const auto& r : gh.server.requests()) {
    if (!r.target.starts_with("/api/v3/repositories/9/")) continue;
    EXPECT_EQ(r.headers.at("authorization"), "Bearer ghp_t") << r.target;
    if (r.method == "PATCH") {
      patched = true;
      EXPECT_EQ(compact(r.body), R"({"title":"T"})");
    }
  }
  EXPECT_TRUE(patched) << "the change went to the lasting path with its method and body";

  // A second server has a port of its own and is therefore another origin. It would answer with a
  // good issue, so following the redirect would make the call succeed; the error expected is the
  // 301 itself.
  TrackerServer other([](const RecordedRequest&) { return CannedReply{200, gh_issue(5)}; });
  FakeGitHub away(moving(other.origin() + "/api/v3/repositories/9"));
  auto refused = get_github_issue_detail(away.client(), "5");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "GitHub Issues API error (301 Moved Permanently): Moved Permanently");
  EXPECT_TRUE(other.requests().empty()) << "nothing, and no token, goes to another origin";
}

// Covers the shapes the form code has to tell apart: a markdown element that takes no answer, a
// field with an id, a dropdown without one, and options given both as plain text and as a mapping
// with a label.
constexpr const char* kBugForm = R"(name: Bug report
description: File a bug
labels: [bug, triage]
body:
  - type: markdown
    attributes:
      value: Thanks!
  - type: textarea
    id: what
    attributes:
      label: What happened?
    validations:
      required: true
  - type: dropdown
    attributes:
      label: OS / Version
      multiple: true
      options:
        - Linux
        - label: Mac
)";

TEST(GitHubIssues, CreationFromAnIssueForm) {
  // The address is known only once the server exists, yet the listing must contain it. The handler
  // therefore captures this string by reference, and it has to be filled in before the first
  // request.
  std::string origin;
  FakeGitHub gh([&](const RecordedRequest& r) {
    if (r.target == "/api/v3/repos/acme/app/contents/.github/ISSUE_TEMPLATE") {
      // Only bug.yaml ends up as a template. The others are a config file, a markdown file, a form
      // with an empty body and an entry without a download address. None of them takes up a
      // position, so "Bug report" is number 0 although it is listed last.
      return CannedReply{200, R"([{"name":"config.yml","download_url":")" + origin + R"(/raw/config.yml"},)"
                              R"({"name":"old.md","download_url":")" + origin + R"(/raw/old.md"},)"
                              R"({"name":"empty.yml","download_url":")" + origin + R"(/raw/empty.yml"},)"
                              R"({"name":"dir.yml","download_url":null},)"
                              R"({"name":"bug.yaml","download_url":")" + origin + R"(/raw/bug.yaml"}])"};
    }
    if (r.target == "/raw/empty.yml") return CannedReply{200, "name: Empty\nbody: []\n"};
    if (r.target == "/raw/bug.yaml") return CannedReply{200, kBugForm};
    if (r.method == "POST") return CannedReply{201, gh_created(42, r.body)};
    return CannedReply{404, "{}"};
  });
  origin = gh.server.origin();
  struct Case {
    std::string name;
    CreateIssueInput input;
    std::string body;
  };
  // By position, the chosen labels ui and bug are joined with the template's bug and triage to ui,
  // bug, triage, without a duplicate, and the milestone "3" is sent as a number. Answers follow
  // the description as headed sections, several choices joined by commas. Without answers no body
  // is sent, even though the form marks a field as required. Position 1 does not exist, so the
  // issue is created without a template. An empty description and null labels are left out.
  const std::vector<Case> cases{
      {"by position", {"Crash", std::string("It crashed"),
                       {{"issue_type", "0"}, {"labels", json::Array{"ui", "bug"}},
                        {"tmpl0_what", "It broke"}, {"tmpl0_os___version", json::Array{"Linux", "Mac"}},
                        {"assignees", json::Array{"ann"}}, {"milestone", "3"}}, {}},
       R"({"title":"Crash","body":"It crashed\n\n### What happened?\n\nIt broke\n\n### OS / Version\n\nLinux, Mac",)"
       R"("labels":["ui","bug","triage"],"assignees":["ann"],"milestone":3})"},
      {"by name, no answers", {"Crash", std::nullopt, {{"issue_type", "Bug report"}}, {}},
       R"({"title":"Crash","labels":["bug","triage"]})"},
      {"no such template", {"Crash", std::string("d"), {{"issue_type", "1"}}, {}}, R"({"title":"Crash","body":"d"})"},
      {"no form", {"Crash", std::string(""), {{"labels", nullptr}}, {}}, R"({"title":"Crash"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = create_tracker_issue(IssueTrackerClient{gh.client()}, c.input);
    ASSERT_TRUE(created) << created.error().text();
    EXPECT_EQ(*created, (CreatedIssue{"42", "https://github.com/acme/app/issues/42"}));
    // One server serves all the cases and its record keeps growing, so the request of the current
    // case is the last one.
    const auto seen = gh.server.requests();
    EXPECT_EQ(seen.back().target, "/api/v3/repos/acme/app/issues");
    EXPECT_EQ(seen.back().headers.at("content-type"), "application/json");
    EXPECT_EQ(compact(seen.back().body), c.body);
    for (const auto& r : seen) EXPECT_NE(r.target, "/raw/config.yml");
  }
}

// For an account without push access GitHub drops the labels, assignees
// and milestone of a new issue and still answers 201: the issue exists, and
// the failure names it so that it is not created twice.
TEST(GitHubIssues, ACreationThatGitHubLeftPartsOutOfIsReportedInPart) {
  // Holds little more than the members a record requires, with the three parts that GitHub may
  // drop passed in as JSON text.
  auto answer = [](std::string_view labels, std::string_view assignees, std::string_view milestone) {
    return R"({"number":7,"html_url":"https://github.com/acme/app/issues/7","title":"Crash","state":"open",)"
           R"("created_at":"c","updated_at":"u","labels":)" + std::string(labels) + R"(,"assignees":)" +
           std::string(assignees) + R"(,"milestone":)" + std::string(milestone) + "}";
  };
  struct Case {
    std::string name;
    std::string answer;
    std::string error;  // "" when the creation is whole
  };
  // The names of the dropped parts go between these two pieces, separated by commas with "and"
  // before the last.
  const std::string made = "Issue 7 was created, but its ";
  const std::string reason = " could not be set: GitHub dropped what was asked for (the account may lack push access "
                             "to the repository)";
  // Each case asks for the labels bug and ui, the assignee al and milestone 3. One missing label
  // is enough to report the labels, and milestone 4 in place of 3 counts as not set. Order and
  // letter case do not matter: "ui" and "Bug" satisfy a request for "bug" and "ui".
  const std::vector<Case> cases{
      {"all dropped", answer("[]", "[]", "null"), made + "labels, assignees and milestone" + reason},
      {"labels dropped", answer(R"([{"name":"ui"}])", R"([{"login":"al"}])", R"({"number":3,"title":"v1"})"),
       made + "labels" + reason},
      {"another milestone", answer(R"([{"name":"bug"},{"name":"ui"}])", R"([{"login":"al"}])", R"({"number":4,"title":"v2"})"),
       made + "milestone" + reason},
      {"all set, names in another case", answer(R"([{"name":"ui"},{"name":"Bug"}])", R"([{"login":"Al"}])",
                                                R"({"number":3,"title":"v1"})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGitHub gh(routes({{"POST", "/api/v3/repos/acme/app/issues", {201, c.answer}}}));
    auto created = create_github_issue(
        gh.client(), {"Crash", std::nullopt,
                      {{"labels", json::Array{"bug", "ui"}}, {"assignees", json::Array{"al"}}, {"milestone", 3}}, {}});
    // The creation must not be sent a second time after a partial result, since the issue already
    // exists.
    EXPECT_EQ(gh.server.requests().size(), 1U);
    if (c.error.empty()) {
      ASSERT_TRUE(created) << created.error().text();
      EXPECT_EQ(*created, (CreatedIssue{"7", "https://github.com/acme/app/issues/7"}));
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code(), error::ErrorCode::forge);
    EXPECT_EQ(created.error().text(), c.error);
  }
}

TEST(GitHubIssues, UpdateClosesAndReopensThenReadsTheIssueAgain) {
  struct Case {
    UpdateIssueInput input;
    std::string body;
  };
  // Only the exact text "closed" closes an issue; "Closed" and "reopen" both send "open". Without
  // a state the member is left out, and an edit with nothing in it still sends {}.
  const std::vector<Case> cases{
      {{std::nullopt, std::nullopt, std::string("closed"), {}, {}}, R"({"state":"closed"})"},
      {{std::nullopt, std::nullopt, std::string("Closed"), {}, {}}, R"({"state":"open"})"},
      {{std::string("T"), std::string("B"), std::string("reopen"),
        {{"labels", json::Array{"bug"}}, {"assignees", json::Array{"ann"}}, {"milestone", 4}}, {}},
       R"({"title":"T","body":"B","state":"open","labels":["bug"],"assignees":["ann"],"milestone":4})"},
      // A null clears: GitHub's own null milestone, empty lists.
      {{std::nullopt, std::nullopt, std::nullopt, {{"milestone", nullptr}, {"labels", nullptr}, {"assignees", json::Array{}}}, {}},
       R"({"labels":[],"assignees":[],"milestone":null})"},
      {{}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = routes({{"GET", "/api/v3/repos/acme/app/issues/5", {200, gh_issue(5)}},
                        {"GET", "/api/v3/repos/acme/app/issues/5/comments?per_page=100", {200, "[]"}}});
    // The PATCH is answered with what it asked for, so the check for dropped parts finds nothing
    // missing. The reads go to the fixed routes, whose answers do not reflect the edit.
    FakeGitHub gh([&](const RecordedRequest& r) {
      return r.method == "PATCH" ? CannedReply{200, gh_updated(5, r.body)} : read(r);
    });
    auto updated = update_tracker_issue(IssueTrackerClient{gh.client()}, "5", c.input);
    ASSERT_TRUE(updated) << updated.error().text();
    const auto seen = gh.server.requests();
    // One read comes before the change, because GitHub numbers issues and pull requests together.
    // After the PATCH, the issue and its comments are read for the result.
    ASSERT_EQ(seen.size(), 4U);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /api/v3/repos/acme/app/issues/5") << "an issue, not a pull request";
    EXPECT_EQ(seen[1].method, "PATCH");
    EXPECT_EQ(compact(seen[1].body), c.body);
  }
}

// An account without push access has its labels, assignees and milestone
// dropped from an edit, and GitHub answers 200 with the old ones.
TEST(GitHubIssues, AnEditThatGitHubLeftPartsOutOfIsNotReportedAsMade) {
  struct Case {
    std::string name;
    FieldValues fields;
    std::string error;  // "" when the edit was made whole
  };
  const std::string made = "Issue 5 was updated, but its ";
  const std::string reason = " could not be set: GitHub dropped what was asked for (the account may lack push access "
                             "to the repository); reload the issue before editing it again";
  // The issue stays as it was: labelled "bug", assigned to ann, milestone 3.
  const std::vector<Case> cases{
      {"a label added", {{"labels", json::Array{"bug", "ui"}}}, made + "labels" + reason},
      {"the labels cleared", {{"labels", nullptr}}, made + "labels" + reason},
      {"another assignee and milestone", {{"assignees", json::Array{"al"}}, {"milestone", 4}},
       made + "assignees and milestone" + reason},
      {"the milestone cleared", {{"milestone", nullptr}}, made + "milestone" + reason},
      {"the same values, in another case", {{"labels", json::Array{"Bug"}}, {"assignees", json::Array{"ann"}}, {"milestone", 3}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The PATCH returns the old issue whatever was sent. Asking for bug and ui gets only bug back,
    // so the labels are reported; asking for none gets bug back, which is reported as well. "Bug"
    // matches the existing "bug", so that edit counts as made.
    FakeGitHub gh(routes({{"PATCH", "/api/v3/repos/acme/app/issues/5", {200, gh_issue(5)}},
                          {"GET", "/api/v3/repos/acme/app/issues/5", {200, gh_issue(5)}},
                          {"GET", "/api/v3/repos/acme/app/issues/5/comments?per_page=100", {200, "[]"}}}));
    auto updated = github_update_issue(gh.client(), "5", {std::nullopt, std::nullopt, std::nullopt, c.fields, {}});
    if (c.error.empty()) {
      EXPECT_TRUE(updated) << updated.error().text();
      continue;
    }
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().code(), error::ErrorCode::forge);
    EXPECT_EQ(updated.error().text(), c.error);
    // The two requests are the read before the change and the PATCH.
    EXPECT_EQ(gh.server.requests().size(), 2U) << "the issue is not read again as if changed";
  }
}

TEST(GitHubIssues, CommentsAndFormFields) {
  // The id is encoded into a single path segment, slashes as %2F. Sent as it is, "5/../6" could be
  // resolved to issue 6, and neither route here would match.
  FakeGitHub gh(routes({{"GET", "/api/v3/repos/acme/app/issues/5%2F..%2F6", {200, gh_issue(5)}},
                        {"POST", "/api/v3/repos/acme/app/issues/5%2F..%2F6/comments",
                         {201, R"({"id":12,"body":"hi","created_at":"t","user":{"login":"me"}})"}}}));
  auto comment = add_comment(IssueTrackerClient{gh.client()}, "5/../6", "hi");
  ASSERT_TRUE(comment) << comment.error().text();
  EXPECT_EQ(*comment, (IssueComment{"12", "me", "hi", "t"}));
  // The comment is the second request; the first one reads the issue it belongs to.
  EXPECT_EQ(compact(gh.server.requests()[1].body), R"({"body":"hi"})");

  auto form = config_records::decode_issue_form_template(kBugForm);
  ASSERT_TRUE(form) << form.error().to_string();
  std::vector<std::string> fields;
  for (const auto& element : form->body) {
    // The markdown element yields no field, so the three elements of the form give two.
    if (auto field = map_github_issue_form_fields(element, "tmpl1")) fields.push_back(records::to_json(*field));
  }
  // A key is the prefix plus the element's id, or plus its label when it has none. The label is
  // lowercased and each character that does not fit becomes an underscore: the space, slash and
  // space in "OS / Version" give the three in os___version. Submitted answers are looked up under
  // the same keys, so a change here also affects creation.
  EXPECT_EQ(fields, (std::vector<std::string>{
                        R"({"key":"tmpl1_what","label":"What happened?","field_type":"textarea","required":true,"options":[],)"
                        R"("current_value":null,"contexts":["create"],"refresh_on_change":false,"value_type":"plain"})",
                        R"({"key":"tmpl1_os___version","label":"OS / Version","field_type":"multi_select","required":false,)"
                        R"("options":[{"id":"Linux","label":"Linux","color":null},{"id":"Mac","label":"Mac","color":null}],)"
                        R"("current_value":null,"contexts":["create"],"refresh_on_change":false,"value_type":"plain"})"}));
  // An option may be text or a mapping, and [1] is neither. That one option makes the whole
  // template fail to decode.
  auto bad = config_records::decode_issue_form_template("name: x\nbody:\n  - type: dropdown\n    attributes:\n      options:\n        - [1]\n");
  ASSERT_FALSE(bad);
  // Looks for a part of the message only, so the text around it may change.
  EXPECT_NE(bad.error().to_string().find("data did not match any variant of untagged enum GhFormOption"), std::string::npos);
  // The public host has its API on a host of its own, without the /api/v3 prefix that the local
  // server's paths carry.
  EXPECT_EQ(new_github_issues_client("github.com", "a", "b", "t").base_url, "https://api.github.com");
}

}  // namespace
}  // namespace quaverlin::trackers
