// Trello through its REST API, served by a local HTTPS server with answers
// shaped like api.trello.com's.

#include <gtest/gtest.h>

#include <algorithm>

#include "records/record.hpp"
#include "trackers/issue_forms.hpp"
#include "trackers/issue_operations.hpp"
#include "trackers/request_checks.hpp"
#include "trackers/scoped_time_zone.hpp"
#include "trackers/tracker_server.hpp"
#include "trackers/trello_operations.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::compact;
using testing::query_value;
using testing::RecordedRequest;
using testing::ScopedTimeZone;
using testing::TrackerServer;

// The credentials as the end of a request's query string. The key and token are the ones
// FakeTrello gives its client, so a change to either has to be made in both places.
constexpr const char* kAuth = "key=0a1b2c3d4e5f&token=9fbcd3155de35566";

// Builds one card as Trello's JSON. The full id is "long" plus `id`, while the short link is `id`
// alone, so a test can tell which of the two the client used: issues are known by the short link.
// `members` is pasted in as raw JSON and must be a valid array. The text ends with the object's
// closing brace, which several tests pop off to append more fields.
std::string card(std::string_view id, std::string_view list, std::string_view activity, bool closed = false,
                 std::string_view members = R"(["m1"])") {
  return R"({"id":"long)" + std::string(id) + R"(","name":"Card )" + std::string(id) + R"(","desc":"- item",)"
         R"("url":"https://trello.com/c/)" + std::string(id) + R"(/card","shortLink":")" + std::string(id) +
         R"(","labels":[{"id":"l1","idBoard":"b","name":"Bug","color":"red"}],"idMembers":)" + std::string(members) +
         R"(,"members":[{"id":"m1","username":"ann","fullName":"Ann A"},{"id":"m2","username":"bob"}],)"
         R"("idList":")" + std::string(list) + R"(","closed":)" + (closed ? "true" : "false") +
         R"(,"dateLastActivity":")" + std::string(activity) + R"(","badges":{"comments":1},"idBoard":"B1"})";
}

// The closed list L0 sits between two open ones. Tests expect it to be missing from the supported
// states and refused as a target for a new card.
constexpr const char* kLists =
    R"([{"id":"L1","name":"To Do","closed":false},{"id":"L0","name":"Old","closed":true},{"id":"L2","name":"Doing","closed":false}])";

// Points the Trello client at a local server for as long as the object lives. The host override is
// set through free functions and not on the client, so the tests keep one FakeTrello alive at a
// time; the destructor of a second would clear the hosts the first still needs.
struct FakeTrello {
  // Members are initialized before this body runs, so the server already has its origin when it is
  // read here. The client is built before the hosts are set, which works because it looks the host
  // up when it sends a request.
  explicit FakeTrello(TrackerServer::Handler handler) : server(std::move(handler)) {
    TrackerHosts hosts;
    hosts.trello_api = server.origin();
    set_tracker_hosts_for_testing(hosts);
  }
  // Runs before the members are destroyed, so the override is gone by the time the server stops.
  ~FakeTrello() { clear_tracker_hosts_for_testing(); }
  TrackerServer server;
  TrelloClient client = new_trello_client("0a1b2c3d4e5f", "9fbcd3155de35566", "B1");
};

// `card_json` with Trello's id `id`, whose first eight hex digits are the
// card's creation time in Unix seconds.
std::string with_id(const std::string& card_json, std::string_view id) {
  // The id is replaced in the parsed object and not in the text, so the result holds one "id" key.
  // The short link stays as it was, and with it the id the issue is listed under.
  auto value = json::parse(card_json).value();
  value.as_object().insert_or_assign("id", std::string(id));
  return json::to_string(value);
}

// Made on 2026-01-01, 2026-01-02 and 2026-01-03 at midnight UTC.
constexpr std::string_view kMadeJan1 = "6955b900a1b2c3d4e5f60718";
// One day is 86400 seconds, 0x15180 in hex: 6955b900 + 15180 = 69570a80. The digits after the
// first eight are the same in the three ids, so the time alone tells them apart.
constexpr std::string_view kMadeJan2 = "69570a80a1b2c3d4e5f60718";
constexpr std::string_view kMadeJan3 = "69585c00a1b2c3d4e5f60718";

// Without a '?' `find` gives npos and `substr` keeps the whole target. Percent escapes are left as
// sent, which lets a test see how an id was encoded.
std::string path_of(const RecordedRequest& r) { return r.target.substr(0, r.target.find('?')); }

// The fake board returns the same three cards whatever the query says, so the order, the list
// filter and the "mine" filter seen in the result are the client's own work. The open or closed
// choice is checked through the query instead.
TEST(TrelloCards, ListingFiltersAndSortsTheBoardHere) {
  // `card_filter` is the value expected in the cards request's "filter" parameter; `ids` is the
  // expected order of the result.
  struct Case {
    std::string filter;
    IssueSort sort;
    bool mine;
    std::string card_filter;
    std::vector<std::string> ids;
  };
  // Last activity runs c2, c1, c3 and so does creation. The "closed" row still expects three cards
  // although the fake marks them open, because that choice is left to the server. The empty filter
  // asks for "all", and "mine" keeps c2 and c3, which have member m2. A list id asks for "open"
  // cards and then keeps those in L2, dropping c1.
  const std::vector<Case> cases{
      {"open", IssueSort::updated_desc, false, "open", {"c3", "c1", "c2"}},
      {"closed", IssueSort::updated_asc, false, "closed", {"c2", "c1", "c3"}},
      {"", IssueSort::created_asc, true, "all", {"c2", "c3"}},
      {"L2", IssueSort::created_desc, false, "open", {"c3", "c2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    FakeTrello trello([](const RecordedRequest& r) {
      const std::string path = path_of(r);
      if (path == "/1/boards/B1/lists") return CannedReply{200, kLists};
      // The account is m2, a member of c2 and c3 but not of c1.
      if (path == "/1/members/me") return CannedReply{200, R"({"id":"m2","username":"bob"})"};
      return CannedReply{200, "[" + with_id(card("c1", "L1", "2026-01-02"), kMadeJan2) + "," +
                                  with_id(card("c2", "L2", "2026-01-01", false, R"(["m2"])"), kMadeJan1) + "," +
                                  with_id(card("c3", "L2", "2026-01-03", false, R"(["m1","m2"])"), kMadeJan3) + "]"};
    });
    // The string "7" stands where the direct calls below pass std::nullopt. It changes nothing:
    // the board comes back as one page without a next cursor.
    auto page = list_tracker_issues(IssueTrackerClient{trello.client}, c.filter, c.sort, std::string("7"), c.mine);
    ASSERT_TRUE(page) << page.error().text();
    std::vector<std::string> ids;
    for (const auto& issue : page->issues) ids.push_back(issue.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_FALSE(page->next_cursor);
    EXPECT_EQ(records::to_json(page->supported_states),
              R"([{"id":"open","label":"All Open"},{"id":"closed","label":"All Closed"},{"id":"L1","label":"To Do"},)"
              R"({"id":"L2","label":"Doing"}])");
    // The account is looked up just when `mine` needs it, so the other cases must not spend a
    // request on it.
    bool asked_me = false;
    for (const auto& r : trello.server.requests()) {
      EXPECT_TRUE(r.target.ends_with(kAuth)) << r.target;
      // The credentials travel in the query, so no authorization header may appear beside them.
      EXPECT_EQ(r.headers.count("authorization"), 0U);
      asked_me = asked_me || path_of(r) == "/1/members/me";
      if (path_of(r) == "/1/boards/B1/cards") {
        EXPECT_EQ(query_value(r.target, "filter"), c.card_filter);
        // The list of fields is compared as a whole: a field the client starts to read must be
        // added here too. Badges are not asked for, which fits the null comment count expected
        // below.
        EXPECT_EQ(query_value(r.target, "fields"), "id,name,desc,url,shortLink,labels,idMembers,idList,closed,dateLastActivity");
      }
    }
    EXPECT_EQ(asked_me, c.mine);
  }
  // The lists request fails here, yet the listing must succeed: the lists feed the choice of
  // states, and the cards don't depend on them.
  FakeTrello trello([](const RecordedRequest& r) {
    if (path_of(r) == "/1/boards/B1/lists") return CannedReply{500, "down"};
    return CannedReply{200, "[" + with_id(card("c1", "L1", "2026-01-02T10:00:00.000Z"), kMadeJan1) + "]"};
  });
  auto page = trello_list_issues(trello.client, "open", IssueSort::updated_desc, std::nullopt, false);
  ASSERT_TRUE(page) << page.error().text();
  // The preview drops the Markdown bullet, "- item" giving "item". Ann is shown by her full name,
  // and bob, who has none, by his username. The creation time is read from the card's id and
  // written with milliseconds.
  EXPECT_EQ(records::to_json(page->issues),
            R"([{"id":"c1","url":"https://trello.com/c/c1/card","title":"Card c1","state":"open","is_closed":false,)"
            R"("labels":[{"name":"Bug","color":"red"}],"assignees":["Ann A","bob"],"created_at":"2026-01-01T00:00:00.000Z",)"
            R"("updated_at":"2026-01-02T10:00:00.000Z","body_preview":"item","comment_count":null}])");
  // With no lists to add, the two general states, open and closed, remain.
  EXPECT_EQ(page->supported_states.size(), 2U);
}

// A card's creation time is in its id: the created orders follow it, and
// not the card's last activity.
TEST(TrelloCards, TheCreatedOrdersFollowTheTimeInTheCardId) {
  // "odd" keeps the id "longodd" from card(), whose start is not hex, so no time can be read from
  // it.
  FakeTrello trello([](const RecordedRequest& r) {
    if (path_of(r) == "/1/boards/B1/lists") return CannedReply{200, kLists};
    // "old" was made first and touched last; "new" the other way round.
    return CannedReply{200, "[" + with_id(card("old", "L1", "2026-01-03T09:00:00.000Z"), kMadeJan1) + "," +
                                with_id(card("new", "L1", "2026-01-02T09:00:00.000Z"), kMadeJan2) + "," +
                                card("odd", "L1", "2026-01-01T09:00:00.000Z") + "]"};
  });
  struct Case {
    IssueSort sort;
    std::vector<std::string> ids;
  };
  // A card without a creation time counts as the oldest: "odd" comes last in created_desc and
  // first in created_asc. "old" and "new" swap places between the created and updated orders, so a
  // sort that used the wrong time would fail.
  for (const auto& c : std::vector<Case>{{IssueSort::created_desc, {"new", "old", "odd"}},
                                         {IssueSort::created_asc, {"odd", "old", "new"}},
                                         {IssueSort::updated_desc, {"old", "new", "odd"}},
                                         {IssueSort::updated_asc, {"odd", "new", "old"}}}) {
    auto page = trello_list_issues(trello.client, "open", c.sort, std::nullopt, false);
    ASSERT_TRUE(page) << page.error().text();
    std::vector<std::string> ids;
    std::vector<std::string> made;
    for (const auto& issue : page->issues) {
      ids.push_back(issue.id);
      made.push_back(issue.id + " " + issue.created_at);
    }
    EXPECT_EQ(ids, c.ids);
    // Sorted so that one expected list serves the four orders. The trailing space in "odd " is the
    // separator followed by an empty time.
    std::sort(made.begin(), made.end());
    // An id without a time in it gives no creation time rather than another time.
    EXPECT_EQ(made, (std::vector<std::string>{"new 2026-01-02T00:00:00.000Z", "odd ", "old 2026-01-01T00:00:00.000Z"}));
  }
}

// A detail is put together from two requests, the card with its comments and custom fields, and
// its attachments. The second may fail without losing the first.
TEST(TrelloCards, DetailWithCommentsAttachmentsAndCustomFields) {
  FakeTrello trello([](const RecordedRequest& r) {
    const std::string path = path_of(r);
    if (path == "/1/cards/c1/attachments") {
      // The three attachments differ in their previews: three sizes, two sizes with a wide gap,
      // and none. The 70 wide preview is passed over both times, for 150 in the first and 1200 in
      // the second, and an empty array gives no thumbnail.
      return CannedReply{200, R"([{"id":"a1","name":"shot.png","url":"https://trello.com/a1","mimeType":"image/png","bytes":0,)"
                              R"("date":"d","previews":[{"url":"p70","width":70},{"url":"p150","width":150},{"url":"p600","width":600}]},)"
                              R"({"id":"a2","name":"x","url":"u","previews":[{"url":"p70","width":70},{"url":"p1200","width":1200}]},)"
                              R"({"id":"a3","name":"y","url":"u","previews":[]}])"};
    }
    std::string body = card("c1", "L1", "2026-01-02", true);
    // Takes off the card's closing brace so that more fields can follow; the last piece appended
    // below closes it again.
    body.pop_back();
    body += R"(,"due":"2026-03-01T12:00:00.000Z",)";
    // Like Trello, the card holds its actions only when asked for them by type.
    if (query_value(r.target, "actions") == "commentCard") {
      body += R"("actions":[)"
              R"({"id":"x1","type":"commentCard","date":"t1","data":{"text":"First"},"memberCreator":{"id":"m1","username":"ann","fullName":"Ann A"}},)"
              R"({"id":"x2","type":"updateCard","date":"t2","data":{}},)"
              R"({"id":"x3","type":"commentCard","date":"t3","data":{}}],)";
    }
    // The three shapes a custom field value takes here: a chosen option given by its id, a typed
    // value in an object, and null. The first two become "cf_" plus the field's id in the
    // metadata, and the null one gives no entry.
    body += R"("customFieldItems":[{"id":"i1","idCustomField":"f1","idValue":"opt2"},)"
            R"({"id":"i2","idCustomField":"f2","value":{"text":"hello"}},{"id":"i3","idCustomField":"f3","value":null}]})";
    return CannedReply{200, body};
  });
  auto detail = fetch_tracker_issue_detail(IssueTrackerClient{trello.client}, "c1");
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_TRUE(detail->is_closed);
  EXPECT_EQ(detail->state, "closed");
  // The updateCard action is skipped even when the answer holds it. A comment without text or
  // creator is kept with empty strings, so one incomplete action doesn't fail the whole detail.
  EXPECT_EQ(records::to_json(detail->comments),
            R"([{"id":"x1","author":"Ann A","body":"First","created_at":"t1"},{"id":"x3","author":"","body":"","created_at":"t3"}])");
  ASSERT_EQ(detail->attachments.size(), 3U);
  EXPECT_EQ(detail->attachments[0].thumbnail_url, "p150");
  EXPECT_EQ(detail->attachments[0].size, 0U);
  EXPECT_EQ(detail->attachments[1].thumbnail_url, "p1200");
  EXPECT_FALSE(detail->attachments[2].thumbnail_url);
  EXPECT_EQ(json::to_string(json::Value(detail->metadata)),
            R"({"due_date":"2026-03-01T12:00:00.000Z","cf_f1":"opt2","cf_f2":"hello"})");

  // The same client now meets a server whose attachments request fails. The detail still arrives,
  // with an empty attachment list.
  trello.server.set_handler([](const RecordedRequest& r) {
    if (path_of(r) == "/1/cards/c1/attachments") return CannedReply{500, ""};
    return CannedReply{200, card("c1", "L1", "d")};
  });
  auto without = get_trello_issue_detail(trello.client, "c1");
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_TRUE(without->attachments.empty());
}

// Creating a card takes several requests in a fixed order, which the recorded list checks as a
// whole. The zone is set to UTC because the due day is sent as noon local time.
TEST(TrelloCards, CreationPicksTheFirstOpenListAndSetsCustomFields) {
  ScopedTimeZone utc("UTC");
  FakeTrello trello([](const RecordedRequest& r) {
    const std::string path = path_of(r);
    if (path == "/1/boards/B1/lists") return CannedReply{200, kLists};
    if (path == "/1/cards" && r.method == "POST") return CannedReply{200, card("new1", "L1", "d")};
    // The definitions give each field's type, and the type decides the shape of the value sent.
    // Field f5 is defined but has no input, so no write may name it.
    if (path == "/1/boards/B1/customFields") {
      return CannedReply{200, R"([{"id":"f1","name":"Done?","type":"checkbox"},{"id":"f2","name":"Points","type":"number"},)"
                              R"({"id":"f3","name":"Team","type":"list","options":[{"_id":"o1","value":{"text":"A"}}]},)"
                              R"({"id":"f4","name":"Note","type":"text"},{"id":"f5","name":"Other","type":"text"}])"};
    }
    return CannedReply{200, "{}"};
  });
  // Labels and assignees are given as arrays of ids and sent joined by commas. The null for cf_f4
  // leads to no request: a new card has nothing to clear.
  CreateIssueInput input{"New card", std::string("Body"),
                         {{"labels", json::Array{"l1", "l2"}}, {"assignees", json::Array{"m1"}}, {"due_date", "2026-04-01"},
                          {"cf_f1", true}, {"cf_f2", 2.5}, {"cf_f3", "o1"}, {"cf_f4", nullptr}},
                         {}};
  auto created = create_tracker_issue(IssueTrackerClient{trello.client}, input);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(*created, (CreatedIssue{"new1", "https://trello.com/c/new1/card"}));
  std::vector<std::string> seen;
  for (const auto& r : trello.server.requests()) {
    seen.push_back(r.method + " " + path_of(r) + (r.body.empty() ? "" : " " + compact(r.body)));
  }
  // The lists are read before the POST, which needs a list id, and the custom fields are written
  // after it, since their path needs the new card's full id. The checkbox and the number go out as
  // strings, "true" and "2.5", and the list field as the option's id.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /1/boards/B1/customFields",
                      "GET /1/boards/B1/lists",
                      R"(POST /1/cards {"idList":"L1","name":"New card","desc":"Body","idLabels":"l1,l2","idMembers":"m1","due":"2026-04-01T12:00:00.000Z"})",
                      R"(PUT /1/cards/longnew1/customField/f1/item {"value":{"checked":"true"}})",
                      R"(PUT /1/cards/longnew1/customField/f2/item {"value":{"number":"2.5"}})",
                      R"(PUT /1/cards/longnew1/customField/f3/item {"idValue":"o1"})"}));

  // A board with a closed list alone has nowhere to put a card, so creation is refused with an
  // error that names the reason.
  trello.server.set_handler([](const RecordedRequest&) { return CannedReply{200, R"([{"id":"L0","name":"Old","closed":true}])"}; });
  auto refused = create_trello_card(trello.client, CreateIssueInput{"x", std::nullopt, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), error::ErrorCode::invalid_operation);
  EXPECT_EQ(refused.error().text(), "No open lists found on Trello board");
}

// A list id can name a list of any board the account may write to: a card
// is created only in an open list of the connected board.
TEST(TrelloCards, CreationGoesOnlyToAnOpenListOfTheBoard) {
  struct Case {
    std::string list;
    std::string error;  // empty: created in that list
  };
  // L2 is open but not the first open list, so its row also shows that a chosen list wins over the
  // default L1. L9 is not on the board, and L0 is on it but closed.
  const std::vector<Case> cases{
      {"L2", ""},
      {"L9", "No open list \"L9\" on the Trello board"},
      {"L0", "No open list \"L0\" on the Trello board"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    FakeTrello trello([](const RecordedRequest& r) {
      if (path_of(r) == "/1/boards/B1/lists") return CannedReply{200, kLists};
      if (path_of(r) == "/1/cards" && r.method == "POST") return CannedReply{200, card("new1", "L2", "d")};
      return CannedReply{404, "{}"};
    });
    auto created = create_trello_card(trello.client, {"x", std::nullopt, {{"list_id", c.list}}, {}});
    // Stays empty when no POST was recorded, which is how the refused cases show that nothing was
    // created.
    std::string posted;
    for (const auto& r : trello.server.requests()) {
      if (r.method == "POST") posted = compact(r.body);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(created) << created.error().text();
      // A missing description is left out and not sent as an empty one, and "list_id" appears just
      // as the card's idList.
      EXPECT_EQ(posted, R"({"idList":")" + c.list + R"(","name":"x"})");
    } else {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().code(), error::ErrorCode::invalid_operation);
      EXPECT_EQ(created.error().text(), c.error);
      EXPECT_EQ(posted, "") << "no card is created";
    }
  }
}

// The edit form holds each value as its input shows it: a checkbox as a
// JSON bool, a date (custom or due) as its day; other values unchanged.
TEST(TrelloCards, TheEditFormShowsCheckboxesAndDatesAsTheyAre) {
  // The due date is shown as a day in the local zone, so the zone is fixed to make the expected
  // day hold on any machine.
  ScopedTimeZone utc("UTC");
  FakeTrello trello([](const RecordedRequest& r) {
    const std::string path = path_of(r);
    // The card's own items hold a field id and a value but no type, so the form has to take the
    // type from these definitions.
    if (path == "/1/boards/B1/customFields") {
      return CannedReply{200, R"([{"id":"cb","name":"Done?","type":"checkbox"},{"id":"off","name":"Off?","type":"checkbox"},)"
                              R"({"id":"dt","name":"Start","type":"date"},{"id":"tx","name":"Note","type":"text"}])"};
    }
    if (path == "/1/cards/c1") {
      std::string body = card("c1", "L1", "d");
      body.pop_back();
      return CannedReply{200, body + R"(,"due":"2026-03-01T12:00:00.000Z","customFieldItems":[)"
                                     R"({"idCustomField":"cb","value":{"checked":"true"}},)"
                                     R"({"idCustomField":"off","value":{"checked":"false"}},)"
                                     R"({"idCustomField":"dt","value":{"date":"2026-02-10T09:30:00.000Z"}},)"
                                     R"({"idCustomField":"tx","value":{"text":"2026-01-01T00:00:00.000Z"}}]})"};
    }
    return CannedReply{200, "[]"};
  });
  auto detail = get_trello_issue_detail(trello.client, "c1");
  ASSERT_TRUE(detail) << detail.error().text();
  const FormSchema schema = trello_form_schema(trello.client, *detail);
  std::vector<std::string> values;
  for (const auto& f : schema.fields) {
    // Labels and assignees are left aside so that the comparison covers the due date and the
    // custom fields.
    if (f.current_value && f.key != "labels" && f.key != "assignees") {
      values.push_back(f.key + "=" + json::to_string(*f.current_value));
    }
  }
  // An unchecked box is a real false, not a missing value. The text field holds something that
  // looks like a date and must stay whole, because the field's type decides and not the look of
  // the value.
  EXPECT_EQ(values, (std::vector<std::string>{R"(due_date="2026-03-01")", "cf_cb=true", "cf_off=false",
                                              R"(cf_dt="2026-02-10")", R"(cf_tx="2026-01-01T00:00:00.000Z")"}));
}

// Trello keeps the due date as an instant and shows it in the viewer's time
// zone: the day picked in the form is sent as noon of that day where the
// user is, and an instant set in Trello is shown as its day there.
TEST(TrelloCards, TheDueDayIsTheUsersOwnDay) {
  // Built once by a lambda called on the spot. The handler below captures it by reference, so it
  // must outlive each server that uses that handler.
  const std::string due_card = [] {
    std::string body = card("c1", "L1", "d");
    body.pop_back();
    return body + R"(,"due":"2027-03-04T23:30:00.000Z","customFieldItems":[]})";
  }();
  auto handler = [&](const RecordedRequest& r) {
    if (path_of(r) == "/1/boards/B1/customFields") return CannedReply{200, R"([{"id":"dt","name":"Start","type":"date"}])"};
    if (path_of(r) == "/1/cards/c1" && r.method == "GET") return CannedReply{200, due_card};
    return CannedReply{200, "[]"};
  };
  {
    // In early March New York is still on standard time, five hours behind UTC, so noon there is
    // 17:00 UTC in the writes expected below.
    ScopedTimeZone west("America/New_York");
    FakeTrello trello(handler);
    auto updated = trello_update_card(trello.client, "c1",
                                      {std::nullopt, std::nullopt, std::nullopt,
                                       {{"due_date", "2027-03-05"}, {"cf_dt", "2027-03-06"}}, {}});
    ASSERT_TRUE(updated) << updated.error().text();
    std::vector<std::string> writes;
    for (const auto& r : trello.server.requests()) {
      if (r.method == "PUT") writes.push_back(path_of(r) + " " + compact(r.body));
    }
    // The due date goes in the card's own PUT, and the custom date follows in a PUT of its own.
    // Both kinds of date use noon of the local day.
    EXPECT_EQ(writes, (std::vector<std::string>{R"(/1/cards/c1 {"due":"2027-03-05T17:00:00.000Z"})",
                                                R"(/1/cards/c1/customField/dt/item {"value":{"date":"2027-03-06T17:00:00.000Z"}})"}));
  }
  // The instant is 23:30 UTC on 4 March. In Berlin, one hour ahead, it is 00:30 on the 5th; in New
  // York it is 18:30 on the 4th. One stored value must therefore show two different days.
  for (const auto& [zone, day] : std::vector<std::pair<std::string, std::string>>{{"Europe/Berlin", "2027-03-05"},
                                                                                 {"America/New_York", "2027-03-04"}}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone local(zone);
    FakeTrello trello(handler);
    auto detail = get_trello_issue_detail(trello.client, "c1");
    ASSERT_TRUE(detail) << detail.error().text();
    const FormSchema schema = trello_form_schema(trello.client, *detail);
    const auto due = std::find_if(schema.fields.begin(), schema.fields.end(), [](const auto& f) { return f.key == "due_date"; });
    ASSERT_NE(due, schema.fields.end());
    // Has to stop the test when there is no value, since the next line dereferences it.
    ASSERT_TRUE(due->current_value);
    EXPECT_EQ(json::to_string(*due->current_value), "\"" + day + "\"");
  }
}

// Each update first reads the card, then writes. The cases check the body of the write, the
// refusal of a list that can't take the card, and a comment posted on a card.
TEST(TrelloCards, UpdateClosesReopensAndComments) {
  const auto board_with_lists = [](const RecordedRequest& r) {
    if (path_of(r) == "/1/cards/c1" && r.method == "GET") return CannedReply{200, card("c1", "L1", "d")};
    if (path_of(r) == "/1/boards/B1/lists") {
      return CannedReply{200, R"([{"id":"L1","name":"To do","closed":false},{"id":"L2","name":"Done","closed":false},)"
                              R"({"id":"L3","name":"Old","closed":true}])"};
    }
    return CannedReply{200, "[]"};
  };
  // `body` is the exact JSON expected in the first PUT.
  struct Case {
    UpdateIssueInput input;
    std::string body;
  };
  // "closed" archives the card and "done" reopens it. The state "done" doesn't match the list L2
  // by its name "Done", so no idList is sent; moving a card takes the list's id. An empty label
  // array is sent as an empty string, which is different from leaving labels out.
  const std::vector<Case> cases{
      {{std::nullopt, std::nullopt, std::string("closed"), {}, {}}, R"({"closed":true})"},
      {{std::nullopt, std::nullopt, std::string("done"), {}, {}}, R"({"closed":false})"},
      // A list from the status catalogue moves the card there.
      {{std::nullopt, std::nullopt, std::string("L2"), {}, {}}, R"({"closed":false,"idList":"L2"})"},
      {{std::string("T"), std::string("D"), std::nullopt, {{"labels", json::Array{}}, {"assignees", json::Array{"m1", "m2"}}}, {}},
       R"({"name":"T","desc":"D","idLabels":"","idMembers":"m1,m2"})"},
  };
  for (const auto& c : cases) {
    FakeTrello trello(board_with_lists);
    auto updated = update_tracker_issue(IssueTrackerClient{trello.client}, "c1", c.input);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(trello.server.requests()[0].method + " " + path_of(trello.server.requests()[0]), "GET /1/cards/c1")
        << "a card of the board";
    // Held in a local so that both iterators given to find_if come from the same container and
    // `put` stays valid afterwards.
    const auto requests = trello.server.requests();
    const auto put = std::find_if(requests.begin(), requests.end(), [](const RecordedRequest& r) { return r.method == "PUT"; });
    ASSERT_NE(put, requests.end());
    EXPECT_EQ(compact(put->body), c.body);
  }
  // A list of another board, or a closed one, never takes the card.
  for (const std::string list : {"L9", "L3"}) {
    // L9 is unknown to the board and L3 is closed. The refusal must come before the write, so no
    // PUT may be recorded.
    FakeTrello trello(board_with_lists);
    auto moved = update_tracker_issue(IssueTrackerClient{trello.client}, "c1", {std::nullopt, std::nullopt, list, {}, {}});
    ASSERT_FALSE(moved) << list;
    EXPECT_EQ(moved.error().text(), "No open list \"" + list + "\" on the Trello board");
    for (const auto& r : trello.server.requests()) EXPECT_NE(r.method, "PUT") << list;
  }
  FakeTrello trello([](const RecordedRequest& r) {
    if (r.method == "GET") return CannedReply{200, card("c1", "L1", "d")};
    return CannedReply{200, R"({"id":"act1","type":"commentCard","date":"t","data":{"text":"hi"},"memberCreator":{"username":"ann"}})"};
  });
  // The slash in the id must be sent as %2F. Left as it is, it would split the id into two path
  // segments and address something else.
  auto comment = add_comment(IssueTrackerClient{trello.client}, "c1/x", "hi");
  ASSERT_TRUE(comment) << comment.error().text();
  // The creator has no full name here, so the username becomes the author.
  EXPECT_EQ(*comment, (IssueComment{"act1", "ann", "hi", "t"}));
  // Index 1 because request 0 is the read of the card that comes before the comment is posted.
  EXPECT_EQ(path_of(trello.server.requests()[1]), "/1/cards/c1%2Fx/actions/comments");
  EXPECT_EQ(compact(trello.server.requests()[1].body), R"({"text":"hi"})");
}

// A null clears: the card's due date goes null, a custom field takes its
// empty value (a list field its empty choice).
TEST(TrelloCards, AnEditClearsTheDueDateAndCustomFields) {
  // The field types matter for clearing too: f3 is a list and f4 a text, and their empty values
  // have different shapes.
  FakeTrello trello([](const RecordedRequest& r) {
    if (path_of(r) == "/1/boards/B1/customFields") {
      return CannedReply{200, R"([{"id":"f3","name":"Team","type":"list"},{"id":"f4","name":"Note","type":"text"}])"};
    }
    if (r.method == "GET") return CannedReply{200, card("c1", "L1", "d")};
    return CannedReply{200, "{}"};
  });
  auto updated = update_tracker_issue(IssueTrackerClient{trello.client}, "c1",
                                      {std::nullopt, std::nullopt, std::nullopt,
                                       {{"due_date", nullptr}, {"cf_f3", nullptr}, {"cf_f4", nullptr}}, {}});
  ASSERT_TRUE(updated) << updated.error().text();
  std::vector<std::string> writes;
  for (const auto& r : trello.server.requests()) {
    if (r.method == "PUT") writes.push_back(path_of(r) + " " + compact(r.body));
  }
  // A null on an edit causes a write, unlike on creation, where a null custom field is skipped.
  // The writes address the card by the id the caller passed.
  EXPECT_EQ(writes, (std::vector<std::string>{R"(/1/cards/c1 {"due":null})",
                                              R"(/1/cards/c1/customField/f3/item {"idValue":""})",
                                              R"(/1/cards/c1/customField/f4/item {"value":""})"}));
}

// Covers two ways a message could carry the credentials: a server that repeats them in its answer,
// and a request that fails before any answer comes.
TEST(TrelloCards, KeyAndTokenNeverReachAMessage) {
  FakeTrello trello([](const RecordedRequest&) { return CannedReply{401, "invalid token 9fbcd3155de35566 for key 0a1b2c3d4e5f"}; });
  auto failed = get_trello_issue_detail(trello.client, "c1");
  ASSERT_FALSE(failed);
  // Each credential is replaced by "***" while the status and the rest of the server's text stay
  // readable.
  EXPECT_EQ(failed.error().text(), "Trello API error (401 Unauthorized): invalid token *** for key ***");
  // Moves the existing client to a port where no server is expected, so the connection itself
  // fails. FakeTrello's destructor clears this override as well.
  TrackerHosts nowhere;
  nowhere.trello_api = "https://127.0.0.1:1";
  set_tracker_hosts_for_testing(nowhere);
  auto unreachable = trello_add_comment(trello.client, "c1", "x");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text().starts_with("Trello request failed: ")) << unreachable.error().text();
  // The key and token are part of the request's URL, so an error text that quoted the URL would
  // give them away.
  EXPECT_EQ(unreachable.error().text().find("9fbcd3155de35566"), std::string::npos);
  EXPECT_EQ(unreachable.error().text().find("0a1b2c3d4e5f"), std::string::npos);
}

}  // namespace
}  // namespace quaverlin::trackers
