// Linear through its GraphQL API, served by a local HTTPS server with
// answers shaped like Linear's; the documents and variables sent are checked
// against the types of Linear's published SDK.

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/record.hpp"
#include "trackers/issue_operations.hpp"
#include "trackers/linear_operations.hpp"
#include "trackers/published_schemas.hpp"
#include "trackers/request_checks.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::TrackerServer;

// The result of find is used unchecked, so a request body must hold "query" as a text; a handler
// that calls this relies on the client sending one JSON object per request.
std::string query_of(const json::Value& body) { return body.find("query")->as_string(); }
// The variables are compared as JSON text, so the tests fix the order of the members as well as
// their values: "filter", "orderBy", "after" is the order they were sent in, not an alphabetical
// one.
std::string variables_of(const json::Value& body) { return json::to_string(*body.find("variables")); }

// The number goes into the identifier, the URL and the title. Only the state's type varies, its
// name staying "In Progress", so a test that expects a closed issue proves that the type decides
// and not the name. The type is pasted in unescaped and must hold no quotes. The null user of the
// comment and the null colour of the second label are there to be read as missing values.
std::string linear_issue(int n, std::string_view type = "started") {
  return R"({"identifier":"ENG-)" + std::to_string(n) + R"(","url":"https://linear.app/acme/issue/ENG-)" +
         std::to_string(n) + R"(","title":"Task )" + std::to_string(n) +
         R"(","description":"Do **it**","state":{"name":"In Progress","type":")" + std::string(type) +
         R"("},"labels":{"nodes":[{"id":"l1","name":"Bug","color":"#eb5757"},{"id":"l2","name":"UI","color":null}]},)"
         R"("assignee":{"name":"Ann"},"creator":{"name":"Bob"},"createdAt":"2026-01-01T00:00:00.000Z",)"
         R"("updatedAt":"2026-01-02T00:00:00.000Z","priority":2,"estimate":3,"dueDate":"2026-02-01",)"
         R"("team":{"id":"team-uuid","key":"ENG"},)"
         R"("comments":{"nodes":[{"id":"c1","body":"Seen","user":null,"createdAt":"t1"}]}})";
}

// The connected team's issue, asked for its team alone.
constexpr const char* kOwnTeam = R"({"data":{"issue":{"team":{"id":"team-uuid","key":"ENG"}}}})";

// The order and the types matter to the tests that move an issue: reopening is expected to pick
// s1, the first state that is not closed, and closing to pick s3, the completed one, rather than
// s4. Adding a state ahead of these can change which id is expected.
constexpr const char* kStates =
    R"({"data":{"team":{"states":{"nodes":[{"id":"s1","name":"Backlog","type":"backlog"},)"
    R"({"id":"s2","name":"Todo","type":"unstarted"},{"id":"s3","name":"Done","type":"completed"},)"
    R"({"id":"s4","name":"Canceled","type":"canceled"}]}}}})";

// The team's labels on two pages, and one label of the workspace.
std::optional<CannedReply> label_pages(const json::Value& body) {
  // An empty result means the request is not about labels, and the calling handler then goes on to
  // its other answers. The search minds letter case, so "issueLabels(" of the workspace does not
  // also count as "labels(" of the team.
  const std::string q = query_of(body);
  if (q.find("issueLabels(") != std::string::npos) {
    return CannedReply{200, R"({"data":{"issueLabels":{"nodes":[{"id":"ws1","name":"Customer"}],)"
                            R"("pageInfo":{"hasNextPage":false,"endCursor":null}}}})"};
  }
  if (q.find("labels(") == std::string::npos) return std::nullopt;
  // The page is chosen by whether "after" was sent at all, not by its value. A first request gets
  // l1, l2 and the cursor p2; one with a cursor gets l3. The last page still carries a cursor, p3,
  // so a client has to stop at hasNextPage being false and not at a missing cursor.
  if (body.find("variables")->find("after") == nullptr) {
    return CannedReply{200, R"({"data":{"team":{"labels":{"nodes":[{"id":"l1","name":"Bug"},{"id":"l2","name":"UI"}],)"
                            R"("pageInfo":{"hasNextPage":true,"endCursor":"p2"}}}}})"};
  }
  return CannedReply{200, R"({"data":{"team":{"labels":{"nodes":[{"id":"l3","name":"Needs Review"}],)"
                          R"("pageInfo":{"hasNextPage":false,"endCursor":"p3"}}}}})"};
}

// Answers by the query's first line; records each request's body.
struct FakeLinear {
  // The handler is wrapped so that the tests get the parsed body instead of the raw request. The
  // members, the client among them, are built before this constructor's body points the Linear
  // host at the server, so the tests depend on the host being looked up when a request is made and
  // not when the client is made.
  explicit FakeLinear(std::function<CannedReply(const json::Value& body)> answer)
      : server([answer = std::move(answer)](const RecordedRequest& r) { return answer(json::parse(r.body).value()); }) {
    TrackerHosts hosts;
    hosts.linear_api = server.origin();
    set_tracker_hosts_for_testing(hosts);
  }
  // The host override lives outside this object, so only one FakeLinear should exist at a time: a
  // second would redirect the first one's client, and whichever ended first would clear the
  // override for both. The tests keep to this by making one per loop pass and a further one only
  // after the loop.
  ~FakeLinear() { clear_tracker_hosts_for_testing(); }
  // Parses the recorded requests anew at each call and returns copies in the order recorded, so a
  // test that wants several of them can call it once and may change the list it gets.
  [[nodiscard]] std::vector<json::Value> bodies() const {
    std::vector<json::Value> out;
    for (const auto& r : server.requests()) out.push_back(json::parse(r.body).value());
    return out;
  }
  // Declared before the client, so the server is started first and, as members are destroyed in
  // reverse order, outlives the client.
  TrackerServer server;
  LinearClient client = new_linear_client("lin_api_key", "ENG");
};


// Runs each filter through the general tracker call, picks the listing out of the recorded
// requests and compares its document, its variables and the converted page. The document must be
// the same fixed text for each case, which shows that user input travels in the variables alone.
TEST(LinearIssues, ListingSendsEveryFilterAsVariables) {
  struct Case {
    std::string filter;
    IssueSort sort;
    bool mine;
    std::optional<std::string> cursor;
    std::string variables;
  };
  // "open" and "closed" become the same three state types under nin and in, an empty filter leaves
  // the state out, and other text is matched as a state's name. Both directions of a sort give the
  // same orderBy, such as createdAt for created_asc and created_desc. The last filter is shaped to
  // break out of a query, and must arrive as an ordinary escaped string.
  const std::vector<Case> cases{
      {"open", IssueSort::updated_desc, false, std::nullopt,
       R"({"filter":{"team":{"key":{"eq":"ENG"}},"state":{"type":{"nin":["completed","canceled","duplicate"]}}},"orderBy":"updatedAt"})"},
      {"closed", IssueSort::created_asc, true, std::string("cur1"),
       R"({"filter":{"team":{"key":{"eq":"ENG"}},"state":{"type":{"in":["completed","canceled","duplicate"]}},)"
       R"("assignee":{"isMe":{"eq":true}}},"orderBy":"createdAt","after":"cur1"})"},
      {"", IssueSort::updated_asc, false, std::nullopt, R"({"filter":{"team":{"key":{"eq":"ENG"}}},"orderBy":"updatedAt"})"},
      {R"(x" } } OR { team: { key: { neq: "" )", IssueSort::created_desc, false, std::nullopt,
       R"({"filter":{"team":{"key":{"eq":"ENG"}},"state":{"name":{"eq":"x\" } } OR { team: { key: { neq: \"\" "}}},"orderBy":"createdAt"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    FakeLinear linear([](const json::Value& body) {
      // Listing also asks for the team's states, to offer them as filters, so the handler must
      // tell the two requests apart.
      if (query_of(body).find("states") != std::string::npos) return CannedReply{200, kStates};
      return CannedReply{200, R"({"data":{"issues":{"nodes":[)" + linear_issue(1) + "," + linear_issue(2, "completed") +
                                  R"(],"pageInfo":{"hasNextPage":true,"endCursor":"cur2"}}}})"};
    });
    auto page = list_tracker_issues(IssueTrackerClient{linear.client}, c.filter, c.sort, c.cursor, c.mine);
    ASSERT_TRUE(page) << page.error().text();
    // The listing is found by its content rather than by position, so the test does not depend on
    // whether the states are asked for before or after it.
    json::Value listing;
    for (const auto& body : linear.bodies()) {
      if (query_of(body).find("issues(") != std::string::npos) listing = body;
    }
    EXPECT_EQ(query_of(listing), std::string(linear_list_query()));
    // An empty text is found at position 0 of any string, which would fail this check for the
    // empty filter; a control character that the document does not hold is searched for instead.
    EXPECT_EQ(query_of(listing).find(c.filter.empty() ? "\x01" : c.filter), std::string::npos)
        << "the filter never enters the document";
    EXPECT_EQ(variables_of(listing), c.variables);
    EXPECT_EQ(page->next_cursor, "cur2");
    ASSERT_EQ(page->issues.size(), 2U);
    EXPECT_FALSE(page->issues[0].is_closed);
    EXPECT_TRUE(page->issues[1].is_closed);
    // The conversion shows in this text: the single assignee becomes a list, the Markdown marks of
    // "Do **it**" are gone from the preview, and the comment count is null although the answer
    // holds one comment.
    EXPECT_EQ(records::to_json(page->issues[0]),
              R"({"id":"ENG-1","url":"https://linear.app/acme/issue/ENG-1","title":"Task 1","state":"In Progress",)"
              R"("is_closed":false,"labels":[{"name":"Bug","color":"#eb5757"},{"name":"UI","color":null}],"assignees":["Ann"],)"
              R"("created_at":"2026-01-01T00:00:00.000Z","updated_at":"2026-01-02T00:00:00.000Z","body_preview":"Do it",)"
              R"("comment_count":null})");
    // Only the descending sorts are offered, in line with the request having no place for a
    // direction: an ascending sort was accepted above but sent the same orderBy.
    EXPECT_EQ(records::to_json(page->supported_sorts), R"(["updated_desc","created_desc"])");
    // The two general states come first, then the team's own in the order received. Their id here
    // is the name, "Backlog" and not "s1", because a listing filters a state by its name, as the
    // last case shows.
    EXPECT_EQ(records::to_json(page->supported_states),
              R"([{"id":"open","label":"Open"},{"id":"closed","label":"Closed"},{"id":"Backlog","label":"Backlog"},)"
              R"({"id":"Todo","label":"Todo"},{"id":"Done","label":"Done"},{"id":"Canceled","label":"Canceled"}])");
    const auto seen = linear.server.requests();
    // The API key is the whole header value, with no "Bearer" before it.
    EXPECT_EQ(seen[0].headers.at("authorization"), "lin_api_key");
    EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(seen[0].target, "/graphql");
  }
  // One answer serves both requests here: an empty last page for the listing, and a null team for
  // the states. The cursor "x" must be dropped because hasNextPage is false, and the two states
  // left are "open" and "closed".
  FakeLinear last([](const json::Value&) {
    return CannedReply{200, R"({"data":{"issues":{"nodes":[],"pageInfo":{"hasNextPage":false,"endCursor":"x"}},"team":null}})"};
  });
  auto page = linear_list_issues(last.client, "open", IssueSort::updated_desc, std::nullopt, false);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_FALSE(page->next_cursor);
  EXPECT_EQ(page->supported_states.size(), 2U) << "an unreadable states answer only leaves the team's states out";
}

TEST(LinearIssues, TheDocumentsAndFiltersUseLinearsOwnTypes) {
  // The definitions are read from the installed npm package. A missing package fails the test at
  // once, since the checks below would otherwise report each member as absent.
  const std::string types = testing::linear_definitions();
  ASSERT_FALSE(types.empty()) << "npm/tracker_schemas is not installed";
  // Each entry pairs a type of the SDK with the members that the documents, filters or answers
  // use. A new field in a query or an input belongs here too, or a misspelt name would go
  // unnoticed, as the fake server accepts any document.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected{
      {"QueryIssuesArgs", {"filter", "orderBy", "first", "after"}},
      {"IssueFilter", {"team", "state", "assignee"}},
      {"TeamFilter", {"key"}},
      {"WorkflowStateFilter", {"type", "name"}},
      {"StringComparator", {"eq", "in", "nin"}},
      {"NullableUserFilter", {"isMe"}},
      {"BooleanComparator", {"eq"}},
      {"Issue", {"identifier", "url", "title", "description", "state", "labels", "assignee", "creator", "createdAt",
                 "updatedAt", "priority", "estimate", "dueDate", "comments", "team"}},
      {"Team", {"id", "key"}},
      {"IssueCommentsArgs", {"first", "after"}},
      {"CommentConnection", {"nodes", "pageInfo"}},
      {"IssueConnection", {"nodes", "pageInfo"}},
      {"PageInfo", {"hasNextPage", "endCursor"}},
      {"WorkflowState", {"id", "name", "type"}},
      {"IssueLabel", {"id", "name", "color"}},
      {"TeamLabelsArgs", {"first", "after"}},
      {"QueryIssueLabelsArgs", {"first", "after", "filter"}},
      {"IssueLabelFilter", {"team"}},
      {"NullableTeamFilter", {"null"}},
      {"IssueLabelConnection", {"nodes", "pageInfo"}},
      {"Comment", {"id", "body", "user", "createdAt"}},
      {"IssueCreateInput", {"teamId", "title", "description", "assigneeId", "priority", "estimate", "dueDate"}},
      {"IssueUpdateInput", {"title", "description", "stateId", "labelIds", "assigneeId", "priority", "estimate", "dueDate"}},
      {"CommentCreateInput", {"issueId", "body"}},
      {"IssuePayload", {"success", "issue"}},
      {"CommentPayload", {"success", "comment"}},
  };
  for (const auto& [type, members] : expected) {
    const auto found = testing::linear_type_members(types, type);
    for (const auto& member : members) EXPECT_TRUE(found.count(member)) << type << "." << member;
  }
  // Ties the orderBy values expected in the listing test to the enum. The match is on exact text,
  // line breaks and indentation included, so a change in the package's layout fails it as well as
  // a change of value.
  EXPECT_NE(types.find("declare enum PaginationOrderBy {\n  CreatedAt = \"createdAt\",\n  UpdatedAt = \"updatedAt\","),
            std::string::npos);
}

// First reads one full issue through the general tracker call, then swaps the server's answers to
// walk through the ways a reply can fail and the message each one gives.
TEST(LinearIssues, DetailAndTheAnswerLadder) {
  FakeLinear linear([](const json::Value&) { return CannedReply{200, R"({"data":{"issue":)" + linear_issue(7) + "}}"}; });
  auto detail = fetch_tracker_issue_detail(IssueTrackerClient{linear.client}, "ENG-7");
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(variables_of(linear.bodies()[0]), R"({"id":"ENG-7"})");
  EXPECT_EQ(detail->author, "Bob");
  // The comment's user is null in the answer and becomes an empty author instead of making the
  // whole issue unreadable.
  EXPECT_EQ(records::to_json(detail->comments), R"([{"id":"c1","author":"","body":"Seen","created_at":"t1"}])");
  // The metadata keeps different kinds of value: priority 2 becomes the text "2", the estimate is
  // a decimal number, 3.0, and the due date stays as received.
  EXPECT_EQ(json::to_string(json::Value(detail->metadata)), R"({"priority":"2","estimate":3.0,"due_date":"2026-02-01"})");

  // The cases show which finding wins. A null issue is a parse failure even with an errors member
  // beside it; a readable issue is still refused when errors is present, though empty; several
  // messages are joined with a comma; and a status such as 401 is reported with the body's text,
  // which need not be JSON.
  const std::vector<std::pair<CannedReply, std::string>> ladder{
      {{200, R"({"data":{"issue":null},"errors":[]})"}, "Failed to parse Linear response: "},
      {{200, R"({"errors":[],"data":{"issue":)" + linear_issue(1) + "}}"}, "Linear GraphQL errors: "},
      {{200, R"({"errors":[{"message":"a"},{"message":"b"}]})"}, "Linear GraphQL errors: a, b"},
      {{200, R"({"data":null})"}, "Linear returned no data"},
      {{401, "bad key"}, "Linear API error (401 Unauthorized): bad key"},
  };
  for (const auto& [reply, message] : ladder) {
    // Replacing the handler keeps the same server, address and client, so only the answer differs
    // between cases. It is copied into the handler, which stays in place after this pass of the
    // loop.
    linear.server.set_handler([reply](const RecordedRequest&) { return reply; });
    auto failed = get_linear_issue_detail(linear.client, "ENG-7");
    ASSERT_FALSE(failed);
    // Only the start is compared, which leaves the text after the fixed part, such as the details
    // of a parse failure, free to change.
    EXPECT_TRUE(failed.error().text().starts_with(message)) << failed.error().text();
  }
}

TEST(LinearIssues, CreationAssemblesTheMutationThenSetsTheLabels) {
  // The checks go from labels to the team's id to the creation, and what is left is taken to be
  // the update that sets the labels.
  FakeLinear linear([](const json::Value& body) {
    const std::string q = query_of(body);
    if (auto labels = label_pages(body)) return *labels;
    if (q.find("team(id") != std::string::npos) return CannedReply{200, R"({"data":{"team":{"id":"team-uuid"}}})"};
    if (q.find("issueCreate") != std::string::npos) {
      return CannedReply{200, R"({"data":{"issueCreate":{"success":true,"issue":{"identifier":"ENG-9","url":"u9"}}}})"};
    }
    return CannedReply{200, R"({"data":{"issueUpdate":{"success":true}}})"};
  });
  // The description is an empty text and not absent, so it must be sent as "". The priority is
  // given as the text "2" and must go out as the number 2, and the label is given by name.
  CreateIssueInput input{"T", std::string(""),
                         {{"assignees", "user-1"}, {"priority", "2"}, {"estimate", 3}, {"due_date", "2026-02-01"},
                          {"labels", json::Array{"Bug"}}},
                         {}};
  auto created = create_tracker_issue(IssueTrackerClient{linear.client}, input);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, (CreatedIssue{"ENG-9", "u9"}));
  auto bodies = linear.bodies();
  // The six requests are three label pages (two of the team, one of the workspace), the lookup of
  // the team's id, the creation and the update with the labels. Labels come first so that an
  // unknown one can stop the work before an issue exists.
  ASSERT_EQ(bodies.size(), 6U);
  bodies.erase(bodies.begin(), bodies.begin() + 3);  // the labels' pages
  EXPECT_EQ(variables_of(bodies[0]), R"({"teamKey":"ENG"})");
  // The whole document is compared, white space included, so any change to how it is put together
  // shows here. It declares no labels, which is why they need a second mutation.
  EXPECT_EQ(query_of(bodies[1]),
            "mutation($teamId: String!, $title: String!, $description: String, $assigneeId: String, $priority: Int, "
            "$estimate: Int, $dueDate: TimelessDate) {\n                issueCreate(input: { teamId: $teamId, "
            "title: $title, description: $description, assigneeId: $assigneeId, priority: $priority, estimate: "
            "$estimate, dueDate: $dueDate }) {\n                    success\n                    issue { identifier url }\n"
            "                }\n            }");
  EXPECT_EQ(variables_of(bodies[1]),
            R"({"teamId":"team-uuid","title":"T","description":"","assigneeId":"user-1","priority":2,"estimate":3,"dueDate":"2026-02-01"})");
  // The update addresses the new issue by the identifier that the creation returned, ENG-9, and
  // "Bug" has become its id l1.
  EXPECT_EQ(variables_of(bodies[2]), R"({"issueId":"ENG-9","labelIds":["l1"]})");

  // The refusal carries a complete issue with success false, so the flag alone must decide. This
  // handler gets the raw request and searches its text. The input has no labels, so no label page
  // is asked for.
  linear.server.set_handler([](const RecordedRequest& r) {
    if (r.body.find("issueCreate") != std::string::npos) {
      return CannedReply{200, R"({"data":{"issueCreate":{"success":false,"issue":{"identifier":"x","url":"y"}}}})"};
    }
    return CannedReply{200, R"({"data":{"team":{"id":"t"}}})"};
  });
  auto refused = create_linear_issue(linear.client, CreateIssueInput{"T", std::nullopt, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Linear issue creation failed");
}

// Linear sets labels by id, while agents name them: a label of the team (on
// any page) or of the workspace is found by its id or by its name in any
// letter case; names that are neither are refused, all named, before the
// issue is created or changed.
TEST(LinearIssues, LabelsAreTakenByIdOrByName) {
  struct Case {
    std::string name;
    json::Array labels;
    std::string ids;    // the labelIds sent, at creation and on update
    std::string error;  // else the refusal
  };
  // Traced through the pages: "bug" gives l1 from the first, "NEEDS REVIEW" gives l3 from the
  // second and "customer" gives ws1 from the workspace. The ids keep the order of the request, and
  // "l1" with "Bug" comes to a single id. In the last case "Bug" is known, so only the other two
  // are named.
  const std::vector<Case> cases{
      {"ids", {"l2", "l1"}, R"(["l2","l1"])", ""},
      {"names in any case", {"bug", "NEEDS REVIEW", "customer"}, R"(["l1","l3","ws1"])", ""},
      {"an id and its name once", {"l1", "Bug"}, R"(["l1"])", ""},
      {"unknown names", {"Bug", "nope", "l9"}, "",
       R"(No label "nope", "l9" in Linear team ENG or its workspace)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The label pages are tried first; a request that matches none of the checks is taken as a
    // read of the issue and gets ENG-7.
    FakeLinear linear([](const json::Value& body) {
      const std::string q = query_of(body);
      if (auto labels = label_pages(body)) return *labels;
      if (q.find("issueCreate") != std::string::npos) {
        return CannedReply{200, R"({"data":{"issueCreate":{"success":true,"issue":{"identifier":"ENG-9","url":"u9"}}}})"};
      }
      if (q.find("issueUpdate") != std::string::npos) return CannedReply{200, R"({"data":{"issueUpdate":{"success":true}}})"};
      if (q.find("team(id") != std::string::npos) return CannedReply{200, R"({"data":{"team":{"id":"t"}}})"};
      return CannedReply{200, R"({"data":{"issue":)" + linear_issue(7) + "}}"};
    });
    const FieldValues fields{{"labels", c.labels}};
    auto created = create_linear_issue(linear.client, {"T", std::nullopt, fields, {}});
    auto updated = linear_update_issue(linear.client, "ENG-7", {std::nullopt, std::nullopt, std::nullopt, fields, {}});
    // Holds one entry per mutation, in the order sent, with "none" for one that has no labelIds.
    // Reads are skipped, so an empty list proves that a refusal came before any change.
    std::vector<std::string> sent;
    for (const auto& body : linear.bodies()) {
      if (query_of(body).find("mutation") == std::string::npos) continue;
      const auto* ids = body.find("variables")->find("labelIds");
      sent.push_back(ids == nullptr ? "none" : json::to_string(*ids));
    }
    if (c.error.empty()) {
      EXPECT_TRUE(created) << created.error().text();
      EXPECT_TRUE(updated) << updated.error().text();
      // The creation, its labels, then the update.
      EXPECT_EQ(sent, (std::vector<std::string>{"none", c.ids, c.ids}));
    } else {
      ASSERT_FALSE(created);
      ASSERT_FALSE(updated);
      EXPECT_EQ(created.error().text(), c.error);
      EXPECT_EQ(updated.error().text(), c.error);
      EXPECT_EQ(created.error().code(), error::ErrorCode::invalid_operation);
      EXPECT_TRUE(sent.empty()) << "nothing is created or changed";
    }
  }
}

// One field of a creation and of an update, and what Linear is sent of it.
struct FieldCase {
  std::string name;
  // The value is JSON of any kind, so that wrong types can be tried as well as good ones.
  json::Value value;
  std::string sent;   // what goes, at creation and on update ("none": nothing)
  std::string error;  // else the refusal
};

// Each case's value set on a creation and on an update, against a Linear
// that takes both: the field sent as `sent` in both mutations (declared as
// `declared` when one is given), or the same refusal from both with
// nothing created or changed.
void expect_sent_or_refused(const std::string& key, std::string_view declared, const std::vector<FieldCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLinear linear([](const json::Value& body) {
      const std::string q = query_of(body);
      if (q.find("issueCreate") != std::string::npos) {
        return CannedReply{200, R"({"data":{"issueCreate":{"success":true,"issue":{"identifier":"ENG-9","url":"u9"}}}})"};
      }
      if (q.find("issueUpdate") != std::string::npos) return CannedReply{200, R"({"data":{"issueUpdate":{"success":true}}})"};
      if (q.find("team(id") != std::string::npos) return CannedReply{200, R"({"data":{"team":{"id":"t"}}})"};
      // The answer is ENG-7 whatever was asked for; the update below names ENG-12, and only what
      // is sent or refused is compared.
      return CannedReply{200, R"({"data":{"issue":)" + linear_issue(7) + "}}"};
    });
    const FieldValues fields{{key, c.value}};
    auto created = create_linear_issue(linear.client, {"T", std::nullopt, fields, {}});
    auto updated = linear_update_issue(linear.client, "ENG-12", {std::nullopt, std::nullopt, std::nullopt, fields, {}});
    std::vector<std::string> sent;
    for (const auto& body : linear.bodies()) {
      const std::string q = query_of(body);
      if (q.find("mutation") == std::string::npos) continue;
      // The declaration is looked for in both mutations. An empty one skips the check, as the
      // priority test does.
      if (!declared.empty()) {
        EXPECT_NE(q.find(declared), std::string::npos) << q;
      }
      const auto* value = body.find("variables")->find(key);
      sent.push_back(value == nullptr ? "none" : json::to_string(*value));
    }
    if (c.error.empty()) {
      EXPECT_TRUE(created) << created.error().text();
      EXPECT_TRUE(updated) << updated.error().text();
      // Two equal entries mean exactly one mutation from the creation and one from the update,
      // both with the same value.
      EXPECT_EQ(sent, (std::vector<std::string>{c.sent, c.sent}));
      continue;
    }
    ASSERT_FALSE(created);
    ASSERT_FALSE(updated);
    EXPECT_EQ(created.error().text(), c.error);
    EXPECT_EQ(updated.error().text(), c.error);
    EXPECT_EQ(updated.error().code(), error::ErrorCode::invalid_operation);
    EXPECT_TRUE(sent.empty()) << "nothing is created or changed";
  }
}

// Linear's inputs take an estimate as a whole number (an Int): one written
// as a decimal is sent as that number, a fraction is refused before any
// change is sent.
TEST(LinearIssues, AnEstimateIsAWholeNumberOrARefusal) {
  // The declaration is checked along with the value because 3.0 has to go out as 3 to fit an Int.
  // For 2.5 the refusal repeats the number as given.
  expect_sent_or_refused("estimate", "$estimate: Int",
                         {
                             {"a whole number", 5, "5", ""},
                             {"a whole number written as a decimal", 3.0, "3", ""},
                             {"a fraction", 2.5, "", "A Linear estimate is a whole number of points (not 2.5)"},
                         });
}

// A priority is taken by number or by the name Linear's screens give it, in
// any letter case; anything else is refused before a change is sent, and an
// update left with nothing to send is no update reported as made.
TEST(LinearIssues, APriorityByNumberOrNameOrARefusal) {
  // The cases share this beginning, and the rejected value follows as JSON: a text in quotes,
  // "Highest", but 7 and true bare.
  const std::string refusal = "Linear priority must be 0 to 4 or one of: Urgent, High, Medium, Normal, Low, No priority";
  // The names map to numbers: "uRGENT" to 1, "High" to 2 and "no priority" to 0. The text "0"
  // shows that digits in a text count as a number, and that 0 is a value to send and not a missing
  // one.
  expect_sent_or_refused("priority", "",
                         {
                             {"a number", 3, "3", ""},
                             {"a decimal text", "0", "0", ""},
                             {"a name", "High", "2", ""},
                             {"a name in another case", "uRGENT", "1", ""},
                             {"two words", "no priority", "0", ""},
                             {"an unknown name", "Highest", "", refusal + R"( (not "Highest"))"},
                             {"out of range", 7, "", refusal + " (not 7)"},
                             {"another type", true, "", refusal + " (not true)"},
                         });

  // An estimate of "big" is not refused for its own sake; it leaves the update with nothing to
  // send, which is then the error. An input that is empty from the start succeeds instead, as the
  // "nothing" case of the update test shows.
  FakeLinear linear([](const json::Value&) { return CannedReply{200, R"({"data":{"issue":)" + linear_issue(12) + "}}"}; });
  auto nothing = linear_update_issue(linear.client, "ENG-12", {std::nullopt, std::nullopt, std::nullopt, {{"estimate", "big"}}, {}});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(nothing.error().text(), "Nothing was changed on ENG-12: the update holds nothing Linear can set");
  for (const auto& body : linear.bodies()) EXPECT_EQ(query_of(body).find("mutation"), std::string::npos);
}

// Linear takes one assignee per issue: a list of one is that one, an empty
// list or a null unassigns, and anything longer or else is refused before a change is
// sent, never left out of one reported as made.
TEST(LinearIssues, TheOneAssigneeOrARefusal) {
  struct Case {
    std::string name;
    json::Value assignees;
    std::string created;  // the creation's variables
    std::string updated;  // the update's variables; "" when none is sent
    std::string error;
  };
  const std::string one = R"("assigneeId":"user-1")";
  // Unassigning differs between the two calls: a new issue has no assignee to clear, so the
  // creation leaves assigneeId out, while the update must send an explicit null. The refused cases
  // expect empty variables on both sides.
  const std::vector<Case> cases{
      {"a text", "user-1", R"({"teamId":"t","title":"T",)" + one + "}", R"({"issueId":"ENG-7",)" + one + "}", ""},
      {"a list of one", json::Array{"user-1"}, R"({"teamId":"t","title":"T",)" + one + "}",
       R"({"issueId":"ENG-7",)" + one + "}", ""},
      {"an empty list", json::Array{}, R"({"teamId":"t","title":"T"})", R"({"issueId":"ENG-7","assigneeId":null})", ""},
      {"null", nullptr, R"({"teamId":"t","title":"T"})", R"({"issueId":"ENG-7","assigneeId":null})", ""},
      {"two", json::Array{"user-1", "user-2"}, "", "", "Linear takes one assignee per issue, not 2"},
      {"a number", 5, "", "", "Linear assignee must be a user id or a list of one"},
      {"a list of a number", json::Array{5}, "", "", "Linear assignee must be a user id or a list of one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLinear linear([](const json::Value& body) {
      const std::string q = query_of(body);
      if (q.find("issueCreate") != std::string::npos) {
        return CannedReply{200, R"({"data":{"issueCreate":{"success":true,"issue":{"identifier":"ENG-9","url":"u9"}}}})"};
      }
      if (q.find("issueUpdate") != std::string::npos) return CannedReply{200, R"({"data":{"issueUpdate":{"success":true}}})"};
      if (q.find("team(id") != std::string::npos) return CannedReply{200, R"({"data":{"team":{"id":"t"}}})"};
      return CannedReply{200, R"({"data":{"issue":)" + linear_issue(7) + "}}"};
    });
    const FieldValues fields{{"assignees", c.assignees}};
    auto created = create_linear_issue(linear.client, {"T", std::nullopt, fields, {}});
    auto updated = linear_update_issue(linear.client, "ENG-7", {std::nullopt, std::nullopt, std::nullopt, fields, {}});
    // These stay empty unless the matching mutation was sent, so the two comparisons below also
    // check, for a refused value, that nothing went out.
    std::string create_sent;
    std::string update_sent;
    for (const auto& body : linear.bodies()) {
      if (query_of(body).find("issueCreate") != std::string::npos) create_sent = variables_of(body);
      if (query_of(body).find("issueUpdate") != std::string::npos) update_sent = variables_of(body);
    }
    EXPECT_EQ(create_sent, c.created);
    EXPECT_EQ(update_sent, c.updated);
    if (c.error.empty()) {
      EXPECT_TRUE(created) << created.error().text();
      EXPECT_TRUE(updated) << updated.error().text();
    } else {
      ASSERT_FALSE(created);
      ASSERT_FALSE(updated);
      EXPECT_EQ(created.error().text(), c.error);
      EXPECT_EQ(updated.error().text(), c.error);
      EXPECT_EQ(updated.error().code(), error::ErrorCode::invalid_operation);
    }
  }
}

TEST(LinearIssues, UpdateMovesToTheCompletedStateOrBack) {
  struct Case {
    std::string name;
    UpdateIssueInput input;
    std::string variables;  // of the update mutation; "" when none is sent
    std::string type = "started";  // of the issue's state
  };
  // "done" finds the completed state s3, and "open" on a completed issue finds s1. Other text is
  // matched against the states' ids and names. In "status entry" the status field wins over the
  // state: "close" alone would give s3, but s2 is sent. An empty input sends no mutation and still
  // succeeds.
  const std::vector<Case> cases{
      {"close", {std::nullopt, std::nullopt, std::string("done"), {}, {}}, R"({"issueId":"ENG-7","stateId":"s3"})"},
      {"reopen", {std::nullopt, std::nullopt, std::string("open"), {}, {}}, R"({"issueId":"ENG-7","stateId":"s1"})",
       "completed"},
      {"a workflow state by its id", {std::nullopt, std::nullopt, std::string("s2"), {}, {}},
       R"({"issueId":"ENG-7","stateId":"s2"})"},
      {"a workflow state by its name", {std::nullopt, std::nullopt, std::string("Canceled"), {}, {}},
       R"({"issueId":"ENG-7","stateId":"s4"})"},
      {"status entry", {std::string("T"), std::nullopt, std::string("close"), {{"status", "s2"}, {"labels", json::Array{"l1"}}}, {}},
       R"({"issueId":"ENG-7","title":"T","stateId":"s2","labelIds":["l1"]})"},
      // A null clears: Linear's null, and its priority 0 ("No priority").
      {"cleared",
       {std::nullopt, std::nullopt, std::nullopt,
        {{"assignees", nullptr}, {"priority", nullptr}, {"estimate", nullptr}, {"due_date", nullptr}}, {}},
       R"({"issueId":"ENG-7","assigneeId":null,"priority":0,"estimate":null,"dueDate":null})"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is held by reference, which works because the server is gone before the loop moves
    // on to the next case.
    FakeLinear linear([&c](const json::Value& body) {
      const std::string q = query_of(body);
      if (q.find("states") != std::string::npos) return CannedReply{200, kStates};
      if (q.find("issueUpdate") != std::string::npos) return CannedReply{200, R"({"data":{"issueUpdate":{"success":true}}})"};
      if (auto labels = label_pages(body)) return *labels;
      return CannedReply{200, R"({"data":{"issue":)" + linear_issue(7, c.type) + "}}"};
    });
    auto updated = update_tracker_issue(IssueTrackerClient{linear.client}, "ENG-7", c.input);
    ASSERT_TRUE(updated) << updated.error().text();
    std::string sent;
    for (const auto& body : linear.bodies()) {
      if (query_of(body).find("issueUpdate") != std::string::npos) sent = variables_of(body);
    }
    EXPECT_EQ(sent, c.variables);
  }
  // The team has no states at all, so a wish to close and an unknown state must each fail, with a
  // message of its own. The issue's answer names its team but no state, so it cannot count as
  // closed already.
  FakeLinear none([](const json::Value& body) {
    if (query_of(body).find("issue(id") != std::string::npos) return CannedReply{200, kOwnTeam};
    return CannedReply{200, R"({"data":{"team":{"states":{"nodes":[]}}}})"};
  });
  auto failed = linear_update_issue(none.client, "ENG-7", {std::nullopt, std::nullopt, std::string("closed"), {}, {}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(failed.error().text(), "No matching workflow state to close this issue");
  auto unknown = linear_update_issue(none.client, "ENG-7", {std::nullopt, std::nullopt, std::string("s9"), {}, {}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(unknown.error().text(), "No workflow state \"s9\" in the Linear team");
}

// Linear files an issue marked as a duplicate of another among the closed
// ones. Closing never moves an issue into the Duplicate state, though it
// comes first among the team's states.
TEST(LinearIssues, ADuplicateIsClosed) {
  const std::vector<std::pair<std::string, bool>> types{{"triage", false},   {"backlog", false},  {"unstarted", false},
                                                        {"started", false},  {"completed", true}, {"canceled", true},
                                                        {"duplicate", true}};
  for (const auto& [type, closed] : types) {
    // The conversion is tested without a server, on all seven types, for both the listing form and
    // the detail form, so the two cannot disagree about what is closed.
    auto issue = records::from_json<LinearIssue>(linear_issue(1, type));
    ASSERT_TRUE(issue) << issue.error().to_string();
    EXPECT_EQ(convert_linear_issue_to_info(*issue).is_closed, closed) << type;
    EXPECT_EQ(convert_linear_issue_to_detail(*issue).is_closed, closed) << type;
  }
  FakeLinear linear([](const json::Value& body) {
    const std::string q = query_of(body);
    if (q.find("states") != std::string::npos) {
      // Duplicate is placed first on purpose: a search for the first state that counts as closed
      // would pick s5, while the expected one is s3, of type completed.
      return CannedReply{200, R"({"data":{"team":{"states":{"nodes":[{"id":"s5","name":"Duplicate","type":"duplicate"},)"
                              R"({"id":"s1","name":"Backlog","type":"backlog"},{"id":"s3","name":"Done","type":"completed"}]}}}})"};
    }
    if (q.find("issueUpdate") != std::string::npos) return CannedReply{200, R"({"data":{"issueUpdate":{"success":true}}})"};
    return CannedReply{200, R"({"data":{"issue":)" + linear_issue(7) + "}}"};
  });
  auto closed = linear_update_issue(linear.client, "ENG-7", {std::nullopt, std::nullopt, std::string("close"), {}, {}});
  ASSERT_TRUE(closed) << closed.error().text();
  std::string sent;
  for (const auto& body : linear.bodies()) {
    if (query_of(body).find("issueUpdate") != std::string::npos) sent = variables_of(body);
  }
  EXPECT_EQ(sent, R"({"issueId":"ENG-7","stateId":"s3"})");
}

// "open" on an issue in any state that is not completed or canceled (and
// "close" on one that is) leaves the issue where it is: no state is looked
// for or set, and the answer shows the issue as it stands.
TEST(LinearIssues, OpeningAnOpenIssueOrClosingAClosedOneMovesNothing) {
  struct Case {
    std::string type;  // of the issue's state
    UpdateIssueInput input;
    std::string variables;  // of the update mutation; "" when none is sent
  };
  // The current type and the wish are weighed together. "close" on a duplicate sends nothing
  // because that already counts as closed, while "open" on it moves to s1. With a title as well,
  // an unneeded move is dropped but the title is still sent.
  const std::vector<Case> cases{
      {"started", {std::nullopt, std::nullopt, std::string("open"), {}, {}}, ""},
      {"unstarted", {std::nullopt, std::nullopt, std::string("reopen"), {}, {}}, ""},
      {"triage", {std::nullopt, std::nullopt, std::string("open"), {}, {}}, ""},
      {"completed", {std::nullopt, std::nullopt, std::string("close"), {}, {}}, ""},
      {"canceled", {std::nullopt, std::nullopt, std::string("done"), {}, {}}, ""},
      {"started", {std::string("T"), std::nullopt, std::string("open"), {}, {}}, R"({"issueId":"ENG-7","title":"T"})"},
      {"started", {std::nullopt, std::nullopt, std::string("close"), {}, {}}, R"({"issueId":"ENG-7","stateId":"s3"})"},
      {"canceled", {std::nullopt, std::nullopt, std::string("open"), {}, {}}, R"({"issueId":"ENG-7","stateId":"s1"})"},
      {"duplicate", {std::nullopt, std::nullopt, std::string("close"), {}, {}}, ""},
      {"duplicate", {std::nullopt, std::nullopt, std::string("open"), {}, {}}, R"({"issueId":"ENG-7","stateId":"s1"})"},
  };
  for (const auto& c : cases) {
    // The state is read without a check, so each case of this test has to set one.
    SCOPED_TRACE(c.type + " " + *c.input.state);
    FakeLinear linear([&c](const json::Value& body) {
      const std::string q = query_of(body);
      if (q.find("states") != std::string::npos) return CannedReply{200, kStates};
      if (q.find("issueUpdate") != std::string::npos) return CannedReply{200, R"({"data":{"issueUpdate":{"success":true}}})"};
      return CannedReply{200, R"({"data":{"issue":)" + linear_issue(7, c.type) + "}}"};
    });
    auto updated = linear_update_issue(linear.client, "ENG-7", c.input);
    ASSERT_TRUE(updated) << updated.error().text();
    std::string sent;
    bool states_read = false;
    for (const auto& body : linear.bodies()) {
      if (query_of(body).find("issueUpdate") != std::string::npos) sent = variables_of(body);
      states_read = states_read || query_of(body).find("states") != std::string::npos;
    }
    EXPECT_EQ(sent, c.variables);
    // The states are asked for exactly when a stateId is expected, which shows that an update
    // without a move skips that request too.
    EXPECT_EQ(states_read, c.variables.find("stateId") != std::string::npos);
    // With no mutation sent, the answer can only describe the issue as it was read, so its closed
    // flag must follow the type given in the case.
    if (c.variables.empty()) {
      EXPECT_EQ(updated->is_closed, c.type == "completed" || c.type == "canceled" || c.type == "duplicate");
    }
  }
}

TEST(LinearIssues, Comments) {
  FakeLinear linear([](const json::Value& body) {
    // Before it comments, the client asks for the issue's team, and this answers with the
    // connected one. The first recorded request is therefore that read and the second is the
    // mutation.
    if (query_of(body).find("issue(id") != std::string::npos) return CannedReply{200, kOwnTeam};
    return CannedReply{200, R"({"data":{"commentCreate":{"success":true,"comment":{"id":"c9","body":"hi","user":{"name":"Me"},"createdAt":"t"}}}})"};
  });
  auto comment = add_comment(IssueTrackerClient{linear.client}, "ENG-7", "hi");
  ASSERT_TRUE(comment) << comment.error().text();
  // The name of the comment's user becomes the author, and the other values are taken over as they
  // are.
  EXPECT_EQ(*comment, (IssueComment{"c9", "Me", "hi", "t"}));
  EXPECT_EQ(variables_of(linear.bodies()[0]), R"({"id":"ENG-7"})");
  EXPECT_EQ(variables_of(linear.bodies()[1]), R"({"issueId":"ENG-7","body":"hi"})");
  // As with a refused creation, the answer holds a comment but success is false, and the call must
  // fail. The comment here has no user member at all.
  linear.server.set_handler([](const RecordedRequest& r) {
    if (r.body.find("issue(id") != std::string::npos) return CannedReply{200, kOwnTeam};
    return CannedReply{200, R"({"data":{"commentCreate":{"success":false,"comment":{"id":"c","body":"b","createdAt":"t"}}}})"};
  });
  auto refused = linear_add_comment(linear.client, "ENG-7", "hi");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Linear comment creation failed");
}

}  // namespace
}  // namespace quaverlin::trackers
