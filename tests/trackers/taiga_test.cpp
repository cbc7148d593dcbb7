// Taiga through its REST API, served by a local HTTPS server with answers
// shaped like a Taiga server's.

#include <gtest/gtest.h>

#include <algorithm>

#include "records/record.hpp"
#include "trackers/issue_forms.hpp"
#include "trackers/issue_operations.hpp"
#include "trackers/request_checks.hpp"
#include "trackers/taiga_operations.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::compact;
using testing::RecordedRequest;
using testing::TrackerServer;

// Ids are built by putting "10" before the ref, so story 12 has id 1012 and story 100 has id
// 10100; routes that use an id must match that. version is pasted in as raw JSON, which lets a
// test pass "null". The empty and numeric tags and the null point value are there to be skipped by
// the reading code.
std::string story(int ref, bool closed = false, std::string_view version = "4") {
  return R"({"id":10)" + std::to_string(ref) + R"(,"ref":)" + std::to_string(ref) + R"(,"project":42,"subject":"Story )" +
         std::to_string(ref) + R"(","description":"# Plan","status":3,"status_extra_info":{"name":"In progress","color":"#f00"},)"
         R"("assigned_to":7,"assigned_to_extra_info":{"id":7,"username":"ann","full_name_display":"Ann A"},)"
         R"("owner_extra_info":{"username":"bob"},"tags":[["ui","#70728F"],["api",null],[],[3]],"is_closed":)" +
         (closed ? "true" : "false") + R"(,"created_date":"2026-01-01T00:00:00Z","modified_date":"2026-01-02T00:00:00Z",)"
         R"("version":)" + std::string(version) + R"(,"priority":2,"severity":null,"swimlane":null,"points":{"1":5,"2":null}})";
}

// The order matters to the tests that close and reopen: status 1 is the first open one and 5 the
// first closed one that is not archived. Status 6 is closed too, but archived, so it must not be
// picked for "close".
constexpr const char* kStatuses =
    R"([{"id":1,"name":"New","is_closed":false,"is_archived":false},{"id":3,"name":"In progress","is_closed":false,"is_archived":false},)"
    R"({"id":5,"name":"Done","is_closed":true,"is_archived":false},{"id":6,"name":"Archived","is_closed":true,"is_archived":true}])";

// Pairs a server with clients that talk to it. The object must outlive the calls made through its
// clients, since the server stops being there with it.
struct FakeTaiga {
  explicit FakeTaiga(TrackerServer::Handler handler) : server(std::move(handler)) {}
  TrackerServer server;
  // The extra slashes after the host are deliberate: the request targets and story URLs expected
  // below hold only if the client strips them.
  [[nodiscard]] TaigaClient client() const { return new_taiga_client("https://" + server.host() + "///", "tg_auth", "42"); }
};

// Without a '?' the find gives npos, and substr then returns the whole target, so targets with and
// without a query both work.
std::string path_of(const RecordedRequest& r) { return r.target.substr(0, r.target.find('?')); }

// Answers for the one story with ref 12 and id 1012. Neither the method nor the query is looked
// at, so a test that sends a PATCH has to answer it before falling back to this function: a PATCH
// of the attribute values would otherwise get the reading's answer, and one to an unlisted path a
// 404.
CannedReply story_routes(const RecordedRequest& r) {
  const std::string path = path_of(r);
  if (path == "/api/v1/userstories/by_ref") return {200, story(12)};
  if (path == "/api/v1/history/userstory/1012") {
    // Three shapes of history entry: h1 has a comment and a display name, h2 has an empty comment
    // and must not show up as one, and h3 has no user, which gives an empty author.
    return {200, R"([{"id":"h1","user":{"name":"Ann A","username":"ann"},"comment":"First","created_at":"t1","diff":{}},)"
                 R"({"id":"h2","user":{"username":"bob"},"comment":"","created_at":"t2"},)"
                 R"({"id":"h3","comment":"Anon","created_at":"t3"}])"};
  }
  if (path == "/api/v1/userstories/custom-attributes-values/1012") {
    // Version 3 differs from the story's own version 4, so a test can tell which of the two was
    // sent back. The null under "9" is a value that is present, not a missing one.
    return {200, R"({"attributes_values":{"8":"blue","9":null},"version":3,"user_story":1012})"};
  }
  if (path == "/api/v1/userstories/attachments") {
    // A negative id and a size of 0 check that the id is carried over as text and that zero is not
    // taken for an absent size.
    return {200, R"([{"id":-5,"name":"a.txt","attached_file":"https://t/a.txt","size":0,"created_date":"d","thumbnail_card_url":null}])"};
  }
  if (path == "/api/v1/userstory-statuses") return {200, kStatuses};
  return {404, "{}"};
}

TEST(TaigaStories, DetailJoinsHistoryAttributesAndAttachments) {
  FakeTaiga taiga(story_routes);
  auto detail = fetch_tracker_issue_detail(IssueTrackerClient{taiga.client()}, "12");
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ(detail->url, "https://" + taiga.server.host() + "/project/42/us/12");
  EXPECT_EQ(detail->state, "In progress");
  // Of the story's four tag entries only the two that carry a name are left; a null colour stays
  // null.
  EXPECT_EQ(records::to_json(detail->labels), R"([{"name":"ui","color":"#70728F"},{"name":"api","color":null}])");
  EXPECT_EQ(detail->assignees, std::vector<std::string>{"Ann A"});
  // The owner has no full_name_display, so the username is used, while the assignee above is shown
  // by the full name.
  EXPECT_EQ(detail->author, "bob");
  EXPECT_EQ(records::to_json(detail->comments),
            R"([{"id":"h1","author":"Ann A","body":"First","created_at":"t1"},{"id":"h3","author":"","body":"Anon","created_at":"t3"}])");
  EXPECT_EQ(records::to_json(detail->attachments),
            R"([{"id":"-5","filename":"a.txt","url":"https://t/a.txt","content_type":null,"size":0,"created_at":"d","thumbnail_url":null}])");
  // Numbers become text here. Nulls differ by kind: the unset severity, swimlane and point "2" are
  // left out, but the custom attribute "9" is kept as null.
  EXPECT_EQ(json::to_string(json::Value(detail->metadata)),
            R"({"status":"3","priority":"2","assignees":"7","points_1":"5","ca_8":"blue","ca_9":null})");
  // Checks the headers of every request the detail needed, not just the first, so a joined request
  // that skips the token or content type fails here.
  for (const auto& r : taiga.server.requests()) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer tg_auth");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
  }
  EXPECT_EQ(taiga.server.requests()[0].target, "/api/v1/userstories/by_ref?ref=12&project=42");

  // An issue id with query characters must stay one value. Unescaped, "12&project=1" would add a
  // second project parameter; escaped, it is sent as 12%26project%3D1 and project=42 remains the
  // only one. The call still succeeds because the route ignores the query.
  FakeTaiga crafted(story_routes);
  EXPECT_TRUE(get_taiga_issue_detail(crafted.client(), "12&project=1"));
  EXPECT_EQ(crafted.server.requests()[0].target, "/api/v1/userstories/by_ref?ref=12%26project%3D1&project=42");
}

TEST(TaigaStories, ListingPerStateSortAndAssignee) {
  // One listing call and what it must lead to: next_header says whether the server adds its
  // pagination header, target is the exact listing request, and next is the cursor handed back.
  struct Case {
    std::string filter;
    IssueSort sort;
    bool mine;
    std::optional<std::string> cursor;
    bool next_header;
    std::string target;
    std::optional<std::string> next;
  };
  const std::string base = "/api/v1/userstories?project=42&order_by=";
  // A leading '-' in order_by means descending. "open" also leaves out archived statuses while
  // "closed" does not; "+5" is read as status id 5; an empty filter adds no status condition. The
  // cursor is a page number, and the unreadable "x" falls back to page 1.
  const std::vector<Case> cases{
      {"open", IssueSort::updated_desc, false, std::nullopt, true,
       base + "-modified_date&page_size=100&page=1&status__is_archived=false&status__is_closed=false", "2"},
      {"closed", IssueSort::updated_asc, false, std::string("2"), false,
       base + "modified_date&page_size=100&page=2&status__is_closed=true", std::nullopt},
      {"+5", IssueSort::created_desc, true, std::nullopt, true,
       base + "-created_date&page_size=100&page=1&status=5&assigned_to=7", "2"},
      {"", IssueSort::created_asc, false, std::string("x"), false, base + "created_date&page_size=100&page=1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    FakeTaiga taiga([&](const RecordedRequest& r) {
      // Needed by the case with mine set: the current user's id, 7, is what turns into
      // assigned_to=7.
      if (path_of(r) == "/api/v1/users/me") return CannedReply{200, R"({"id":7,"username":"ann"})"};
      if (path_of(r) == "/api/v1/userstory-statuses") return CannedReply{200, kStatuses};
      // Two stories are far fewer than the page size of 100, so in these cases a next cursor can
      // come only from the header.
      CannedReply reply{200, "[" + story(1) + "," + story(2, true) + "]"};
      if (c.next_header) reply.headers.emplace_back("x-pagination-next", "https://t/api/v1/userstories?page=2");
      return reply;
    });
    auto page = list_tracker_issues(IssueTrackerClient{taiga.client()}, c.filter, c.sort, c.cursor, c.mine);
    ASSERT_TRUE(page) << page.error().text();
    std::string listing;
    // The listing is found by its path because user and status requests are recorded along with
    // it, and their order is not part of what is tested.
    for (const auto& r : taiga.server.requests()) {
      if (path_of(r) == "/api/v1/userstories") listing = r.target;
    }
    EXPECT_EQ(listing, c.target);
    EXPECT_EQ(page->next_cursor, c.next);
    // Stops the test on a wrong count, since the lines after it index into the list.
    ASSERT_EQ(page->issues.size(), 2U);
    // The second story has is_closed set while its status is still named "In progress"; the flag
    // decides.
    EXPECT_EQ(page->issues[1].state, "closed");
    // The description is "# Plan": the preview drops the heading mark.
    EXPECT_EQ(page->issues[0].body_preview, "Plan");
    // The two general states come first, followed by the project's statuses in the order served,
    // archived ones included.
    EXPECT_EQ(records::to_json(page->supported_states),
              R"([{"id":"open","label":"Open"},{"id":"closed","label":"Closed"},{"id":"1","label":"New"},)"
              R"({"id":"3","label":"In progress"},{"id":"5","label":"Done"},{"id":"6","label":"Archived"}])");
  }

  // A full page without Taiga's link still has a next page; a shorter one has none.
  for (const auto& [count, next] : std::vector<std::pair<int, std::optional<std::string>>>{{100, "2"}, {99, std::nullopt}}) {
    // The init-capture copies count into an ordinary variable, as a C++17 lambda cannot capture a
    // structured binding itself.
    FakeTaiga taiga([count = count](const RecordedRequest& r) {
      if (path_of(r) == "/api/v1/userstory-statuses") return CannedReply{200, kStatuses};
      std::string stories;
      // The comma goes before every story but the first, which keeps the joined text a valid JSON
      // array.
      for (int i = 1; i <= count; ++i) stories += (i > 1 ? "," : "") + story(i);
      return CannedReply{200, "[" + stories + "]"};
    });
    auto page = list_tracker_issues(IssueTrackerClient{taiga.client()}, "open", IssueSort::updated_desc, std::nullopt, false);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->issues.size(), static_cast<std::size_t>(count));
    // 100 stories fill the requested page_size, so page 2 is offered; with 99 there is nothing
    // more to ask for.
    EXPECT_EQ(page->next_cursor, next) << count;
  }
}

TEST(TaigaStories, CreationAndItsCustomAttributes) {
  FakeTaiga taiga([](const RecordedRequest& r) {
    // The id and ref differ so that a mix-up shows: the URL and the returned issue id use ref 99,
    // the PATCH of the attributes uses id 1099.
    if (r.method == "POST") return CannedReply{201, R"({"id":1099,"ref":99,"subject":"New"})"};
    return CannedReply{200, "{}"};
  });
  // Field values arrive as text or as numbers. Whole point values are sent either way, so "5"
  // becomes 5, while the 2.5 for points_8 is left out, as is the priority given as a number. A ca_
  // entry does not go into the creation body but into a request of its own, null included.
  CreateIssueInput input{"New", std::string(""),
                         {{"labels", json::Array{"ui"}}, {"assignees", "7"}, {"priority", 3}, {"severity", "2"},
                          {"points_7", 3}, {"points_9", "5"}, {"points_8", 2.5}, {"ca_12", nullptr}},
                         {}};
  auto created = create_tracker_issue(IssueTrackerClient{taiga.client()}, input);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, (CreatedIssue{"99", "https://" + taiga.server.host() + "/project/42/us/99"}));
  const auto seen = taiga.server.requests();
  // Exactly two requests: the creation and the attribute PATCH. The attribute values of a new
  // story are not read first, which is why the version sent below is 1.
  ASSERT_EQ(seen.size(), 2U);
  // The empty description is sent because it was given; a creation with no description at all
  // omits the key. Tags are plain names here, whereas an update sends pairs of name and colour.
  EXPECT_EQ(compact(seen[0].body),
            R"({"project":42,"subject":"New","description":"","tags":["ui"],"assigned_to":7,"severity":2,"points":{"7":3,"9":5}})");
  EXPECT_EQ(seen[1].method, "PATCH");
  EXPECT_EQ(seen[1].target, "/api/v1/userstories/custom-attributes-values/1099");
  EXPECT_EQ(compact(seen[1].body), R"({"attributes_values":{"12":null},"version":1})");
}

TEST(TaigaStories, UpdateChoosesTheClosingOrOpeningStatus) {
  struct Case {
    std::string name;
    UpdateIssueInput input;
    std::string body;
  };
  // Version 4 in each body comes from the story looked up first. In "status entry" the status
  // field wins over the state "close", "+8" is read as user 8, and the numeric swimlane is not
  // sent. In "cleared", null empties the tags with [] but unassigns with null.
  const std::vector<Case> cases{
      {"close", {std::nullopt, std::nullopt, std::string("close"), {}, {}}, R"({"version":4,"status":5})"},
      {"reopen", {std::nullopt, std::nullopt, std::string("open"), {}, {}}, R"({"version":4,"status":1})"},
      {"a status by its id", {std::nullopt, std::nullopt, std::string("3"), {}, {}}, R"({"version":4,"status":3})"},
      {"a status by its name", {std::nullopt, std::nullopt, std::string("Archived"), {}, {}}, R"({"version":4,"status":6})"},
      {"status entry", {std::string("T"), std::nullopt, std::string("close"),
                        {{"status", "3"}, {"labels", json::Array{"a"}}, {"swimlane", 4}, {"assignees", "+8"}}, {}},
       R"({"version":4,"subject":"T","status":3,"tags":[["a",null]],"assigned_to":8})"},
      {"cleared", {std::nullopt, std::nullopt, std::nullopt, {{"assignees", nullptr}, {"labels", nullptr}}, {}},
       R"({"version":4,"tags":[],"assigned_to":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaiga taiga([](const RecordedRequest& r) {
      // Tested before the shared routes, which know no path for changing a story and would answer
      // 404.
      if (r.method == "PATCH") return CannedReply{200, story(12)};
      return story_routes(r);
    });
    auto updated = update_tracker_issue(IssueTrackerClient{taiga.client()}, "12", c.input);
    ASSERT_TRUE(updated) << updated.error().text();
    std::string body;
    for (const auto& r : taiga.server.requests()) {
      if (r.method == "PATCH") body = compact(r.body);
    }
    EXPECT_EQ(body, c.body);
  }
  FakeTaiga taiga(story_routes);
  // "77" is neither the id nor the name of a status, and no general state either, so the update is
  // refused as a whole.
  auto unknown = update_tracker_issue(IssueTrackerClient{taiga.client()}, "12", {std::nullopt, std::nullopt, std::string("77"), {}, {}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "No story status \"77\" in the Taiga project");
  for (const auto& r : taiga.server.requests()) EXPECT_NE(r.method, "PATCH") << "nothing is changed";
}

// Closing and reopening follow what Taiga says of each status, not its name:
// the first closed status that is not archived, the first open one.
TEST(TaigaStories, CloseAndReopenGoByTheStatusesOwnFlags) {
  // The expected status is optional so that one table holds both the successful choices and the
  // refusals.
  struct Case {
    std::string name;
    std::string statuses;
    std::string state;
    std::optional<std::int64_t> status;  // none: refused, nothing sent
  };
  // Built so that names and positions mislead. For "close", 4 is closed but archived, so 5 is
  // taken. For "reopen", 1 is open but archived, so 2 is taken. A status without is_archived
  // counts as not archived.
  const std::string named_otherwise =
      R"([{"id":1,"name":"Archived","is_closed":false,"is_archived":true},{"id":2,"name":"New","is_closed":false},)"
      R"({"id":3,"name":"Done","is_closed":false},{"id":4,"name":"Old","is_closed":true,"is_archived":true},)"
      R"({"id":5,"name":"Shipped","is_closed":true},{"id":6,"name":"Blocked","is_closed":false}])";
  // In "no closed status" the only status is named "Closed" but flagged open: "closed" is refused
  // instead of being matched to that name.
  const std::vector<Case> cases{
      {"close", named_otherwise, "close", 5},
      {"reopen", named_otherwise, "reopen", 2},
      {"no closed status", R"([{"id":1,"name":"Closed","is_closed":false}])", "closed", std::nullopt},
      {"no open status", R"([{"id":1,"name":"New","is_closed":true}])", "open", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaiga taiga([&](const RecordedRequest& r) {
      // Comes before the shared routes, which would answer this path with kStatuses and ignore the
      // case's own list.
      if (path_of(r) == "/api/v1/userstory-statuses") return CannedReply{200, c.statuses};
      if (r.method == "PATCH") return CannedReply{200, story(12)};
      return story_routes(r);
    });
    auto updated = taiga_update_story(taiga.client(), "12", {std::nullopt, std::nullopt, c.state, {}, {}});
    std::string body;
    for (const auto& r : taiga.server.requests()) {
      if (r.method == "PATCH") body = compact(r.body);
    }
    if (c.status) {
      ASSERT_TRUE(updated) << updated.error().text();
      EXPECT_EQ(body, R"({"version":4,"status":)" + std::to_string(*c.status) + "}");
    } else {
      EXPECT_FALSE(updated) << "refused";
      // EXPECT_FALSE does not end the test, so this guard keeps error() from being read on a
      // result that holds a value.
      if (!updated) {
        EXPECT_EQ(updated.error().code(), error::ErrorCode::invalid_operation);
      }
      // body stays empty unless a PATCH was recorded, so this proves that the refusal came before
      // the change.
      EXPECT_EQ(body, "") << "nothing is changed";
    }
  }
}

// A story has one assignee, by user id: a list of one is that one, an empty
// list or a null unassigns, and anything else is refused before a change is sent,
// never left out of one reported as made.
TEST(TaigaStories, TheOneAssigneeByIdOrARefusal) {
  // One field value is run through both a creation and an update; an empty error means that both
  // must succeed.
  struct Case {
    std::string name;
    json::Value assignees;
    std::string created;  // the creation's body
    std::string updated;  // the update's body
    std::string error;
  };
  // "Nobody" is written differently by the two calls: a creation just omits assigned_to, while an
  // update has to send null to remove the assignee the story already has.
  const std::vector<Case> cases{
      {"an id", "7", R"({"project":42,"subject":"T","assigned_to":7})", R"({"version":4,"assigned_to":7})", ""},
      {"a list of one", json::Array{"7"}, R"({"project":42,"subject":"T","assigned_to":7})",
       R"({"version":4,"assigned_to":7})", ""},
      {"an empty list", json::Array{}, R"({"project":42,"subject":"T"})", R"({"version":4,"assigned_to":null})", ""},
      {"null", nullptr, R"({"project":42,"subject":"T"})", R"({"version":4,"assigned_to":null})", ""},
      {"two", json::Array{"7", "8"}, "", "", "Taiga takes one assignee per issue, not 2"},
      {"a username", "ann", "", "", "Taiga assignee is not a user id: ann"},
      {"a list of a username", json::Array{"ann"}, "", "", "Taiga assignee is not a user id: ann"},
      {"an object", json::Object{}, "", "", "Taiga assignee must be a user id or a list of one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaiga taiga([](const RecordedRequest& r) {
      if (r.method == "POST") return CannedReply{201, R"({"id":1099,"ref":99,"subject":"T"})"};
      if (r.method == "PATCH") return CannedReply{200, story(12)};
      return story_routes(r);
    });
    const FieldValues fields{{"assignees", c.assignees}};
    auto created = create_taiga_story(taiga.client(), {"T", std::nullopt, fields, {}});
    auto updated = taiga_update_story(taiga.client(), "12", {std::nullopt, std::nullopt, std::nullopt, fields, {}});
    std::string create_sent;
    std::string update_sent;
    // Creation and update share one server, so their bodies are told apart by method: POST is the
    // creation, PATCH the update.
    for (const auto& r : taiga.server.requests()) {
      if (r.method == "POST") create_sent = compact(r.body);
      if (r.method == "PATCH") update_sent = compact(r.body);
    }
    // Compared for refusals as well: both texts are then expected to be empty, so an error
    // returned after a body had gone out would fail.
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
    }
  }
}

// A priority text is the project's priority by its id or by its name in any
// letter case; an unknown name is refused before anything is changed.
TEST(TaigaStories, APriorityByIdOrNameOrARefusal) {
  struct Case {
    std::string name;
    std::string priority;
    std::string created;  // the creation's body
    std::string updated;  // the update's body
    std::string error;
  };
  // The id "5" is not among the priorities served (1 to 3) and is still sent as it is: numeric
  // text is not checked against the list. "normal" finds "Normal", id 2. The refusal names the
  // choices in the order served.
  const std::vector<Case> cases{
      {"an id", "5", R"({"project":42,"subject":"T","priority":5})", R"({"version":4,"priority":5})", ""},
      {"a name", "High", R"({"project":42,"subject":"T","priority":3})", R"({"version":4,"priority":3})", ""},
      {"a name in another case", "normal", R"({"project":42,"subject":"T","priority":2})", R"({"version":4,"priority":2})", ""},
      {"an unknown name", "Urgent", "", "",
       R"(Taiga priority must be a priority id or one of: Low, Normal, High (not "Urgent"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaiga taiga([](const RecordedRequest& r) {
      if (r.method == "POST") return CannedReply{201, R"({"id":1099,"ref":99,"subject":"T"})"};
      if (r.method == "PATCH") return CannedReply{200, story(12)};
      // Matches the whole target, query included, so asking for another project's priorities would
      // end in the 404 of the shared routes and fail the name cases.
      if (r.target == "/api/v1/priorities?project=42") {
        return CannedReply{200, R"([{"id":1,"name":"Low"},{"id":2,"name":"Normal"},{"id":3,"name":"High"}])"};
      }
      return story_routes(r);
    });
    const FieldValues fields{{"priority", c.priority}};
    auto created = create_taiga_story(taiga.client(), {"T", std::nullopt, fields, {}});
    auto updated = taiga_update_story(taiga.client(), "12", {std::nullopt, std::nullopt, std::nullopt, fields, {}});
    std::string create_sent;
    std::string update_sent;
    for (const auto& r : taiga.server.requests()) {
      if (r.method == "POST") create_sent = compact(r.body);
      if (r.method == "PATCH") update_sent = compact(r.body);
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
      EXPECT_EQ(updated.error().code(), error::ErrorCode::invalid_operation);
    }
  }
}

// Taiga replaces a story's custom attribute values whole: the ones sent are
// laid over those the story has, with that object's version; when they
// cannot be read, none is sent.
TEST(TaigaStories, CustomAttributesChangeOnlyTheOnesSent) {
  const std::string values_path = "/api/v1/userstories/custom-attributes-values/1012";
  // readable says whether the story's present values can be fetched; a PATCH is answered with
  // success in both cases.
  struct Case {
    std::string name;
    bool readable;
    std::string patch;  // the values' PATCH; empty: none sent
    std::string error;
  };
  // The story has 8 "blue" and 9 null. Sending 8 "red" and 10 as 5 gives all three: 8 replaced, 9
  // carried along and 10 added. Version 3 belongs to the values object; the story's own is 4.
  const std::vector<Case> cases{
      {"merged", true, R"({"attributes_values":{"8":"red","9":null,"10":5},"version":3})", ""},
      {"unreadable", false, "",
       "Custom attributes were not changed: Taiga API error (500 Internal Server Error): down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaiga taiga([&](const RecordedRequest& r) {
      if (r.method == "PATCH") return CannedReply{200, story(12)};
      // Only the reading fails, as the PATCH is answered above. If values were sent without having
      // been read, that request would be recorded and the empty patch expected here would not
      // match.
      if (path_of(r) == values_path && !c.readable) return CannedReply{500, "down"};
      return story_routes(r);
    });
    auto updated = taiga_update_story(taiga.client(), "12",
                                      {std::nullopt, std::nullopt, std::nullopt, {{"ca_8", "red"}, {"ca_10", 5}}, {}});
    std::string patch;
    for (const auto& r : taiga.server.requests()) {
      // The path is checked too, so that a PATCH of the story itself is not taken for one of its
      // attribute values.
      if (r.method == "PATCH" && path_of(r) == values_path) patch = compact(r.body);
    }
    EXPECT_EQ(patch, c.patch);
    if (c.error.empty()) {
      EXPECT_TRUE(updated) << updated.error().text();
    } else {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().text(), c.error);
    }
  }
}

// The tags field offers the project's tags and keeps the story's own, those
// the project no longer lists included; without the project's list only the
// story's are offered.
TEST(TaigaStories, TheTagsFieldOffersTheProjectsTagsAndKeepsTheStorys) {
  // "ui" is also among the project's tags and "legacy" is not; the options must list the first
  // once and still add the second.
  IssueDetail edited;
  edited.id = "12";
  edited.labels = {{"ui", std::nullopt}, {"legacy", std::string("#123")}};
  struct Case {
    std::string name;
    bool readable;
    std::optional<IssueDetail> issue;
    std::string options;
    std::optional<std::string> current;
  };
  const std::string project_tags = R"({"id":"backend","label":"backend","color":"#f00"},{"id":"ui","label":"ui","color":null})";
  const std::string legacy = R"({"id":"legacy","label":"legacy","color":"#123"})";
  // When editing, the project's tags come first, then the story's extra ones. A creation has no
  // story, so it has neither "legacy" nor a current value, which is not the same as an empty list.
  const std::vector<Case> cases{
      {"edit", true, edited, "[" + project_tags + "," + legacy + "]", R"(["ui","legacy"])"},
      {"create", true, std::nullopt, "[" + project_tags + "]", std::nullopt},
      {"edit without the project", false, edited,
       R"([{"id":"ui","label":"ui","color":null},)" + legacy + "]", R"(["ui","legacy"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaiga taiga([&](const RecordedRequest& r) {
      if (path_of(r) == "/api/v1/projects/42" && c.readable) {
        return CannedReply{200, R"({"id":42,"name":"P","tags_colors":{"backend":"#f00","ui":null}})"};
      }
      // Whatever else the form asks for gets a 404 as well, so the labels field must be built even
      // when those lookups fail.
      return CannedReply{404, "{}"};
    });
    const auto fields = build_taiga_form_fields(taiga.client(), c.issue);
    const auto tags = std::find_if(fields.begin(), fields.end(), [](const FormField& f) { return f.key == "labels"; });
    // Ends the test if there is no labels field, before the iterator is dereferenced.
    ASSERT_NE(tags, fields.end());
    EXPECT_EQ(records::to_json(tags->options), c.options);
    EXPECT_EQ(tags->current_value ? std::optional(json::to_string(*tags->current_value)) : std::nullopt, c.current);
  }
}

TEST(TaigaStories, CommentsAreReadBackFromTheHistory) {
  FakeTaiga taiga([](const RecordedRequest& r) {
    // A story whose version is null: the comment's PATCH is then expected to carry version 1.
    if (path_of(r) == "/api/v1/userstories/by_ref") return CannedReply{200, story(12, false, "null")};
    if (r.method == "PATCH") return CannedReply{200, "{}"};
    return story_routes(r);
  });
  auto comment = add_comment(IssueTrackerClient{taiga.client()}, "12", "Anon");
  ASSERT_TRUE(comment) << comment.error().text();
  // The PATCH answer holds no comment, so id and time can come only from the history, where h3 is
  // the entry with the text "Anon".
  EXPECT_EQ(*comment, (IssueComment{"h3", "", "Anon", "t3"}));
  // Index 1 is the PATCH, because the lookup of the story by its ref goes first.
  EXPECT_EQ(compact(taiga.server.requests()[1].body), R"({"comment":"Anon","version":1})");

  // From here the history holds only an entry with an empty comment, so the text just sent cannot
  // be found in it. The PATCH itself still succeeds, and the error says so: the comment was added,
  // only its reading back failed.
  taiga.server.set_handler([](const RecordedRequest& r) {
    if (path_of(r) == "/api/v1/history/userstory/1012") return CannedReply{200, R"([{"id":"h","comment":"","created_at":"t"}])"};
    if (r.method == "PATCH") return CannedReply{200, "{}"};
    return story_routes(r);
  });
  auto lost = taiga_add_comment(taiga.client(), "12", "x");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "Comment was added but not found in history");
}

TEST(TaigaStories, ClientBases) {
  EXPECT_EQ(new_taiga_client("https://taiga.example.com///", "", "").base_url, "https://taiga.example.com/api/v1");
  EXPECT_EQ(new_taiga_client("http://taiga.local", "", "").base_url, "http://taiga.local/api/v1");
  EXPECT_EQ(new_taiga_client("taiga.example.com", "", "").base_url, "https://taiga.example.com/api/v1");
}

}  // namespace
}  // namespace quaverlin::trackers
