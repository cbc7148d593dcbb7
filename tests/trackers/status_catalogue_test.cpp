// The statuses a tracker's issues can have, per tracker against answers
// shaped like each tracker's: fixed entries where the tracker has only open
// and closed, the tracker's own lists elsewhere, and which failures end the
// list.

#include <gtest/gtest.h>

#include <algorithm>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/record.hpp"
#include "trackers/status_catalogue.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::Route;
using testing::TrackerServer;

// Compared with the sent query character by character, so the indentation and line breaks are part
// of the expectation. Reformatting this literal breaks the test, as does changing its length of
// 128.
constexpr std::string_view kLinearStates =
    "query($teamKey: String!) {\n"
    "            team(id: $teamKey) {\n"
    "                states { nodes { id name } }\n"
    "            }\n"
    "        }";

// Answers shared by both tests. Targets include the query string, so parameter order counts, and
// the slash in the GitLab project is written %2F. A target not listed here gets a 404 whose
// message reads "no route for" and the request; the tests use this for the unreadable GitLab board
// and the unknown Trello board and Taiga project.
std::vector<Route> tracker_routes() {
  // Two GitLab boards are offered but only board 3 has a lists route, because only the first board
  // is read. Its lists include a null label and a missing one, which must be skipped.
  return {
      {"GET", "/api/v4/projects/o%2Fr/boards", {200, R"([{"id":3},{"id":4}])"}},
      {"GET", "/api/v4/projects/o%2Fr/boards/3/lists",
       {200, R"([{"label":{"name":"Doing"}},{"label":null},{"id":9},{"label":{"name":"Open"}}])"}},
      {"GET", "/rest/api/3/project/PRJ/statuses",
       {200, R"([{"statuses":[{"name":"To Do"},{"name":"Done"}]},{"statuses":[{"name":"Done"},{"name":"done"},)"
             R"({"name":"To Do"}]},{"statuses":[{"name":"Review","id":"5"}]}])"}},
      {"GET", "/rest/api/3/project/EMPTY/statuses", {200, "[]"}},
      {"GET", "/rest/api/3/project/GONE/statuses", {404, R"({"errorMessages":["No project could be found"]})"}},
      {"POST", "/graphql", {200, R"({"data":{"team":{"states":{"nodes":[{"id":"s1","name":"Backlog"},{"id":"s2","name":"Done"}]}}}})"}},
      {"GET", "/1/boards/B/lists?fields=name,closed&key=k&token=t",
       {200, R"([{"id":"l1","name":"Todo","closed":false},{"id":"l2","name":"Old","closed":true},{"id":"l3","name":"Doing","closed":false}])"}},
      {"GET", "/1/boards/SHUT/lists?fields=name,closed&key=k&token=t", {200, R"([{"id":"l2","name":"Old","closed":true}])"}},
      {"GET", "/api/v1/userstory-statuses?project=42",
       {200, R"([{"id":12,"name":"New","slug":"new"},{"id":-3,"name":"Odd"},{"id":9007199254740993,"name":"Big"}])"}},
  };
}

// Comparing the whole list as JSON text checks order, ids and labels at once, and a failure prints
// both lists.
std::string options(const std::vector<IssueStatusOption>& list) { return records::to_json(list); }

// Checks two things per client: the resulting list, and exactly which requests were sent to get
// it.
TEST(StatusCatalogue, EachTrackersStatusesInItsOrder) {
  TrackerServer server(testing::routes(tracker_routes()));
  // The Linear and Trello clients below are created without a host, so this is what directs them
  // to the local server. It must stay in scope while requests are made.
  const testing::ScopedTrackerHosts hosts(server.origin());
  const std::string host = server.host();
  // An empty sent list is an expectation too: that tracker's statuses must come without any
  // request.
  struct Case {
    std::string name;
    IssueTrackerClient client;
    std::string expected;
    std::vector<std::string> sent;  // "METHOD target"
  };
  // Has no surrounding brackets, so it can serve both as the whole list and as the start of
  // GitLab's longer one.
  const std::string fixed = R"({"id":"open","label":"Open"},{"id":"closed","label":"Closed"})";
  // Jira's names are merged over its three groups, keeping the first of each and comparing with
  // case: To Do, Done, Done, done, To Do, Review gives four entries. GitLab's "label:" prefix
  // keeps a board list named Open apart from the fixed "open". Trello's closed lists arrive in the
  // answer and are filtered out here. Taiga's 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so ids must stay integers all the way to text.
  const std::vector<Case> cases{
      {"GitHub", new_github_issues_client(host, "o", "r", "t"), "[" + fixed + "]", {}},
      {"GitLab without board statuses", new_gitlab_issues_client(host, "o", "r", "t", false, false), "[" + fixed + "]", {}},
      {"GitLab with board statuses", new_gitlab_issues_client(host, "o", "r", "t", true, false),
       "[" + fixed + R"(,{"id":"label:Doing","label":"Doing"},{"id":"label:Open","label":"Open"}])",
       {"GET /api/v4/projects/o%2Fr/boards", "GET /api/v4/projects/o%2Fr/boards/3/lists"}},
      {"GitLab whose board cannot be read", new_gitlab_issues_client(host, "o", "missing", "t", true, false),
       "[" + fixed + "]", {"GET /api/v4/projects/o%2Fmissing/boards"}},
      {"Jira", new_jira_client(host, "e", "t", "PRJ"),
       R"([{"id":"To Do","label":"To Do"},{"id":"Done","label":"Done"},{"id":"done","label":"done"},)"
       R"({"id":"Review","label":"Review"}])",
       {"GET /rest/api/3/project/PRJ/statuses"}},
      {"Jira without statuses", new_jira_client(host, "e", "t", "EMPTY"), "[]", {"GET /rest/api/3/project/EMPTY/statuses"}},
      {"Linear", new_linear_client("lin", "ENG"), R"([{"id":"s1","label":"Backlog"},{"id":"s2","label":"Done"}])",
       {"POST /graphql"}},
      {"Trello", new_trello_client("k", "t", "B"),
       R"([{"id":"open","label":"All Open"},{"id":"closed","label":"All Closed"},{"id":"l1","label":"Todo"},)"
       R"({"id":"l3","label":"Doing"}])",
       {"GET /1/boards/B/lists?fields=name,closed&key=k&token=t"}},
      {"Trello with only closed lists", new_trello_client("k", "t", "SHUT"),
       R"([{"id":"open","label":"All Open"},{"id":"closed","label":"All Closed"}])",
       {"GET /1/boards/SHUT/lists?fields=name,closed&key=k&token=t"}},
      {"Taiga", new_taiga_client(host, "tg", "42"),
       R"([{"id":"12","label":"New"},{"id":"-3","label":"Odd"},{"id":"9007199254740993","label":"Big"}])",
       {"GET /api/v1/userstory-statuses?project=42"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's request log grows over all cases, so each case looks only at entries added
    // after this point.
    const auto before = server.requests().size();
    auto statuses = list_tracker_statuses(c.client);
    // Ends the whole test, not just this case, because the next line reads the list.
    ASSERT_TRUE(statuses) << statuses.error().text();
    EXPECT_EQ(options(*statuses), c.expected);
    const auto all = server.requests();
    std::vector<std::string> sent;
    for (auto i = before; i < all.size(); ++i) sent.push_back(all[i].method + " " + all[i].target);
    EXPECT_EQ(sent, c.sent);
  }
  // Kept in a named variable so that both iterators belong to one list and the body reference
  // below stays valid.
  const auto linear = server.requests();
  const auto& body = std::find_if(linear.begin(), linear.end(), [](const RecordedRequest& r) { return r.target == "/graphql"; })->body;
  auto sent = json::parse(body).value();
  // The team key travels in the variables and the query text stays constant, whatever the team.
  EXPECT_EQ(sent.find("query")->as_string(), kLinearStates);
  EXPECT_EQ(sent.find("query")->as_string().size(), 128U);
  EXPECT_EQ(json::to_string(*sent.find("variables")), R"({"teamKey":"ENG"})");
}

// These failures reach the caller as errors, unlike the unreadable GitLab board above, which still
// gives the two fixed entries.
TEST(StatusCatalogue, ATrackerFailureEndsTheList) {
  TrackerServer server(testing::routes(tracker_routes()));
  const testing::ScopedTrackerHosts hosts(server.origin());
  const std::string host = server.host();
  struct Case {
    std::string name;
    IssueTrackerClient client;
    std::string error;
  };
  // Two kinds of failure have different wording: an answer with an error status gives "API error"
  // with the status and the tracker's message, while no connection gives "request failed". The
  // unreachable clients use port 1 of the local machine, where no server is expected to listen.
  const std::vector<Case> cases{
      {"Jira", new_jira_client(host, "e", "t", "GONE"),
       "Jira API error (404 Not Found): No project could be found"},
      {"Trello", new_trello_client("k", "t", "NOPE"), "Trello API error (404 Not Found): no route for GET /1/boards/NOPE/lists?fields=name,closed&key=k&token=t"},
      {"Taiga", new_taiga_client(host, "tg", "7"),
       "Taiga API error (404 Not Found): no route for GET /api/v1/userstory-statuses?project=7"},
      {"Jira unreachable", new_jira_client("127.0.0.1:1", "e", "t", "PRJ"), "Jira statuses request failed: "},
      {"Taiga unreachable", new_taiga_client("127.0.0.1:1", "tg", "42"), "Taiga statuses request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto statuses = list_tracker_statuses(c.client);
    ASSERT_FALSE(statuses);
    EXPECT_EQ(statuses.error().code(), error::ErrorCode::forge);
    // Only the start is compared, since the unreachable cases end in a connection error text that
    // is not fixed here.
    EXPECT_TRUE(statuses.error().text().starts_with(c.error)) << statuses.error().text();
  }

  // A team Linear does not know: its GraphQL error, and nothing else.
  server.set_handler([](const RecordedRequest&) {
    // Replaces the routes for the rest of the test. The status is 200, so the failure can be
    // recognised only from the errors in the body.
    return CannedReply{200, R"({"data":null,"errors":[{"message":"Entity not found: Team"},{"message":"again"}]})"};
  });
  auto unknown = list_tracker_statuses(new_linear_client("lin", "NOPE"));
  ASSERT_FALSE(unknown);
  // The messages are joined with a comma and a space, in the order received.
  EXPECT_EQ(unknown.error().text(), "Linear GraphQL errors: Entity not found: Team, again");
}

}  // namespace
}  // namespace quaverlin::trackers
