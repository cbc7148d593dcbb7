// The issue commands over the web remote, for a project whose tracker is a
// GitLab-shaped server over HTTPS on loopback: pages of the list, one issue,
// create, update (a changed issue is answered as a conflict and left alone),
// comment, and the status groups chosen and kept in the settings file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "db/forge_tokens.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "settings/config_file.hpp"
#include "support/recording_https_server.hpp"
#include "support/scoped_env.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::issue_commands {
namespace {

using testing::CannedReply;
using testing::RecordedRequest;
using testing::RecordingHttpsServer;
using web_remote::json_string;

// Runs the issue commands as JSON steps through the signed-in web remote against a small GitLab
// imitation, then compares the answers, the events and the requests it received. The imitation
// keeps a single piece of state, the update time of issue 5, which a PUT moves forward; the
// conflict test depends on that order. The fixture supplies what the commands start from: a git
// remote that names the host and project, a config with status groups, and a token for that host.
// The server's record runs through the whole test, so later counts include earlier runs.
constexpr std::string_view kIssues = "/api/v4/projects/grp%2Fapp/issues";

// Most expectations compare this text whole, so the order of members counts too.
std::string text(const json::Value& value) { return json::to_string(value); }

// The member `key` of an object, null when either is missing.
const json::Value& at(const json::Value& value, std::string_view key) {
  // Static so that the returned reference stays valid after the call. Lookups can therefore be
  // nested: a missing outer member gives null, and a lookup in that gives null again.
  static const json::Value none;
  if (!value.is_object()) return none;
  const json::Value* found = value.as_object().find(key);
  return found ? *found : none;
}
// A missing or wrongly typed list counts as 0, so a test fails on the number instead of on a bad
// access.
std::size_t length(const json::Value& value) { return value.is_array() ? value.as_array().size() : 0; }

// The id is the digits 10 followed by the iid: issue 5 has id 105 and issue 101 has id 10101. The
// two never agree, so a test that expects "101" shows that the iid is what callers get.
std::string gl_issue(int iid, std::string_view updated_at = "2026-01-02T00:00:00.000Z") {
  const std::string n = std::to_string(iid);
  return R"({"id":10)" + n + R"(,"iid":)" + n + R"(,"project_id":7,"title":"Fix )" + n +
         R"(","description":"Body )" + n + R"(","state":"opened","created_at":"2026-01-01T00:00:00.000Z",)"
         R"("updated_at":")" + std::string(updated_at) + R"(","labels":["Doing"],)"
         R"("assignees":[{"id":5,"username":"ann"}],"author":{"id":6,"username":"bob"},"user_notes_count":0,)"
         R"("web_url":"https://gitlab.example.com/grp/app/-/issues/)" + n + R"("})";
}

// Builds count issues with consecutive iids: gl_page(101, 3) holds 101, 102 and 103. The comma
// goes before every issue but the first.
std::string gl_page(int first, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i > 0 ? "," : "") + gl_issue(first + i);
  return out + "]";
}

// Answers like GitLab's REST API for the issues of "grp/app".
class FakeGitLab {
 public:
  CannedReply answer(const RecordedRequest& r) {
    // Reading and changing updated_at_ both happen under this lock, so a PUT and a GET handled on
    // different threads cannot collide.
    std::lock_guard lock(mutex_);
    const std::string issues(kIssues);
    // Spells out the one order and filter the list tests expect. A request sorted by creation
    // time, or for another state, would match nothing and get the 404.
    const std::string list = issues + "?state=opened&per_page=100&order_by=updated_at&sort=desc&page=";
    // A full page, 100 issues for per_page=100, is what lets the command offer a next page; the 3
    // issues of page 2 end the list.
    if (r.method == "GET" && r.target == list + "1") return {200, gl_page(1, 100)};
    if (r.method == "GET" && r.target == list + "2") return {200, gl_page(101, 3)};
    if (r.method == "GET" && r.target == issues + "/5") return {200, gl_issue(5, updated_at_)};
    if (r.method == "GET" && r.target == issues + "/5/notes?per_page=100&sort=asc") {
      return {200, R"([{"id":70,"body":"first note","author":{"id":6,"username":"bob"},"created_at":"2026-01-03T00:00:00Z","system":false}])"};
    }
    if (r.method == "POST" && r.target == issues) return {201, gl_issue(200)};
    if (r.method == "PUT" && r.target == issues + "/5") {
      // Only the time changes; the title sent is not kept. From here on, a GET of issue 5 shows
      // the later time, which makes an update based on the old one stale.
      updated_at_ = "2026-01-05T00:00:00.000Z";
      return {200, gl_issue(5, updated_at_)};
    }
    if (r.method == "POST" && r.target == issues + "/5/notes") {
      return {201, R"({"id":71,"body":"looks good","author":{"id":5,"username":"ann"},"created_at":"2026-01-04T00:00:00Z","system":false})"};
    }
    // Repeats the method and target, so a request with an unexpected URL can be recognised in the
    // error it causes.
    return {404, R"({"message":"404 Not found )" + r.method + " " + r.target + R"("})"};
  }

 private:
  std::mutex mutex_;
  std::string updated_at_ = "2026-01-02T00:00:00.000Z";
};

class IssuesOverWebRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    scoped_.set("SSL_CERT_FILE", server_.ca_file().string());
    auto& app = remote_.app;
    // The config names no project, so the host and "grp/app" come from this remote; in the API
    // path the slash is written as %2F.
    app.repo().add_remote("origin", "https://" + host() + "/grp/app.git");
    std::filesystem::create_directories(std::filesystem::path(app.repo_path()) / ".zorv");
    // Only "Active" carries a default flag, and the answers have to leave the flag out for "Done"
    // instead of reporting false.
    std::ofstream(std::filesystem::path(app.repo_path()) / ".zorv" / "project.yaml")
        << "issue_tracker:\n  type: gitlab\n  status_groups:\n    - name: Active\n      statuses: [open]\n"
           "      default: true\n    - name: Done\n      statuses: [closed]\n";
    auto db = app.state().db().get().value();
    // Stored under the same host and port as the git remote. Unlike a Jira or Linear project, this
    // one is not linked to its account by a separate call.
    db::NewForgeToken token{"gl", host(), "gitlab", "glpat-test", std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt};
    ASSERT_TRUE(db::insert_forge_token(db, token));
  }

  // A loopback name that reads as a GitLab host in a remote URL.
  std::string host() const { return "gitlab.localhost:" + server_.host().substr(server_.host().rfind(':') + 1); }
  std::string request(const std::string& command, const std::string& params) {
    return web_remote::request_step(command, params);
  }
  std::string project() const { return R"("project_id":)" + json_string(remote_.app.project_id()); }
  json::Array run(const std::vector<std::string>& steps) { return remote_.run_signed_in(steps); }
  // "METHOD target" of every request the tracker received.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  testing::ScopedEnv scoped_{"SSL_CERT_FILE", std::nullopt};
  FakeGitLab gitlab_;
  // Captures this and uses gitlab_, so gitlab_ has to be declared first: it is then built before
  // the server can call it and destroyed after the server is gone.
  RecordingHttpsServer server_{[this](const RecordedRequest& r) { return gitlab_.answer(r); }};
  web_remote::ServerFixture remote_;
};

TEST_F(IssuesOverWebRemote, PagesTheListAndReadsOneIssue) {
  // "CREATED_ASC" is no known sort text and falls back to newest update first, which is the only
  // order the fake answers. The second call hands back the cursor "2" from the first, and its null
  // state_filter counts as no filter.
  auto results = run({
      request("list_issues", "{" + project() + R"(,"sort":"CREATED_ASC"})"),
      request("list_issues", "{" + project() + R"(,"state_filter":null,"cursor":"2"})"),
      request("get_issue_detail", "{" + project() + R"(,"issue_id":"5"})"),
      request("get_issue_tracker_capabilities", "{" + project() + "}"),
  });
  ASSERT_EQ(results.size(), 4U) << text(json::Value(results));
  const json::Value& first = at(results[0], "result");
  EXPECT_EQ(length(at(first, "issues")), 100U);
  // The cursor is the number of the next page, passed as a string.
  EXPECT_EQ(text(at(first, "next_cursor")), R"("2")");
  // Callers see "open", although GitLab's own word in the query and in the issues is "opened".
  EXPECT_EQ(text(at(first, "supported_states")),
            R"([{"id":"open","label":"Open"},{"id":"closed","label":"Closed"}])");
  const json::Value& second = at(results[1], "result");
  ASSERT_EQ(length(at(second, "issues")), 3U);
  // Issue 101 follows directly on the 100 of the first page, so none is skipped or repeated.
  EXPECT_EQ(text(at(at(second, "issues").as_array()[0], "id")), R"("101")");
  // Three issues do not fill a page of 100, so there is nothing further to fetch.
  EXPECT_TRUE(at(second, "next_cursor").is_null());
  const json::Value& detail = at(results[2], "result");
  EXPECT_EQ(text(at(detail, "title")), R"("Fix 5")");
  EXPECT_EQ(text(at(detail, "description")), R"("Body 5")");
  EXPECT_EQ(text(at(detail, "comments")),
            R"([{"id":"70","author":"bob","body":"first note","created_at":"2026-01-03T00:00:00Z"}])");
  EXPECT_EQ(text(results[3]),
            R"({"id":4,"result":{"can_create":true,"can_edit":true,"can_close_reopen":true,"can_comment":true,)"
            R"("can_attach":false}})");
  // A personal access token goes in GitLab's own header.
  for (const auto& r : server_.requests()) {
    // Stops before at(), which would throw on a missing header.
    ASSERT_TRUE(r.headers.contains("private-token")) << r.target;
    EXPECT_EQ(r.headers.at("private-token"), "glpat-test");
  }
}

TEST_F(IssuesOverWebRemote, CreatesUpdatesAndComments) {
  const std::string notes = std::string("GET ") + std::string(kIssues) + "/5/notes?per_page=100&sort=asc";
  const std::string get = std::string("GET ") + std::string(kIssues) + "/5";
  // Each change is followed by a wait for its event, so the two events cannot be confused: the
  // first has to name issue 200, the second issue 5.
  auto results = run({
      request("create_issue", "{" + project() + R"(,"title":"New one","description":"Steps"})"),
      R"({"op":"await_event","conn":"a","event":"issues:changed"})",
      // The same instant as the tracker's "2026-01-02T00:00:00.000Z", spelled otherwise.
      request("update_issue", "{" + project() + R"(,"issue_id":"5","title":"Renamed",)"
                                                R"("expected_updated_at":"2026-01-02T00:00:00Z"})"),
      R"({"op":"await_event","conn":"a","event":"issues:changed"})",
  });
  ASSERT_EQ(results.size(), 4U) << text(json::Value(results));
  EXPECT_EQ(text(results[0]), R"({"id":1,"result":{"id":"200","url":"https://gitlab.example.com/grp/app/-/issues/200"}})");
  EXPECT_EQ(text(results[1]), R"({"event":"issues:changed","payload":{"projectId":)" +
                                  json_string(remote_.app.project_id()) + R"(,"issueId":"200"}})");
  const json::Value& updated = at(results[2], "result");
  EXPECT_EQ(text(at(updated, "type")), R"("success")");
  // The time set by the PUT, not the one the caller sent, so the answer holds the issue as it is
  // after the change.
  EXPECT_EQ(text(at(at(updated, "detail"), "updated_at")), R"("2026-01-05T00:00:00.000Z")");
  EXPECT_EQ(text(results[3]), R"({"event":"issues:changed","payload":{"projectId":)" +
                                  json_string(remote_.app.project_id()) + R"(,"issueId":"5"}})");
  const auto requests = server_.requests();
  // One request creates, two read issue 5 and its notes, and the fourth is the PUT. Two more
  // follow the PUT and are only counted here.
  ASSERT_EQ(requests.size(), 6U) << ::testing::PrintToString(sent());
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST " + std::string(kIssues));
  // Parsed and written again so that spacing in the body does not matter.
  EXPECT_EQ(json::to_string(json::parse(requests[0].body).value()), R"({"title":"New one","description":"Steps"})");
  EXPECT_EQ(sent()[1], get);
  EXPECT_EQ(sent()[2], notes);
  EXPECT_EQ(sent()[3], "PUT " + std::string(kIssues) + "/5");
  // Only the field that was given is sent. The description stays out, and so does
  // expected_updated_at, which is for the command's own check.
  EXPECT_EQ(json::to_string(json::parse(requests[3].body).value()), R"({"title":"Renamed"})");

  // The issue has changed since: the caller's version is refused and nothing is sent.
  auto later = run({
      request("update_issue", "{" + project() + R"(,"issue_id":"5","title":"Stale",)"
                                                R"("expected_updated_at":"2026-01-02T00:00:00.000Z"})"),
      request("add_issue_comment", "{" + project() + R"(,"issue_id":"5","body":"looks good"})"),
      R"({"op":"await_event","conn":"a","event":"issues:changed"})",
      request("add_issue_comment", "{" + project() + R"(,"issue_id":"5","body":null})"),
  });
  ASSERT_EQ(later.size(), 4U) << text(json::Value(later));
  const json::Value& conflict = at(later[0], "result");
  EXPECT_EQ(text(at(conflict, "type")), R"("conflict")");
  // The conflict brings the current issue along, with the time the earlier PUT gave it, so the
  // caller can start again from that.
  EXPECT_EQ(text(at(at(conflict, "latest"), "updated_at")), R"("2026-01-05T00:00:00.000Z")");
  EXPECT_EQ(text(later[1]),
            R"({"id":2,"result":{"id":"71","author":"ann","body":"looks good","created_at":"2026-01-04T00:00:00Z"}})");
  // A null body is refused as an argument and adds no request to the count below.
  EXPECT_TRUE(at(later[3], "error").is_string()) << text(later[3]);
  const auto after = sent();
  // Six from the first run, then the two reads that reveal the conflict and one POST for the
  // comment. A PUT for the stale update would make ten.
  ASSERT_EQ(after.size(), 9U) << ::testing::PrintToString(after);
  EXPECT_EQ(after[6], get);
  EXPECT_EQ(after[7], notes);
  EXPECT_EQ(after[8], "POST " + std::string(kIssues) + "/5/notes");
}

TEST_F(IssuesOverWebRemote, TheEditFormHoldsTheIssuesValues) {
  // Issue 999 is unknown to the fake and gets its 404, which has to come back as an error and not
  // as an empty form.
  auto results = run({
      request("get_issue_form_schema", "{" + project() + R"(,"issue_id":"5"})"),
      request("get_issue_form_schema", "{" + project() + R"(,"issue_id":"999"})"),
  });
  ASSERT_EQ(results.size(), 2U) << text(json::Value(results));
  const json::Value& fields = at(at(results[0], "result"), "fields");
  ASSERT_TRUE(fields.is_array() && !fields.as_array().empty()) << text(results[0]);
  std::vector<std::string> keys;
  for (const auto& field : fields.as_array()) keys.push_back(text(at(field, "key")));
  // The keys were collected as JSON text, so the quotes belong to the value searched for.
  EXPECT_NE(std::find(keys.begin(), keys.end(), R"("due_date")"), keys.end()) << text(fields);
  EXPECT_TRUE(at(results[1], "error").is_string()) << "an unknown issue builds no form: " << text(results[1]);
  EXPECT_EQ(sent().front(), std::string("GET ") + std::string(kIssues) + "/5") << "the issue is read before the form";
}

TEST_F(IssuesOverWebRemote, StatusGroupsAndTheChoiceKeptInTheSettingsFile) {
  // Goes through three states: nothing chosen yet, "Done" chosen, and null chosen. The wait in the
  // middle takes a place in the results but no request id.
  auto results = run({
      request("get_issue_status_groups", "{" + project() + "}"),
      request("set_selected_status_group", "{" + project() + R"(,"group_name":"Done"})"),
      R"({"op":"await_event","conn":"a","event":"issues:status_groups_changed"})",
      request("get_issue_status_groups", "{" + project() + "}"),
      request("set_selected_status_group", "{" + project() + R"(,"group_name":null})"),
      request("get_issue_status_groups", "{" + project() + "}"),
  });
  ASSERT_EQ(results.size(), 6U) << text(json::Value(results));
  const std::string groups =
      R"([{"name":"Active","statuses":["open"],"default":true},{"name":"Done","statuses":["closed"]}])";
  EXPECT_EQ(text(results[0]), R"({"id":1,"result":{"groups":)" + groups +
                                  R"(,"selected_group":null,"has_selected_group_preference":false}})");
  EXPECT_EQ(text(results[1]), R"({"id":2,"result":null})");
  EXPECT_EQ(text(results[2]), R"({"event":"issues:status_groups_changed","payload":{"projectId":)" +
                                  json_string(remote_.app.project_id()) + "}}");
  EXPECT_EQ(text(results[3]), R"({"id":3,"result":{"groups":)" + groups +
                                  R"(,"selected_group":"Done","has_selected_group_preference":true}})");
  // Selecting null is itself a choice: the group is null as at the start, but the preference flag
  // is now true.
  EXPECT_EQ(text(results[5]), R"({"id":5,"result":{"groups":)" + groups +
                                  R"(,"selected_group":null,"has_selected_group_preference":true}})");
  std::ifstream file(settings::get_config_path().value());
  const std::string saved{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The empty entry under the project's id is how a choice of no group is kept; with no entry at
  // all, it would look the same as never having chosen.
  EXPECT_NE(saved.find("issue_preferences:\n  " + remote_.app.project_id() + ": {}"), std::string::npos) << saved;
  EXPECT_TRUE(server_.requests().empty()) << "status groups never ask the tracker";
}

TEST_F(IssuesOverWebRemote, FailuresOfTheConnectionAreTheCommandsFailures) {
  // Overwrites the config from SetUp with one that has no tracker; the git remote and the token
  // remain.
  std::ofstream(std::filesystem::path(remote_.app.repo_path()) / ".zorv" / "project.yaml") << "name: app\n";
  // Taken before the run so that the count afterwards shows whether a failing list_issues still
  // holds its permit.
  const auto before = remote_.app.state().forge_request_queue().available();
  auto results = run({
      request("list_issues", "{" + project() + "}"),
      request("get_issue_detail", R"({"project_id":"nope","issue_id":"1"})"),
      request("create_issue", "{" + project() + R"(,"title":"x","field_value_types":{"a":"weird"}})"),
  });
  ASSERT_EQ(results.size(), 3U) << text(json::Value(results));
  EXPECT_NE(text(results[0]).find("No issue tracker configured for this project"), std::string::npos)
      << text(results[0]);
  EXPECT_NE(text(results[1]).find("Project not found: nope"), std::string::npos) << text(results[1]);
  // The project has no tracker either, yet the error names the argument: the unknown value type
  // "weird" is found before the tracker is looked up.
  EXPECT_NE(text(results[2]).find("field_value_types"), std::string::npos) << text(results[2]);
  EXPECT_EQ(remote_.app.state().forge_request_queue().available(), before) << "the list gave its permit back";
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace quaverlin::issue_commands
