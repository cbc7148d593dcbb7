// The create and edit forms of each tracker, built from local HTTPS servers
// that answer like the trackers' list endpoints.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "json/write.hpp"
#include "records/record.hpp"
#include "trackers/issue_forms.hpp"
#include "trackers/tracker_server.hpp"

namespace quaverlin::trackers {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::TrackerServer;

// Builds the create and edit forms of several trackers from local servers and checks their fields,
// current values and choices. Handlers pick an answer by the path this returns, so the query
// strings of the list requests are not pinned here. Most edit tests start from the same edited
// issue and compare a short outline of the resulting form. Without a "?", find returns npos and
// the whole target is kept.
std::string path_of(const RecordedRequest& r) { return r.target.substr(0, r.target.find('?')); }

// "key:type:current" per field, the quick view of a form.
std::vector<std::string> outline(const FormSchema& schema) {
  // Values are written as JSON, so a type change shows: "weight:number:3" holds a number, while
  // `milestone:select:"2"` holds a string. A "-" means that the field has no current value at all.
  // The order of the fields is part of what is compared.
  std::vector<std::string> out;
  for (const auto& f : schema.fields) {
    out.push_back(f.key + ":" + std::string(records::enum_name(f.field_type)) + ":" +
                  (f.current_value ? json::to_string(*f.current_value) : "-"));
  }
  return out;
}

// Returns a pointer into `schema.fields`, or null when no field has the key. It is valid only
// while that schema lives unchanged, so callers keep the schema in a local variable. Some tests
// use the pointer directly and others expect the null.
const FormField* find_field(const FormSchema& schema, std::string_view key) {
  for (const auto& f : schema.fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// One issue serves several trackers, and it holds names, not ids. Each form has to map them to its
// own choices: milestone "v2" becomes "2" for GitHub and "11" for GitLab. The issue type and
// customfield_1 matter to the Jira form, and the id "7" appears in the paths of the fake servers.
IssueDetail edited_issue() {
  IssueDetail issue;
  issue.id = "7";
  issue.state = "In Progress";
  issue.labels = {{"backend", std::nullopt}, {"Review", std::nullopt}};
  issue.assignees = {"ann"};
  issue.metadata.insert_or_assign("milestone", "v2");
  issue.metadata.insert_or_assign("weight", 3);
  issue.metadata.insert_or_assign("issue_type", "Story");
  issue.metadata.insert_or_assign("customfield_1", json::Array{"x"});
  return issue;
}

// Covers the choice of an issue template, which replaces the ordinary fields, and then the edit
// form with the issue's values filled in.
TEST(IssueForms, GitHubTemplatesLabelsAssigneesMilestones) {
  // The template listing must point back at this server, whose address exists only once it has
  // started. The handler therefore captures this string by reference, and it is filled in before
  // the first request is made.
  std::string origin;
  TrackerServer server([&](const RecordedRequest& r) {
    const std::string p = path_of(r);
    if (p.ends_with("/labels")) return CannedReply{200, R"([{"name":"bug","color":"d73a4a"}])"};
    if (p.ends_with("/assignees")) return CannedReply{200, R"([{"login":"ann"},{"login":"bob"}])"};
    if (p.ends_with("/milestones")) return CannedReply{200, R"([{"number":1,"title":"v1"},{"number":2,"title":"v2"}])"};
    if (p.ends_with("/contents/.github/ISSUE_TEMPLATE")) {
      return CannedReply{200, R"([{"name":"a.yml","download_url":")" + origin + R"(/raw/a.yml"},)"
                              R"({"name":"b.yml","download_url":")" + origin + R"(/raw/b.yml"}])"};
    }
    if (p == "/raw/a.yml") return CannedReply{200, "name: Crash report\nbody:\n  - type: input\n    attributes:\n      label: Where\n"};
    if (p == "/raw/b.yml") return CannedReply{200, "name: Feature\nbody:\n  - type: textarea\n    id: idea\n    attributes:\n      label: Idea\n"};
    return CannedReply{404, "{}"};
  });
  origin = server.origin();
  const IssueTrackerClient client = new_github_issues_client(server.host(), "o", "r", "t");
  // A number is a zero-based index, so "1" and "+1" both pick the second template. A name must
  // match exactly: "Crash report" works and "crash report" does not. An index out of range or no
  // type gives the ordinary form. The first template's field has no id, so its key comes from the
  // label "Where".
  const std::vector<std::pair<std::optional<std::string>, std::string>> choices{
      {std::string("1"), "tmpl1_idea"}, {std::string("+1"), "tmpl1_idea"}, {std::string("Crash report"), "tmpl0_where"},
      {std::string("7"), "labels"},     {std::string("crash report"), "labels"}, {std::nullopt, "labels"}};
  for (const auto& [type, second] : choices) {
    auto schema = fetch_issue_form_schema(client, type, std::nullopt);
    ASSERT_TRUE(schema) << schema.error().text();
    // The size is asserted first because the next lines index the fields directly.
    ASSERT_GE(schema->fields.size(), 2U);
    EXPECT_EQ(schema->fields[1].key, second) << type.value_or("none");
    // The first field is the type selector. Its change has to reload the form, since the fields
    // that follow depend on the template chosen.
    EXPECT_TRUE(schema->fields[0].refresh_on_change);
  }
  auto edit = fetch_issue_form_schema(client, std::nullopt, edited_issue());
  ASSERT_TRUE(edit) << edit.error().text();
  // The issue type is "-" because the issue's "Story" matches neither template. The milestone is
  // found by its title and given as its number, in string form.
  EXPECT_EQ(outline(*edit), (std::vector<std::string>{"issue_type:select:-", R"(labels:multi_select:["backend","Review"])",
                                                       R"(assignees:multi_select:["ann"])", R"(milestone:select:"2")"}));
  EXPECT_EQ(find_field(*edit, "labels")->options[0].color, "d73a4a");
}

// The board has lists for "Doing" and "Review", and the issue carries "backend" and "Review".
// "Review" must therefore show up as the status and disappear from the labels field.
TEST(IssueForms, GitLabHoldsBoardListsApartFromLabels) {
  TrackerServer server([](const RecordedRequest& r) {
    const std::string p = path_of(r);
    if (p.ends_with("/labels")) return CannedReply{200, R"([{"name":"backend","color":"#f00"},{"name":"Review","color":"#0f0"}])"};
    if (p.ends_with("/members/all")) return CannedReply{200, R"([{"id":5,"username":"ann"},{"id":6,"username":"bob"}])"};
    // The edited issue knows its assignee by name, while the GitLab form works with user ids, so
    // the issue is read again to learn that ann is 5.
    if (p.ends_with("/issues/7")) return CannedReply{200, R"({"assignees":[{"id":5,"username":"ann"}]})"};
    if (p.ends_with("/milestones")) return CannedReply{200, R"([{"id":11,"title":"v2"}])"};
    if (p.ends_with("/boards")) return CannedReply{200, R"([{"id":1}])"};
    if (p.ends_with("/boards/1/lists")) return CannedReply{200, R"([{"label":{"name":"Doing"}},{"label":{"name":"Review"}}])"};
    return CannedReply{404, "{}"};
  });
  auto edit = fetch_issue_form_schema(new_gitlab_issues_client(server.host(), "g", "p", "t", true, false), std::nullopt,
                                      edited_issue());
  ASSERT_TRUE(edit) << edit.error().text();
  EXPECT_EQ(outline(*edit),
            (std::vector<std::string>{R"(status:select:"Review")", R"(issue_type:select:"issue")", R"(labels:multi_select:["backend"])",
                                      R"(assignees:multi_select:["5"])", R"(milestone:select:"11")", "due_date:date:-",
                                      "weight:number:3"}));
  EXPECT_EQ(find_field(*edit, "labels")->options.size(), 1U) << "a board list's label is not offered as a label";
  // The same server is used with boards off. The status field is then gone, and a new issue starts
  // with no values apart from the issue type.
  auto create = fetch_issue_form_schema(new_gitlab_issues_client(server.host(), "g", "p", "t", false, false), std::nullopt,
                                        std::nullopt);
  ASSERT_TRUE(create);
  EXPECT_EQ(outline(*create), (std::vector<std::string>{R"(issue_type:select:"issue")", "labels:multi_select:-",
                                                         "assignees:multi_select:-", "milestone:select:-", "due_date:date:-",
                                                         "weight:number:-"}));
}

// Checks two trackers with partial data: a Linear members request that fails, and Trello labels
// and custom fields that lack a name, a text or a known type.
TEST(IssueForms, LinearAndTrello) {
  TrackerServer server([](const RecordedRequest& r) {
    if (r.target == "/graphql") {
      // All Linear queries go to one path, so they are told apart by words in the body. The query
      // for the issue is tested first, because one that also mentions labels would otherwise be
      // taken for the team's labels.
      if (r.body.find("issue(id:") != std::string::npos) {
        return CannedReply{200, R"({"data":{"issue":{"labels":{"nodes":[{"id":"l1","name":"Review","color":"#fff"}]},"assignee":null}}})"};
      }
      if (r.body.find("states") != std::string::npos) {
        return CannedReply{200, R"({"data":{"team":{"states":{"nodes":[{"id":"s1","name":"In Progress","type":"started"}]}}}})"};
      }
      if (r.body.find("labels") != std::string::npos) {
        return CannedReply{200, R"({"data":{"team":{"labels":{"nodes":[{"id":"l1","name":"Review","color":"#fff"}]}}}})"};
      }
      // Any query not matched above lands here, and that is the one for the members.
      return CannedReply{500, "members down"};
    }
    const std::string p = path_of(r);
    if (p.ends_with("/labels")) return CannedReply{200, R"([{"id":"t1","name":""},{"id":"t2","name":"backend","color":"green"}])"};
    if (p.ends_with("/members")) return CannedReply{200, R"([{"id":"m1","username":"ann"},{"id":"m2","username":"b","fullName":"Bo"}])"};
    if (p == "/1/cards/7") return CannedReply{200, R"({"labels":[{"id":"t2","name":"backend","color":"green"}],"members":[{"id":"m1","username":"ann"}]})"};
    if (p.ends_with("/lists")) return CannedReply{200, R"([{"id":"L1","name":"To Do","closed":false}])"};
    if (p.ends_with("/customFields")) {
      // Option "o2" has no text and falls back to its id as the label. The field of type
      // "location" has no matching form field and is left out, which is why the outline goes from
      // cf_f1 to cf_f3.
      return CannedReply{200, R"([{"id":"f1","name":"Team","type":"list","options":[{"_id":"o1","value":{"text":"A"}},{"_id":"o2","value":{}}]},)"
                              R"({"id":"f2","name":"Odd","type":"location"},{"id":"f3","name":"Done","type":"checkbox"}])"};
    }
    return CannedReply{404, "{}"};
  });
  // These two clients are made without a host, unlike those for GitHub and GitLab, so their
  // addresses are redirected here. The setting is shared and not tied to a client, so it is
  // cleared at the end of the test.
  TrackerHosts hosts;
  hosts.linear_api = server.origin();
  hosts.trello_api = server.origin();
  set_tracker_hosts_for_testing(hosts);
  auto linear = fetch_issue_form_schema(new_linear_client("k", "ENG"), std::nullopt, edited_issue());
  ASSERT_TRUE(linear) << linear.error().text();
  // The state name "In Progress" is matched to the id s1. The label ids come from the issue's own
  // answer, so l1 is listed although the edited issue also names "backend".
  EXPECT_EQ(outline(*linear), (std::vector<std::string>{R"(status:select:"s1")", "priority:select:-", R"(labels:multi_select:["l1"])",
                                                         "estimate:number:-", "due_date:date:-"}))
      << "the failed members request leaves the assignee out";
  auto trello = fetch_issue_form_schema(new_trello_client("k", "t", "B"), std::nullopt, edited_issue());
  ASSERT_TRUE(trello) << trello.error().text();
  // The list is "-" because the issue's state "In Progress" matches no list on the board; there is
  // just "To Do".
  EXPECT_EQ(outline(*trello), (std::vector<std::string>{"list_id:select:-", R"(labels:multi_select:["t2"])", R"(assignees:multi_select:["m1"])",
                                                         "due_date:date:-", "cf_f1:select:-", "cf_f3:checkbox:-"}));
  EXPECT_EQ(records::to_json(find_field(*trello, "cf_f1")->options),
            R"([{"id":"o1","label":"A","color":null},{"id":"o2","label":"o2","color":null}])");
  // The label without a name is still offered, so it counts as the second choice.
  EXPECT_EQ(find_field(*trello, "labels")->options.size(), 2U);
  clear_tracker_hosts_for_testing();
}

// Each label and assignee of the edited issue is its field's current value
// and one of its choices, though the tracker's lists (one page of them) stop
// short of it: sent back untouched, the field keeps every one.
TEST(IssueForms, AnEditKeepsEveryLabelAndAssigneeTheIssueHas) {
  // Switches the servers' answers about the issue itself from good to failing halfway through the
  // test. It is atomic because the handler reads it while the test body writes it.
  std::atomic<bool> own_readable = true;
  TrackerServer server([&](const RecordedRequest& r) {
    const std::string p = path_of(r);
    if (r.target == "/graphql") {
      if (r.body.find("issue(id:") != std::string::npos) {
        // Label w1 and user u9 are missing from the team lists below on purpose. They can reach
        // the form only through this answer about the issue.
        return CannedReply{200, R"({"data":{"issue":{"labels":{"nodes":[{"id":"l1","name":"backend","color":"#f00"},)"
                                R"({"id":"w1","name":"Review","color":null}]},"assignee":{"id":"u9","name":"ann"}}}})"};
      }
      if (r.body.find("states") != std::string::npos) return CannedReply{200, R"({"data":{"team":{"states":{"nodes":[]}}}})"};
      if (r.body.find("labels") != std::string::npos) {
        return CannedReply{200, R"({"data":{"team":{"labels":{"nodes":[{"id":"l1","name":"backend","color":"#f00"}]}}}})"};
      }
      return CannedReply{200, R"({"data":{"team":{"members":{"nodes":[{"id":"u1","name":"bob"}]}}}})"};
    }
    // Trello: a colour-only label on the card, and a member no longer on the board.
    if (p == "/1/boards/B/labels") {
      return CannedReply{200, R"([{"id":"t1","name":"","color":"green"},{"id":"t2","name":"Bug","color":"red"}])"};
    }
    if (p == "/1/boards/B/members") return CannedReply{200, R"([{"id":"m1","username":"bob"}])"};
    if (p == "/1/cards/7") {
      if (!own_readable) return CannedReply{500, "down"};
      return CannedReply{200, R"({"labels":[{"id":"t1","name":"","color":"green"},{"id":"t2","name":"Bug","color":"red"}],)"
                              R"("members":[{"id":"m9","username":"ann"}]})"};
    }
    // Answers the remaining board requests, such as lists and custom fields, with nothing. It must
    // follow the labels and members of the board, which share the prefix.
    if (p.starts_with("/1/boards/B/")) return CannedReply{200, "[]"};
    // GitLab: one assignee past the members page.
    if (p == "/api/v4/projects/g%2Fp/issues/7") {
      if (!own_readable) return CannedReply{500, "down"};
      return CannedReply{200, R"({"assignees":[{"id":5,"username":"ann"},{"id":6,"username":"bob"}]})"};
    }
    // From here on the paths are matched by their ending, so GitHub and GitLab share the answers
    // for labels and milestones. The Trello paths have to be handled above, or their "/labels"
    // would be caught here too.
    if (p.ends_with("/members/all")) return CannedReply{200, R"([{"id":6,"username":"bob"}])"};
    if (p.ends_with("/labels")) return CannedReply{200, R"([{"name":"bug","color":"#f00"}])"};
    if (p.ends_with("/assignees")) return CannedReply{200, R"([{"login":"bob"}])"};
    if (p.ends_with("/milestones")) return CannedReply{200, "[]"};
    return CannedReply{404, "{}"};
  });
  // Redirects the trackers that take no host for as long as this object lives, so it has to stay
  // in scope until the last form is built.
  quaverlin::trackers::testing::ScopedTrackerHosts hosts(server.origin());
  struct Case {
    std::string tracker;
    IssueTrackerClient client;
    std::string labels;
    std::string assignees;
  };
  // The expected values differ in kind: GitHub uses names and logins, GitLab label names and user
  // ids, Linear and Trello ids throughout. Linear has a single assignee, so its value is a plain
  // string and not an array. The order matters, because two entries are used again by index below.
  const std::vector<Case> cases{
      {"GitHub", new_github_issues_client(server.host(), "o", "r", "t"), R"(["backend","Review"])", R"(["ann"])"},
      {"GitLab", new_gitlab_issues_client(server.host(), "g", "p", "t", false, false), R"(["backend","Review"])",
       R"(["5","6"])"},
      {"Linear", new_linear_client("k", "ENG"), R"(["l1","w1"])", R"("u9")"},
      {"Trello", new_trello_client("k", "t", "B"), R"(["t1","t2"])", R"(["m9"])"},
  };
  for (const auto& c : cases) {
    auto schema = fetch_issue_form_schema(c.client, std::nullopt, edited_issue());
    ASSERT_TRUE(schema) << c.tracker << ": " << schema.error().text();
    for (const auto& [key, wanted] : {std::pair{"labels", c.labels}, std::pair{"assignees", c.assignees}}) {
      const FormField* f = find_field(*schema, key);
      ASSERT_NE(f, nullptr) << c.tracker << " " << key;
      ASSERT_TRUE(f->current_value) << c.tracker << " " << key;
      EXPECT_EQ(json::to_string(*f->current_value), wanted) << c.tracker << " " << key;
      // A single value is wrapped in an array so that the check below works for Linear's one
      // assignee as well as for the lists.
      const json::Array ids = f->current_value->is_array() ? f->current_value->as_array() : json::Array{*f->current_value};
      for (const auto& id : ids) {
        // Being the current value is not enough: each id must also be among the options. For
        // GitLab, 5 is missing from the members answer, so the form has to add it from the issue.
        // The is_string test comes before as_string, so an id of another type fails the check.
        EXPECT_TRUE(std::any_of(f->options.begin(), f->options.end(),
                                [&](const auto& o) { return id.is_string() && o.id == id.as_string(); }))
            << c.tracker << " " << key << ": " << json::to_string(id) << " is not offered";
      }
    }
    if (c.tracker == "Trello") {
      // This label has an empty name, and its colour is shown in place of it.
      EXPECT_EQ(find_field(*schema, "labels")->options[0].label, "green");
    }
  }
  // Without the issue's own ids an edit shows no list it could not send back whole.
  own_readable = false;
  // Indexes 1 and 3 are GitLab and Trello, whose handlers look at the flag. Their assignee ids
  // come from the issue, so when it cannot be read the field is left out. Shown empty, it could be
  // sent back as an order to remove everyone.
  for (std::size_t i : {1U, 3U}) {
    auto schema = fetch_issue_form_schema(cases[i].client, std::nullopt, edited_issue());
    ASSERT_TRUE(schema) << cases[i].tracker;
    EXPECT_EQ(find_field(*schema, "assignees"), nullptr) << cases[i].tracker;
  }
}

// Jira describes its fields in two steps: the project's issue types, then the fields of one type.
// The edited issue has type "Story", so the server offers the fields under id 2 and no others.
TEST(IssueForms, JiraFieldsFromCreatemeta) {
  std::atomic<bool> labels_fail{false};
  TrackerServer server([&labels_fail](const RecordedRequest& r) {
    const std::string p = path_of(r);
    if (p == "/rest/api/3/issue/createmeta/PRJ/issuetypes") {
      return CannedReply{200, R"({"issueTypes":[{"id":"1","name":"Task"},{"id":"2","name":"Story"}],"total":2})"};
    }
    if (p == "/rest/api/3/issue/createmeta/PRJ/issuetypes/2") {
      // The set covers the kinds that need different treatment: a user, options identified by name
      // or by id, a custom field, free labels and a date. The summary is listed by Jira but is not
      // expected among the form's fields.
      return CannedReply{200, R"({"fields":[{"key":"summary","name":"Summary","required":true,"schema":{"type":"string"}},)"
                              R"({"key":"assignee","name":"Assignee","required":false,"schema":{"type":"user"}},)"
                              R"({"key":"components","name":"Components","required":false,"schema":{"type":"array","items":"component"},)"
                              R"("allowedValues":[{"id":"10","name":"UI"}]},)"
                              R"({"key":"priority","name":"Priority","required":false,"schema":{"type":"priority"},"allowedValues":[{"id":"3","name":"High"}]},)"
                              R"({"key":"customfield_1","fieldId":"customfield_1","name":"Env","required":false,)"
                              R"("schema":{"type":"array","items":"option","custom":"multiselect"},"allowedValues":[{"id":7,"value":"prod"}]},)"
                              R"({"key":"labels","name":"Labels","required":false,"schema":{"type":"array","items":"string"}},)"
                              R"({"key":"duedate","name":"Due","required":false,"schema":{"type":"date"}}]})"};
    }
    // The second user has no display name, so the account id has to serve as the label.
    if (p == "/rest/api/3/user/assignable/search") return CannedReply{200, R"([{"accountId":"u1","displayName":"Ann"},{"accountId":"u2"}])"};
    if (p == "/rest/api/3/label") {
      if (labels_fail) return CannedReply{500, "down"};
      return CannedReply{200, R"({"values":["backend","ops"],"isLast":true})"};
    }
    if (p == "/rest/api/3/issue/7/transitions") {
      // Two transitions lead to "Done". The status field offers a target once and keeps the first,
      // so 31 appears and 41 does not. The label is the name of the target state, not that of the
      // transition.
      return CannedReply{200, R"({"transitions":[{"id":"31","name":"Done","to":{"name":"Done"}},{"id":"41","name":"Close","to":{"name":"Done"}},)"
                              R"({"id":"11","name":"Back","to":{"name":"To Do"}}]})"};
    }
    return CannedReply{404, "{}"};
  });
  auto edit = fetch_issue_form_schema(new_jira_client(server.host(), "e", "t", "PRJ"), std::nullopt, edited_issue());
  ASSERT_TRUE(edit) << edit.error().text();
  EXPECT_EQ(outline(*edit),
            (std::vector<std::string>{R"(issue_type:select:"Story")", "assignee:select:-", "components:multi_select:-",
                                      "priority:select:-", R"(customfield_1:multi_select:["x"])",
                                      R"(labels:multi_select:["backend","Review"])", "duedate:date:-", "status:select:-"}));
  std::vector<std::string> value_types;
  for (const auto& f : edit->fields) value_types.push_back(std::string(records::enum_name(f.value_type)));
  // The list runs parallel to the outline above and tells how each value must be sent back.
  // Components go by option name, so their id is "UI" and not "10", while priority and the custom
  // field go by option id.
  EXPECT_EQ(value_types, (std::vector<std::string>{"plain", "account_id", "option_name", "option_id", "option_id", "plain",
                                                   "plain", "plain"}));
  EXPECT_EQ(records::to_json(find_field(*edit, "assignee")->options),
            R"([{"id":"u1","label":"Ann","color":null},{"id":"u2","label":"u2","color":null}])");
  EXPECT_EQ(find_field(*edit, "components")->options[0].id, "UI");
  // Jira gave this id as the number 7; option ids are strings in the form.
  EXPECT_EQ(find_field(*edit, "customfield_1")->options[0].id, "7");
  EXPECT_EQ(records::to_json(find_field(*edit, "status")->options),
            R"([{"id":"31","label":"Done","color":null},{"id":"11","label":"To Do","color":null}])");
  EXPECT_EQ(find_field(*edit, "labels")->options.size(), 2U);
  // Without the site's list the issue's own labels still stand in the field,
  // so an edit does not send them back as none.
  labels_fail = true;
  auto without_list = fetch_issue_form_schema(new_jira_client(server.host(), "e", "t", "PRJ"), std::nullopt, edited_issue());
  ASSERT_TRUE(without_list) << without_list.error().text();
  EXPECT_EQ(json::to_string(*find_field(*without_list, "labels")->current_value), R"(["backend","Review"])");

  // The types can still be read, but anything else is refused. Unlike the labels list, the fields
  // of the type are essential, so the whole form fails with Jira's error.
  server.set_handler([](const RecordedRequest& r) {
    if (path_of(r) == "/rest/api/3/issue/createmeta/PRJ/issuetypes") return CannedReply{200, R"({"issueTypes":[{"id":"1","name":"Task"}]})"};
    return CannedReply{401, "no"};
  });
  auto failed = fetch_issue_form_schema(new_jira_client(server.host(), "e", "t", "PRJ"), std::nullopt, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Jira API error (401 Unauthorized): no");
}

// Jira answers the fields of an issue type on pages keyed "fields" or
// "values"; an answer holding both is not read as either.
TEST(IssueForms, JiraCreatemetaFieldsUnderEitherKey) {
  struct Case {
    // The whole body of the fields answer, put together by hand, so that the key under which the
    // fields stand can vary.
    std::string answer;
    std::string error;  // "" when the form is built
  };
  const std::string priority = R"([{"key":"priority","name":"Priority","required":false,"schema":{"type":"priority"}}])";
  // The first two answers hold the same single field and must lead to the same form. The last has
  // both keys, and is refused even though both lists are empty.
  const std::vector<Case> cases{
      {R"({"fields":)" + priority + "}", ""},
      {R"({"startAt":0,"maxResults":200,"total":1,"values":)" + priority + "}", ""},
      {R"({"fields":[],"values":[]})", "duplicate field `fields`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case gets its own server, because the handler holds a reference to the case. The server
    // ends with the loop step, before that reference could go stale.
    TrackerServer server([&c](const RecordedRequest& r) {
      const std::string p = path_of(r);
      if (p == "/rest/api/3/issue/createmeta/PRJ/issuetypes") return CannedReply{200, R"({"issueTypes":[{"id":"2","name":"Story"}]})"};
      if (p == "/rest/api/3/issue/createmeta/PRJ/issuetypes/2") return CannedReply{200, c.answer};
      if (p == "/rest/api/3/user/assignable/search") return CannedReply{200, "[]"};
      if (p == "/rest/api/3/label") return CannedReply{200, R"({"values":[]})"};
      return CannedReply{404, "{}"};
    });
    auto create = fetch_issue_form_schema(new_jira_client(server.host(), "e", "t", "PRJ"), std::nullopt, std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(create);
      // The text is searched and not compared whole, since the message may hold more around this
      // part.
      EXPECT_NE(create.error().text().find(c.error), std::string::npos) << create.error().text();
      continue;
    }
    ASSERT_TRUE(create) << create.error().text();
    // No type was asked for, so the first one offered, "Story", is chosen and shown as the current
    // value. The priority field appears although the answer gave it no allowed values.
    EXPECT_EQ(outline(*create), (std::vector<std::string>{R"(issue_type:select:"Story")", "priority:select:-"}));
  }
}

// A pending invitation is a membership with no user yet, and a role may
// leave out whether it is estimated: neither takes a field off the form.
TEST(IssueForms, TaigaPendingInvitationsAndRolesWithoutComputable) {
  struct Case {
    std::string name;
    std::string memberships;
    std::string roles;
    std::vector<std::string> fields;  // "key=label" of the assignee and points fields
    std::string assignees;            // the Assignee field's options
  };
  const std::string ann = R"([{"id":"7","label":"Ann","color":null}])";
  // A membership with a null user adds no option. A role counts as estimated when "computable" is
  // missing or null, and is dropped only when it is false, as for "UX". A single estimated role
  // gives the plain label "Points"; with two, each label names its role.
  const std::vector<Case> cases{
      {"an invitation", R"([{"user":7,"full_name":"Ann"},{"user":null,"email":"x@example.com"}])",
       R"([{"id":10,"name":"Back","computable":true}])", {"assignees=Assignee", "points_10=Points"}, ann},
      {"roles without computable", R"([{"user":7,"full_name":"Ann"}])",
       R"([{"id":10,"name":"Back"},{"id":11,"name":"PO","computable":null},{"id":12,"name":"UX","computable":false}])",
       {"assignees=Assignee", "points_10=Points (Back)", "points_11=Points (PO)"}, ann},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerServer server([&c](const RecordedRequest& r) {
      const std::string p = path_of(r);
      if (p.ends_with("/memberships")) return CannedReply{200, c.memberships};
      if (p.ends_with("/roles")) return CannedReply{200, c.roles};
      if (p.ends_with("/points")) return CannedReply{200, R"([{"id":1,"name":"1","order":1}])"};
      // The project itself is an object, so it needs its own answer; the fallback below is an
      // empty list, which suits the other requests.
      if (p.ends_with("/projects/42")) return CannedReply{200, "{}"};
      return CannedReply{200, "[]"};
    });
    auto create = fetch_issue_form_schema(new_taiga_client(server.host(), "t", "42"), std::nullopt, std::nullopt);
    ASSERT_TRUE(create) << create.error().text();
    std::vector<std::string> fields;
    for (const auto& f : create->fields) {
      // The other fields are skipped so that the cases state just what memberships and roles
      // decide.
      if (f.key == "assignees" || f.key.starts_with("points_")) fields.push_back(f.key + "=" + f.label);
    }
    EXPECT_EQ(fields, c.fields);
    const FormField* assignees = find_field(*create, "assignees");
    // A missing field is turned into the text "no field", so the comparison fails with a readable
    // message instead of following a null pointer.
    EXPECT_EQ(assignees != nullptr ? records::to_json(assignees->options) : "no field", c.assignees);
  }
}

// Gives each project list a different quality, from filled to empty to failing, and checks which
// of them still lead to a field.
TEST(IssueForms, TaigaFromEightProjectLists) {
  TrackerServer server([](const RecordedRequest& r) {
    const std::string p = path_of(r);
    if (p.ends_with("/userstory-statuses")) return CannedReply{200, "[]"};
    if (p.ends_with("/priorities")) return CannedReply{200, R"([{"id":1,"name":"Low"}])"};
    // The failed request costs the form its severity field and nothing else.
    if (p.ends_with("/severities")) return CannedReply{500, ""};
    if (p.ends_with("/memberships")) return CannedReply{200, R"([{"user":7,"full_name":"Ann"},{"user":8}])"};
    if (p.ends_with("/userstory-custom-attributes")) {
      // The dropdown choices arrive as one comma-separated text. Splitting " prod, ,dev " and
      // trimming the parts leaves "prod" and "dev", with the blank part dropped. A field of an
      // unknown type such as "weird" is left out, while "richtext" is kept even with a null extra.
      return CannedReply{200, R"([{"id":3,"name":"Env","type":"dropdown","extra":" prod, ,dev "},{"id":4,"name":"Odd","type":"weird"},)"
                              R"({"id":5,"name":"Notes","type":"richtext","extra":null}])"};
    }
    if (p.ends_with("/points")) {
      return CannedReply{200, R"([{"id":1,"name":"3","order":3},{"id":2,"name":"1","order":1},{"id":3,"name":"?","order":1}])"};
    }
    if (p.ends_with("/roles")) {
      return CannedReply{200, R"([{"id":10,"name":"Back","computable":true},{"id":11,"name":"PO","computable":false},)"
                              R"({"id":12,"name":"Front","computable":true}])"};
    }
    if (p.ends_with("/swimlanes")) return CannedReply{200, "[]"};
    return CannedReply{404, "{}"};
  });
  auto create = fetch_issue_form_schema(new_taiga_client(server.host(), "t", "42"), std::nullopt, std::nullopt);
  ASSERT_TRUE(create) << create.error().text();
  std::vector<std::string> labels;
  for (const auto& f : create->fields) labels.push_back(f.key + "=" + f.label);
  // The status field stays although its list is empty, whereas the empty swimlanes give no field.
  // The role "PO" is marked as not computable and gets no points field.
  EXPECT_EQ(labels, (std::vector<std::string>{"status=Status", "assignees=Assignee", "priority=Priority",
                                              "points_10=Points (Back)", "points_12=Points (Front)", "labels=Tags",
                                              "ca_3=Env", "ca_5=Notes"}));
  // The points are sorted by their order value, not by id or name. Ids 2 and 3 both have order 1
  // and stay in the sequence in which they were answered, and id 1 with order 3 comes last.
  EXPECT_EQ(records::to_json(find_field(*create, "points_10")->options),
            R"([{"id":"2","label":"1","color":null},{"id":"3","label":"?","color":null},{"id":"1","label":"3","color":null}])");
  EXPECT_EQ(records::to_json(find_field(*create, "ca_3")->options),
            R"([{"id":"prod","label":"prod","color":null},{"id":"dev","label":"dev","color":null}])");
  // A member without a full name is still offered, with the user id as the label.
  EXPECT_EQ(records::to_json(find_field(*create, "assignees")->options[1]), R"({"id":"8","label":"8","color":null})");
  // The status is offered when editing but not when creating, and the field carries that in its
  // contexts. It still has a place in the schema of a new issue.
  EXPECT_EQ(create->fields[0].contexts, std::vector<FormFieldContext>{FormFieldContext::edit});
  EXPECT_FALSE(find_field(*create, "labels")->current_value);
}

}  // namespace
}  // namespace quaverlin::trackers
