// Giving an issue to the owner of the tracker account on Linear, Trello,
// Taiga, GitHub and GitLab, against answers shaped like each tracker's over HTTPS on
// loopback: the issue is checked to be the connected project's, the tracker
// is asked who the account is, then the issue is given to that user (on
// GitLab beside its other assignees); every failure names the tracker and
// the step, a lookup that fails changes nothing, and an answer that leaves
// the user off the issue is a failure.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "issue_commands/assign_current_user.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/recording_https_server.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::issue_commands {
namespace {

using quaverlin::testing::CannedReply;
using quaverlin::testing::RecordedRequest;
using quaverlin::testing::RecordingHttpsServer;

// Shared by the fake server and the Trello client. The server compares whole targets, so a Trello
// request with another key or token, or with its parameters in another order, matches no branch
// and is answered 404.
constexpr std::string_view kKey = "0a1b2c3d4e5f";
constexpr std::string_view kToken = "9f8e7d6c5b4a3210";

// What the fake trackers refuse, switched per case.
std::atomic<int> refuse_me{0};        // the "who am I" status, 0 for success
// Trello and Taiga answer with this very status. For Linear any value but 0 merely switches on an
// errors list, sent with status 200.
std::atomic<int> refuse_assign{0};    // the assignment's status
// Makes Linear answer success false with no errors list, a refusal that neither the status nor an
// error message gives away.
std::atomic<bool> linear_says_no{false};

// Plays all the trackers from one server. The branches are tried in order, mostly on the method
// and the full target, and whatever matches none gets the 404 at the end. A client that builds a
// wrong URL therefore fails its case, and the unknown Taiga story 99 needs no branch of its own.
CannedReply answer(const RecordedRequest& r) {
  const std::string auth = "key=" + std::string(kKey) + "&token=" + std::string(kToken);
  if (r.method == "POST" && r.target == "/graphql") {
    const auto body = json::parse(r.body).value();
    // Linear sends every operation to the same target, so the query text tells them apart: the
    // team lookup, then the viewer, and anything else is taken for the assignment.
    const std::string query = body.find("query")->as_string();
    if (query.find("team { id key }") != std::string::npos) {
      // The prefix of the issue id picks the team: ENG-12 is in ENG, the team linear_ is connected
      // to, while OPS-1 is answered with OPS and must be turned down.
      const bool ours = body.find("variables")->find("id")->as_string().starts_with("ENG-");
      return {200, ours ? R"({"data":{"issue":{"team":{"id":"t1","key":"ENG"}}}})"
                        : R"({"data":{"issue":{"team":{"id":"t2","key":"OPS"}}}})"};
    }
    if (query.starts_with("query { viewer")) {
      if (refuse_me) return {refuse_me, R"({"errors":[{"message":"Authentication required"}]})"};
      return {200, R"({"data":{"viewer":{"id":"user-7","name":"Ann"}}})"};
    }
    // The data reports success while errors stand beside it. The client has to count this as a
    // failure and join both messages, as "A, B".
    if (refuse_assign) return {200, R"({"data":{"issueUpdate":{"success":true}},"errors":[{"message":"A"},{"message":"B"}]})"};
    return {200, linear_says_no ? R"({"data":{"issueUpdate":{"success":false}}})"
                                : R"({"data":{"issueUpdate":{"success":true}}})"};
  }
  // Trello: the account is on card "mine" already, and Trello refuses to add it again.
  const std::string board_query = "?fields=idBoard,idMembers&board=true&board_fields=shortLink&" + auth;
  // The issue id "abc/1" arrives as abc%2F1: its slash must be escaped, or it would split the path
  // in two. The board "B" is the one trello_ is connected to, and the account's id 5f00aa is not
  // yet among the members.
  if (r.method == "GET" && r.target == "/1/cards/abc%2F1" + board_query) return {200, R"({"idBoard":"B","idMembers":["m9"]})"};
  if (r.method == "GET" && r.target == "/1/cards/mine" + board_query) {
    return {200, R"({"idBoard":"B","idMembers":["m9","5f00aa"]})"};
  }
  // Adding the member again would run into this 400, so the case passes just when the client reads
  // idMembers first and sends no POST.
  if (r.method == "POST" && r.target == "/1/cards/mine/idMembers?value=5f00aa&" + auth) {
    return {400, "member already on card"};
  }
  if (r.method == "GET" && r.target == "/1/cards/x1" + board_query) return {200, R"({"idBoard":"other"})"};
  if (r.method == "GET" && r.target == "/rest/api/3/issue/OTHER-1?fields=project") {
    return {200, R"({"fields":{"project":{"id":"10002","key":"OTHER"}}})"};
  }
  // GitHub serves pull requests through the issues address too and marks them with a pull_request
  // field, the one sign here that number 3 is not an issue.
  if (r.method == "GET" && r.target == "/api/v3/repos/o/r/issues/3") {
    return {200, R"({"number":3,"html_url":"h","title":"t","state":"open","labels":[],"created_at":"c",)"
                 R"("updated_at":"u","pull_request":{"url":"x"}})"};
  }
  // GitHub: the account may be given issue 4, and is silently left off issue 5.
  const std::string github_issue = "/api/v3/repos/o/r/issues/";
  auto gh_issue = [](int number, std::string_view assignees) {
    return R"({"number":)" + std::to_string(number) + R"(,"html_url":"h","title":"t","state":"open","labels":[],)"
           R"("assignees":)" + std::string(assignees) + R"(,"created_at":"c","updated_at":"u"})";
  };
  if (r.method == "GET" && (r.target == github_issue + "4" || r.target == github_issue + "5")) {
    // The target ends in the issue's single digit, so '4' - '0' gives 4.
    return {200, gh_issue(r.target.back() - '0', "[]")};
  }
  if (r.method == "GET" && r.target == "/api/v3/user") return {200, R"({"login":"ann","id":1})"};
  // The login comes back as "Ann" though the account is "ann". GitHub logins ignore case, so the
  // check that the user is on the issue must as well, or this assignment would be reported as
  // failed.
  if (r.method == "POST" && r.target == github_issue + "4/assignees") return {201, gh_issue(4, R"([{"login":"Ann"}])")};
  if (r.method == "POST" && r.target == github_issue + "5/assignees") return {201, gh_issue(5, "[]")};
  if (r.method == "GET" && r.target == "/1/members/me?fields=id&" + auth) {
    // The token is repeated in the body on purpose: the error text expected for this answer shows
    // *** in its place.
    if (refuse_me) return {refuse_me, "invalid token " + std::string(kToken)};
    return {200, R"({"id":"5f00aa","username":"ann"})"};
  }
  if (r.method == "POST" && r.target == "/1/cards/abc%2F1/idMembers?value=5f00aa&" + auth) {
    if (refuse_assign) return {refuse_assign, "member already on card"};
    return {200, R"([{"id":"5f00aa"}])"};
  }
  if (r.method == "GET" && r.target == "/api/v1/users/me") {
    if (refuse_me) return {refuse_me, R"({"detail":"Invalid token"})"};
    return {200, R"({"id":31,"username":"ann"})"};
  }
  // Taiga has two numbers for a story: 12 is its ref within project 42, and 1012 the id that the
  // change is addressed to. The version 6 read here must go back with the change, as Taiga refuses
  // an edit made against an outdated one.
  if (r.method == "GET" && r.target == "/api/v1/userstories/by_ref?ref=12&project=42") {
    return {200, R"({"id":1012,"ref":12,"subject":"s","is_closed":false,"created_date":"c","modified_date":"m","version":6})"};
  }
  if (r.method == "PATCH" && r.target == "/api/v1/userstories/1012") {
    if (refuse_assign) return {refuse_assign, R"({"version":"The version doesn't match"})"};
    // The empty object names no assignee and the case still succeeds, so for Taiga the status
    // alone decides.
    return {200, "{}"};
  }
  // GitLab: issue 9 has two other assignees, 10 the account's user already, 11 none;
  // issue 13 has one other and lives on a server that keeps one assignee per
  // issue (GitLab Free): it keeps the first of those sent and answers 200.
  const std::string gitlab_issue = "/api/v4/projects/grp%2Fapp/issues/";
  if (r.method == "GET" && r.target == "/api/v4/user") return {200, R"({"id":5,"username":"ann"})"};
  if (r.method == "GET" && r.target == gitlab_issue + "9") {
    return {200, R"({"iid":9,"assignees":[{"id":3,"username":"cat"},{"id":8,"username":"dan"}]})"};
  }
  if (r.method == "GET" && r.target == gitlab_issue + "10") {
    return {200, R"({"iid":10,"assignees":[{"id":8,"username":"dan"},{"id":5,"username":"ann"}]})"};
  }
  if (r.method == "GET" && r.target == gitlab_issue + "11") return {200, R"({"iid":11,"assignees":[]})"};
  if (r.method == "GET" && r.target == gitlab_issue + "13") return {200, R"({"iid":13,"assignees":[{"id":3,"username":"cat"}]})"};
  if (r.method == "PUT" && r.target.starts_with(gitlab_issue)) {
    const auto sent = json::parse(r.body).value();
    json::Array kept;
    // Builds the new assignee list from the ids sent. For issue 13 it stops after the first: of
    // [3,5] just 3 is kept, so the account's user 5 is missing from an answer that otherwise looks
    // like a success.
    for (const auto& id : sent.find("assignee_ids")->as_array()) {
      if (r.target.ends_with("/13") && !kept.empty()) break;
      kept.emplace_back(json::Object{{"id", id}, {"username", "u"}});
    }
    return {200, json::to_string(json::Value(json::Object{{"iid", 1}, {"assignees", std::move(kept)}}))};
  }
  return {404, "no such thing"};
}

// Sends each tracker client to the one local HTTPS server. The hosts, the refusal switches and the
// environment outlive a single test, so what SetUp and the cases change is put back afterwards.
class AssignCurrentUser : public ::testing::Test {
 protected:
  void SetUp() override {
    trust_.set("SSL_CERT_FILE", server_.ca_file().string());
    // Linear and Trello clients take no host, so theirs is replaced here; the other trackers are
    // given the server's host when built. The member clients already exist when SetUp runs, so
    // this works because the replaced hosts are looked up when a request is made.
    trackers::TrackerHosts hosts;
    hosts.linear_api = server_.origin();
    hosts.trello_api = server_.origin();
    trackers::set_tracker_hosts_for_testing(hosts);
  }
  void TearDown() override {
    trackers::clear_tracker_hosts_for_testing();
    refuse_me = 0;
    refuse_assign = 0;
    linear_says_no = false;
  }
  // "METHOD target body" of the requests since `from`, the body compact.
  std::vector<std::string> sent_since(std::size_t from) const {
    // Parsing and writing a JSON body again drops differences in spacing. A body that does not
    // parse, such as the empty one of a GET, is kept as it is, which is why the expected lines for
    // those end in a space.
    std::vector<std::string> out;
    const auto all = server_.requests();
    for (auto i = from; i < all.size(); ++i) {
      std::string body = all[i].body;
      if (auto parsed = json::parse(body)) body = json::to_string(*parsed);
      out.push_back(all[i].method + " " + all[i].target + " " + body);
    }
    return out;
  }

  // Members are built in the order they are declared and destroyed in reverse: the server must
  // precede the clients that ask for its host, and the variable is restored after the server is
  // gone.
  quaverlin::testing::ScopedEnv trust_{"SSL_CERT_FILE", std::nullopt};
  RecordingHttpsServer server_{answer};
  trackers::LinearClient linear_ = trackers::new_linear_client("lin_api_key", "ENG");
  trackers::TrelloClient trello_ = trackers::new_trello_client(kKey, kToken, "B");
  trackers::TaigaClient taiga_ = trackers::new_taiga_client(server_.host(), "tg", "42");
  trackers::GitHubIssuesClient github_ = trackers::new_github_issues_client(server_.host(), "o", "r", "t");
  trackers::GitLabIssuesClient gitlab_ = trackers::new_gitlab_issues_client(server_.host(), "grp", "app", "glpat", false, false);
};

TEST_F(AssignCurrentUser, EachTrackerAsksWhoTheAccountIsThenAssigns) {
  const std::string auth = "key=" + std::string(kKey) + "&token=" + std::string(kToken);
  struct Case {
    std::string name;
    trackers::IssueTrackerClient client;
    std::string issue;
    std::vector<std::string> sent;
  };
  // Each list is the complete traffic of its case in order, so an extra, missing or swapped
  // request fails it. The order differs by tracker: Linear, Trello and GitHub look at the issue
  // before the account, Taiga and GitLab ask for the account first. Where the user is already on
  // the issue, the list ends without a change being sent.
  const std::vector<Case> cases{
      {"Linear", linear_, "ENG-12",
       {R"(POST /graphql {"query":"query($id: String!) {\n            issue(id: $id) {\n                team { id key }\n            }\n        }","variables":{"id":"ENG-12"}})",
        R"(POST /graphql {"query":"query { viewer { id } }","variables":{}})",
        R"(POST /graphql {"query":"mutation($issueId: String!, $assigneeId: String!) {\n            issueUpdate(id: $issueId, input: { assigneeId: $assigneeId }) {\n                success\n            }\n        }","variables":{"issueId":"ENG-12","assigneeId":"user-7"}})"}},
      {"Trello", trello_, "abc/1",
       {"GET /1/cards/abc%2F1?fields=idBoard,idMembers&board=true&board_fields=shortLink&" + auth + " ",
        "GET /1/members/me?fields=id&" + auth + " ", "POST /1/cards/abc%2F1/idMembers?value=5f00aa&" + auth + " "}},
      {"Taiga", taiga_, "12",
       {"GET /api/v1/users/me ", "GET /api/v1/userstories/by_ref?ref=12&project=42 ",
        R"(PATCH /api/v1/userstories/1012 {"assigned_to":31,"version":6})"}},
      // GitLab replaces the list with the one sent: the others stay on it.
      {"GitLab beside others", gitlab_, "9",
       {"GET /api/v4/user ", "GET /api/v4/projects/grp%2Fapp/issues/9 ",
        R"(PUT /api/v4/projects/grp%2Fapp/issues/9 {"assignee_ids":[3,8,5]})"}},
      {"GitHub", github_, "4",
       {"GET /api/v3/repos/o/r/issues/4 ", "GET /api/v3/user ",
        R"(POST /api/v3/repos/o/r/issues/4/assignees {"assignees":["ann"]})"}},
      {"GitLab already assigned", gitlab_, "10", {"GET /api/v4/user ", "GET /api/v4/projects/grp%2Fapp/issues/10 "}},
      {"GitLab alone", gitlab_, "11",
       {"GET /api/v4/user ", "GET /api/v4/projects/grp%2Fapp/issues/11 ",
        R"(PUT /api/v4/projects/grp%2Fapp/issues/11 {"assignee_ids":[5]})"}},
      {"Trello already a member", trello_, "mine",
       {"GET /1/cards/mine?fields=idBoard,idMembers&board=true&board_fields=shortLink&" + auth + " ",
        "GET /1/members/me?fields=id&" + auth + " "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's record grows through the whole table, so each case compares just what came
    // after this count.
    const auto before = server_.requests().size();
    auto assigned = assign_issue_to_current_user(c.client, c.issue);
    ASSERT_TRUE(assigned) << assigned.error().text();
    EXPECT_EQ(sent_since(before), c.sent);
  }
  const auto all = server_.requests();
  // These positions follow from the order of the table: Linear's three requests are 0 to 2,
  // Trello's 3 to 5, and Taiga starts at 6. Linear takes the bare key, Trello has its credentials
  // in the query and sends no such header, and Taiga uses a Bearer token. Moving or lengthening
  // one of the first cases shifts the positions.
  EXPECT_EQ(all[0].headers.at("authorization"), "lin_api_key");
  EXPECT_EQ(all[3].headers.count("authorization"), 0U);
  EXPECT_EQ(all[6].headers.at("authorization"), "Bearer tg");
}

TEST_F(AssignCurrentUser, FailuresNameTheTrackerAndTheStep) {
  struct Case {
    std::string name;
    int me_status;
    int assign_status;
    bool linear_refuses;
    trackers::IssueTrackerClient client;
    std::string issue;
    std::string error;
    std::size_t requests;
  };
  // The last number is how many requests are made up to and including the one that fails. A 401 on
  // the account question ends Linear and Trello after 2, as the issue was looked up first, but
  // Taiga after 1. The GitHub and GitLab cases reach 3 because the assignment itself is answered
  // with a success status, and the list of assignees in that answer reveals the failure.
  const std::vector<Case> cases{
      {"Linear who-am-I", 401, 0, false, linear_, "ENG-1",
       "Linear API error (401 Unauthorized): Authentication required", 2},
      {"Linear errors beside data", 0, 1, false, linear_, "ENG-1", "Linear GraphQL errors: A, B", 3},
      {"Linear says no", 0, 0, true, linear_, "ENG-1", "Linear issue assignment failed", 3},
      {"Trello who-am-I", 401, 0, false, trello_, "abc/1", "Trello API error (401 Unauthorized): invalid token ***", 2},
      {"Trello assignment", 0, 400, false, trello_, "abc/1", "Trello assign failed (400 Bad Request): member already on card",
       3},
      {"Taiga who-am-I", 401, 0, false, taiga_, "12", "Taiga API error (401 Unauthorized): Invalid token", 1},
      // GitHub answers 201 but leaves out an assignee who may not be one.
      {"GitHub left the user out", 0, 0, false, github_, "5",
       "GitHub did not assign ann (the account may lack push access to the repository)", 3},
      // GitLab answers 200 but kept only the colleague already assigned.
      {"GitLab kept one assignee", 0, 0, false, gitlab_, "13",
       "GitLab did not assign ann (the server may keep one assignee per issue)", 3},
      {"Taiga unknown story", 0, 0, false, taiga_, "99", "Taiga API error (404 Not Found): no such thing", 2},
      {"Taiga edited meanwhile", 0, 400, false, taiga_, "12",
       "Taiga assign failed (400 Bad Request): version: The version doesn't match", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three switches are written for every case, zeros included, so nothing carries over from
    // the case before.
    refuse_me = c.me_status;
    refuse_assign = c.assign_status;
    linear_says_no = c.linear_refuses;
    const auto before = server_.requests().size();
    auto assigned = assign_issue_to_current_user(c.client, c.issue);
    ASSERT_FALSE(assigned);
    // The code is forge even for the 404 on Taiga story 99; not_found is kept for an issue that
    // was read and turned out to be outside the project.
    EXPECT_EQ(assigned.error().code(), error::ErrorCode::forge);
    EXPECT_EQ(assigned.error().text(), c.error);
    EXPECT_EQ(server_.requests().size(), before + c.requests) << "the first failure ends the steps";
  }
  trackers::TrackerHosts nowhere;
  // Replaces the hosts after trello_ was built and used. Nothing is expected to listen on port 1,
  // so the request fails in the connection itself, with no answer from a tracker to quote.
  nowhere.trello_api = "https://127.0.0.1:1";
  trackers::set_tracker_hosts_for_testing(nowhere);
  auto unreachable = assign_issue_to_current_user(trello_, "abc");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text().starts_with("Trello request failed: ")) << unreachable.error().text();
  // Trello's key and token are part of the URL, so a transport error that quoted the URL would
  // show both.
  EXPECT_EQ(unreachable.error().text().find(kToken), std::string::npos);
  EXPECT_EQ(unreachable.error().text().find(kKey), std::string::npos);
}

// The session-start assignment takes ids from links and agents: an issue of
// another project, team or board, or a GitHub pull request, is not found,
// and nothing is asked of the account or assigned.
TEST_F(AssignCurrentUser, AnIssueOfAnotherProjectIsNotFoundAndLeftAlone) {
  struct Case {
    trackers::IssueTrackerClient client;
    std::string issue;
    std::string error;
  };
  // In each case the lookup succeeds with 200 and its content rules the issue out: team OPS for
  // ENG, board "other" for B, project OTHER for PRJ. GitHub's address already names the
  // repository, so there it is the pull_request field that decides.
  const std::vector<Case> cases{
      {linear_, "OPS-1", "Issue OPS-1 not found in Linear team ENG"},
      {trello_, "x1", "Issue x1 not found in Trello board B"},
      {trackers::new_jira_client(server_.host(), "e", "t", "PRJ"), "OTHER-1",
       "Issue OTHER-1 not found in Jira project PRJ"},
      {trackers::new_github_issues_client(server_.host(), "o", "r", "t"), "3",
       "Issue 3 not found in o/r (it is a pull request)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issue);
    const auto before = server_.requests().size();
    auto assigned = assign_issue_to_current_user(c.client, c.issue);
    ASSERT_FALSE(assigned);
    EXPECT_EQ(assigned.error().code(), error::ErrorCode::not_found);
    EXPECT_EQ(assigned.error().text(), c.error);
    // One request means the refusal came before the account was asked for, so no assignment can
    // have been sent either.
    EXPECT_EQ(sent_since(before).size(), 1U) << "the check alone";
  }
}

}  // namespace
}  // namespace quaverlin::issue_commands
