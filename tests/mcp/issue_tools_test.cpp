// The issue tools through the official MCP client with the session's token,
// against a GitLab-shaped tracker over HTTPS on loopback; their argument and
// connection failures through the dispatcher; the issue as Markdown.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "environment/credentials.hpp"
#include "events/event_emitter.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/excavator_commands.hpp"
#include "mcp/excavator_issues.hpp"
#include "mcp/issue_markdown.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp/output_cap.hpp"
#include "projects/config_branch.hpp"
#include "session_registry/session_manager.hpp"
#include "support/repo_builder.hpp"
#include "support/recording_https_server.hpp"
#include "trackers/tracker_http.hpp"

namespace quaverlin::mcp::testing {
namespace {

using quaverlin::testing::CannedReply;
using quaverlin::testing::RecordedRequest;
using quaverlin::testing::RecordingHttpsServer;

// The slash of grp/app is written %2F because GitLab's API takes a project path as one path
// segment. The handler compares request targets undecoded, so a client that sent a plain slash
// would miss these routes and get the 404 at the end.
constexpr std::string_view kIssues = "/api/v4/projects/grp%2Fapp/issues";

// The digits after the fixed 10 make the global id differ from the iid: iid 5 gets id 105, and iid
// 101 gets id 10101. Code that mixed up the two numbers would therefore show up in the expected
// texts, which use the iid.
std::string gl_issue(int iid, std::string_view state) {
  const std::string n = std::to_string(iid);
  // The bold marks in the description tell the two renderings apart: the list is expected to print
  // "Body 5" without them, while the details keep "Body **5**". The one label is "bug", which is
  // also what makes these issues count as known bugs for the excavator.
  return R"({"id":10)" + n + R"(,"iid":)" + n + R"(,"title":"Fix )" + n + R"(","description":"Body **)" + n +
         R"(**","state":")" + std::string(state) + R"(","created_at":"2026-01-01T00:00:00Z",)"
         R"("updated_at":"2026-01-02T00:00:00Z","labels":["bug"],"assignees":[{"id":5,"username":"ann"}],)"
         R"("author":{"id":6,"username":"bob"},"web_url":"https://gitlab.example.com/grp/app/-/issues/)" + n + R"("})";
}

// Linear's answers, for a project whose tracker is Linear: team ENG has the
// labels Bug (l1) and UI (l2), the workspace Customer (ws1).
CannedReply linear(const RecordedRequest& r) {
  // GraphQL puts every operation on one path, so the reply is picked by searching the query text.
  // The string is copied out here because the parsed value is a temporary that ends with this
  // statement.
  const std::string query = json::parse(r.body).value().find("query")->as_string();
  auto has = [&](std::string_view text) { return query.find(text) != std::string::npos; };
  if (has("issueLabels(")) return {200, R"({"data":{"issueLabels":{"nodes":[{"id":"ws1","name":"Customer"}]}}})"};
  // The label lookup is tested before the plain team lookup further down. A query holding both
  // texts must get the labels, since the shorter "team(id" answer carries none.
  if (has("labels(first: 250")) {
    return {200, R"({"data":{"team":{"labels":{"nodes":[{"id":"l1","name":"Bug"},{"id":"l2","name":"UI"}]}}}})"};
  }
  if (has("issueCreate")) return {200, R"({"data":{"issueCreate":{"success":true,"issue":{"identifier":"ENG-9","url":"u9"}}}})"};
  // The reply to an update holds no issue, so the state that update_issue reports has to come from
  // the issue query answered at the end of this function.
  if (has("issueUpdate")) return {200, R"({"data":{"issueUpdate":{"success":true}}})"};
  if (has("team(id")) return {200, R"({"data":{"team":{"id":"team-uuid"}}})"};
  return {200, R"({"data":{"issue":{"identifier":"ENG-5","url":"u5","title":"t","state":{"name":"Todo","type":"unstarted"},)"
               R"("labels":{"nodes":[]},"createdAt":"c","updatedAt":"u","team":{"id":"team-uuid","key":"ENG"}}}})"};
}

// Targets are compared as whole strings, including the order of the query parameters, so these
// routes also pin how the client builds its URLs. A request that deviates falls through to the
// 404, and the test sees a failed call.
CannedReply gitlab(const RecordedRequest& r) {
  const std::string issues(kIssues);
  if (r.target == "/graphql") return linear(r);
  // Issue 2 comes back closed although open ones were asked for. That lets one listing show both
  // the circle and the check mark, and it shows that the state printed is the one in the reply.
  if (r.method == "GET" && r.target == issues + "?state=opened&per_page=100&order_by=updated_at&sort=desc&page=1") {
    return {200, "[" + gl_issue(1, "opened") + "," + gl_issue(2, "closed") + "]"};
  }
  // Closed issues fill a first page, and one more is on the second.
  const std::string listed = "&per_page=100&order_by=updated_at&sort=desc&page=";
  if (r.method == "GET" && r.target == issues + "?state=closed" + listed + "1") {
    // One hundred issues equal per_page, so the page is full and the tool has to offer cursor 2.
    // The comma goes before each entry but the first, which keeps the array valid JSON.
    std::string page = "[";
    for (int iid = 1; iid <= 100; ++iid) page += (iid > 1 ? "," : "") + gl_issue(iid, "closed");
    return {200, page + "]"};
  }
  // A single issue is a short page, so the listing ends here without another cursor.
  if (r.method == "GET" && r.target == issues + "?state=closed" + listed + "2") return {200, "[" + gl_issue(101, "closed") + "]"};
  // The label must arrive spelled as the board spells it, with its space as %20. A tool call with
  // "IN REVIEW" reaches this route only if the name was first matched to the board list and
  // replaced by the list's own spelling.
  if (r.method == "GET" && r.target == issues + "?state=opened" + listed + "1&labels=In%20review") {
    return {200, "[" + gl_issue(3, "opened") + "]"};
  }
  // Issue 4 is listed by this route alone, so finding it in a text proves that the request was
  // made with state=all.
  if (r.method == "GET" && r.target == issues + "?state=all" + listed + "1") return {200, "[" + gl_issue(4, "closed") + "]"};
  if (r.method == "GET" && r.target == "/api/v4/projects/grp%2Fapp/boards") return {200, R"([{"id":1}])"};
  // The single board list supplies the one status name that exists beside the fixed ones, "In
  // review". With board statuses turned on, this is where the known names in the refusal of
  // "Doing" come from.
  if (r.method == "GET" && r.target == "/api/v4/projects/grp%2Fapp/boards/1/lists") {
    return {200, R"([{"label":{"name":"In review"}}])"};
  }
  if (r.method == "GET" && r.target == issues + "/5") return {200, gl_issue(5, "opened")};
  if (r.method == "GET" && r.target == issues + "/5/notes?per_page=100&sort=asc") {
    return {200, R"([{"id":70,"body":"Seen it","author":{"id":6,"username":"bob"},)"
                 R"("created_at":"2026-01-03T00:00:00Z","system":false}])"};
  }
  // Issue 6 is heavily discussed: more notes than a tracker list is read to,
  // and more text than one reply carries.
  if (r.method == "GET" && r.target == issues + "/6") return {200, gl_issue(6, "opened")};
  if (r.method == "GET" && r.target == issues + "/6/notes?per_page=100&sort=asc") {
    std::string notes = "[";
    // There is one note more than the 1000 the tool reads, so the cut in the count shows. The 1000
    // notes kept hold 1000 x 400 = 400000 characters of text, well over the 262144 bytes of one
    // reply, so the second cut happens too.
    for (int id = 1; id <= 1001; ++id) {
      notes += (id > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(id) + R"(,"body":")" +
               std::string(400, 'x') + R"(","author":{"id":6,"username":"bob"},"created_at":"c","system":false})";
    }
    return {200, notes + "]"};
  }
  if (r.method == "POST" && r.target == issues) {
    // The search covers the raw body, so a create request fails when "refused" stands anywhere in
    // it. Tests choose this outcome through the title alone.
    if (r.body.find("refused") != std::string::npos) return {400, R"({"message":"title is refused"})"};
    // GitLab answers with the labels it set: the one label sent, if any.
    auto created = json::parse(gl_issue(9, "opened")).value();
    // The parsed body is held in a named value because the pointer found in the next step points
    // into it.
    const auto sent = json::parse(r.body).value();
    if (const auto* labels = sent.find("labels")) {
      // The sent value is wrapped in an array: a request with "labels":"x" is answered with ["x"].
      // Without labels in the request, the "bug" of the template stays.
      created.as_object().insert_or_assign("labels", json::Array{*labels});
    }
    return {201, json::to_string(created)};
  }
  // The reply is the unchanged issue 5 whatever was sent, so a new title can't be checked from the
  // tool's answer. The test reads the recorded PUT body for that.
  if (r.method == "PUT" && r.target == issues + "/5") return {200, gl_issue(5, "opened")};
  if (r.method == "POST" && r.target == issues + "/5/notes") {
    return {201, R"({"id":71,"body":"On it","author":{"id":5,"username":"ann"},)"
                 R"("created_at":"2026-01-04T00:00:00Z","system":false})"};
  }
  // The same server stands for a Jira site when the project's tracker is one.
  if (r.method == "GET" && r.target == "/rest/api/3/issue/PRJ-7?fields=project") {
    return {200, R"({"key":"PRJ-7","fields":{"project":{"id":"10001","key":"PRJ"}}})"};
  }
  // These two ids are the ones attached to PRJ-7. An id outside this list, such as 901, lets the
  // test show that a deletion stops before any DELETE is sent.
  if (r.method == "GET" && r.target == "/rest/api/3/issue/PRJ-7?fields=attachment") {
    return {200, R"({"key":"PRJ-7","fields":{"attachment":[{"id":"900"},{"id":"a/1"}]}})"};
  }
  // Attachment a/1 has no DELETE route on purpose: its request ends in the 404 below, which gives
  // the test a deletion the tracker itself turns down.
  if (r.method == "DELETE" && r.target == "/rest/api/3/attachment/900") return {204, ""};
  if (r.method == "POST" && r.target == "/rest/api/3/issue") return {201, R"({"id":"10010","key":"PRJ-8"})"};
  return {404, R"({"message":"404 Not found"})"};
}

// Members are built in the order declared and destroyed in reverse, so the MCP fixture goes away
// while the server still exists, and the environment variable is handled last. Keep trust_ and
// server_ ahead of f_ when adding members.
class IssueTools : public ::testing::Test {
 protected:
  // This leaves a project whose origin, tracker type and token agree on GitLab. A failed ASSERT
  // here makes GoogleTest skip the test body, so tests can rely on the whole setup.
  void SetUp() override {
    // The test server's certificate is trusted through this variable, so it must be set before the
    // first HTTPS request. It can't be given when trust_ is constructed, because the server, and
    // with it the file, doesn't exist yet.
    trust_.set("SSL_CERT_FILE", server_.ca_file().string());
    const std::string host = "gitlab.localhost:" + server_.host().substr(server_.host().rfind(':') + 1);
    quaverlin::testing::run_git(f_.project.bare, {"remote", "set-url", "origin", "https://" + host + "/grp/app.git"});
    project_config::ProjectConfig config;
    config.issue_tracker = project_config::IssueTrackerConfig{};
    config.issue_tracker->type = "gitlab";
    ASSERT_TRUE(
        projects::save_config_to_branch(f_.project.bare, config, "tracker", environment::account_token(std::nullopt), {}));
    auto db = f_.state().db().get().value();
    ASSERT_TRUE(db::insert_forge_token(db, db::NewForgeToken{"gl", host, "gitlab", "glpat-test", std::nullopt,
                                                             std::nullopt, std::nullopt, std::nullopt}));
  }

  // The project's tracker becomes the Jira project PRJ on the same server.
  void connect_jira() {
    project_config::ProjectConfig config;
    config.issue_tracker = project_config::IssueTrackerConfig{};
    config.issue_tracker->type = "jira";
    config.issue_tracker->jira_project_key = "PRJ";
    ASSERT_TRUE(
        projects::save_config_to_branch(f_.project.bare, config, "jira", environment::account_token(std::nullopt), {}));
    auto db = f_.state().db().get().value();
    // The token is filed under the server's own host, unlike the GitLab token, whose host matches
    // the git remote. The remote doesn't lead to this one, so it is tied to the project by its id
    // in the next step.
    ASSERT_TRUE(db::insert_forge_token(db, db::NewForgeToken{"jira", server_.host(), "jira", "tok", std::nullopt,
                                                             std::string("ann@example.com"), std::nullopt, std::nullopt}));
    ASSERT_TRUE(db::set_project_issue_tracker_token(db, f_.project_id, std::string_view("jira")));
  }

  // Builds one step for the client as JSON text; callers join steps with commas inside brackets.
  // The worktree is written as the directory last, so it replaces a directory given by the caller.
  // The name is inserted unescaped and must be a plain tool name.
  std::string call(const std::string& name, json::Object arguments) {
    arguments.insert_or_assign("directory", f_.worktree().string());
    return R"({"op":"call","name":")" + name + R"(","arguments":)" + json::to_string(json::Value(arguments)) + "}";
  }
  // Keeps the order in which the server recorded the requests, so an index into the result stands
  // for the order of the calls. Failed requests are included, since they were recorded too.
  std::vector<RecordedRequest> sent(std::string_view method) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  quaverlin::testing::ScopedEnv trust_{"SSL_CERT_FILE", std::nullopt};
  RecordingHttpsServer server_{gitlab};
  McpFixture f_;
};

// The "issues:changed" payloads the tools send, as web-remote clients get
// them: on the sending thread, so all are in before the tool answers.
class IssuesChanged {
 public:
  explicit IssuesChanged(events::EventEmitter& events)
      : listening_(events.bus().listen([this](const std::shared_ptr<const events::WebRemoteEvent>& e) {
          // The bus carries other events as well, so the rest are dropped before the lock is
          // taken.
          if (e->event != "issues:changed") return;
          std::lock_guard lock(mutex_);
          payloads_.push_back(e->payload);
        })) {}
  // Returns a copy made under the lock, so a test can compare it while the listener remains
  // attached.
  std::vector<std::string> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> payloads_;
  // Declared last so that it is created after the mutex and the vector its callback uses, and
  // destroyed before them. The callback also holds this object's address, so the object has to
  // stay where it was built.
  std::unique_ptr<events::EventBus::Listening> listening_;
};

// The keys stand in the order the payload is written in, because tests compare the text and not
// parsed JSON.
std::string issues_changed(const std::string& project_id, std::string_view issue_id) {
  return R"({"projectId":")" + project_id + R"(","issueId":")" + std::string(issue_id) + R"("})";
}

// The text of one result of the client, and whether it was a failed call.
std::pair<std::string, bool> tool_text(const json::Value& result) {
  // The odd shapes are reported as failed calls with a readable text, so a comparison prints what
  // came back instead of stopping on a null pointer.
  if (!result.is_object()) return {"<not an object>", true};
  const json::Value* content = result.as_object().find("content");
  if (content == nullptr || !content->is_array() || content->as_array().empty()) return {json::to_string(result), true};
  const json::Value* is_error = result.as_object().find("isError");
  // A missing isError counts as success. Only the first content item is read, and it has to be a
  // text item.
  return {content->as_array()[0].as_object().find("text")->as_string(), is_error != nullptr && is_error->as_bool()};
}

TEST_F(IssueTools, TheOfficialClientListsReadsCreatesUpdatesAndComments) {
  // Seven calls go through one client run, and results[i] below belongs to the step at the same
  // position. The create step gives labels twice, a and b as the argument and x as a custom field,
  // to see which one is sent.
  const std::string steps =
      "[" + call("list_issues", {}) + "," + call("get_issue_details", {{"issue_id", "5"}}) + "," +
      call("create_issue", {{"title", "New"},
                            {"labels", json::Array{json::Value("a"), json::Value("b")}},
                            {"custom_fields", json::Object{{"labels", json::Array{json::Value("x")}}}}}) +
      "," + call("update_issue", {{"issue_id", "5"}, {"title", "Renamed"}}) + "," +
      call("add_issue_comment", {{"issue_id", "5"}, {"body", "On it"}}) + "," +
      call("get_issue_tracker_capabilities", {}) + "," +
      call("create_issue", {{"title", "refused"}}) + "]";
  // Listening starts before the client runs; events sent earlier would be missed.
  IssuesChanged changed(f_.state().events());
  auto out = f_.run_client(steps, f_.token);
  ASSERT_TRUE(out.as_object().find("connected")->as_bool()) << json::to_string(out);
  const auto& results = out.as_object().find("results")->as_array();
  ASSERT_EQ(results.size(), 7U) << json::to_string(out);

  // The open issue gets the circle and the closed one the check mark. The bold marks of the
  // description are gone here, while the details that follow keep them.
  EXPECT_EQ(tool_text(results[0]),
            std::make_pair(std::string("# Issues (2)\n\n"
                                       "\u25CB **1** \u2014 Fix 1\n  State: opened | Updated: 2026-01-02T00:00:00Z\n"
                                       "  Body 1\n\n"
                                       "\u2714 **2** \u2014 Fix 2\n  State: closed | Updated: 2026-01-02T00:00:00Z\n"
                                       "  Body 2\n\n"),
                           false));
  EXPECT_EQ(tool_text(results[1]),
            std::make_pair(std::string("# 5 \u2014 Fix 5\n\n**State:** opened\n"
                                       "**URL:** https://gitlab.example.com/grp/app/-/issues/5\n**Labels:** bug\n"
                                       "**Assignees:** ann\n**Author:** bob\n\n## Description\n\nBody **5**\n"
                                       "\n## Comments (1)\n\n**bob** (2026-01-03T00:00:00Z)\nSeen it\n"),
                           false));
  // The number is 9 for every successful create in the GitLab tests, because the server answers
  // with the same issue each time.
  EXPECT_EQ(tool_text(results[2]),
            std::make_pair(std::string("Issue created: 9 (https://gitlab.example.com/grp/app/-/issues/9)"), false));
  EXPECT_EQ(tool_text(results[3]), std::make_pair(std::string("Issue 5 updated. State: opened"), false));
  EXPECT_EQ(tool_text(results[4]), std::make_pair(std::string("Comment added to issue 5 by ann"), false));
  EXPECT_EQ(tool_text(results[5]),
            std::make_pair(std::string("Issue tracker capabilities:\n- Create: yes\n- Edit: yes\n"
                                       "- Close/Reopen: yes\n- Comment: yes"),
                           false));
  // The refused create must come back as a failed call and not stop the client run. It also sends
  // no change event, which is why three payloads, for issues 9, 5 and 5, are expected and not
  // four.
  EXPECT_TRUE(tool_text(results[6]).second);
  // The open Issues view reloads after each change, and only after one.
  EXPECT_EQ(changed.payloads(), (std::vector<std::string>{issues_changed(f_.project_id, "9"),
                                                          issues_changed(f_.project_id, "5"),
                                                          issues_changed(f_.project_id, "5")}));

  const auto posts = sent("POST");
  // The three are the create, the comment and the refused create, in the order of the steps.
  ASSERT_EQ(posts.size(), 3U);
  EXPECT_EQ(json::to_string(json::parse(posts[0].body).value()), R"({"title":"New","labels":"x"})")
      << "a custom field wins over the named argument";
  EXPECT_EQ(json::to_string(json::parse(posts[1].body).value()), R"({"body":"On it"})");
  const auto puts = sent("PUT");
  ASSERT_EQ(puts.size(), 1U);
  // The PUT holds nothing but the field that was given, so the issue's other fields are left as
  // the tracker has them.
  EXPECT_EQ(json::to_string(json::parse(puts[0].body).value()), R"({"title":"Renamed"})") << "never a state";
}

TEST_F(IssueTools, ListIssuesFollowsItsCursorAndFiltersByTheTrackersOwnStatuses) {
  project_config::ProjectConfig config;
  config.issue_tracker = project_config::IssueTrackerConfig{};
  config.issue_tracker->type = "gitlab";
  config.issue_tracker->use_board_statuses = true;
  // Saves over the configuration made in SetUp; the only difference is that statuses now come from
  // the board lists too.
  ASSERT_TRUE(projects::save_config_to_branch(f_.project.bare, config, "board statuses",
                                              environment::account_token(std::nullopt), {}));
  auto list = [&](json::Object args) {
    args.insert_or_assign("directory", f_.worktree().string());
    auto answer = dispatch_tool_call("list_issues", json::Value(std::move(args)), json::Value(1), f_.state(),
                                     std::string(kSessionId));
    // A dispatcher error and a failed tool result are different outcomes. The prefix keeps them
    // apart, so an expected failure text can't be met by an error with the same message.
    if (!answer.result) return std::make_pair("error: " + answer.error->message, true);
    return tool_text(*answer.result);
  };

  auto first = list({{"state", "closed"}});
  EXPECT_FALSE(first.second) << first.first;
  // Issue 101 is on the second page, so its absence shows that one call reads one page and leaves
  // the next to the cursor.
  EXPECT_EQ(first.first.find("**101**"), std::string::npos);
  EXPECT_TRUE(first.first.ends_with(
      "_More results available (cursor: 2): call again with it as `cursor` for the next page_\n"))
      << first.first.substr(first.first.size() - 200);
  auto second = list({{"state", "closed"}, {"cursor", "2"}});
  // The full text is compared, so it also shows that the last page ends without the line about
  // more results.
  EXPECT_EQ(second, std::make_pair(std::string("# Issues (1)\n\n\u2714 **101** \u2014 Fix 101\n"
                                               "  State: closed | Updated: 2026-01-02T00:00:00Z\n  Body 101\n\n"),
                                   false));

  // A status named as the board names it, in any letter case, filters by
  // that board list; "all" by nothing; a name of no status lists nothing.
  const std::vector<std::tuple<std::string, std::string, bool>> states{
      {"In review", "**3**", false},
      {"IN REVIEW", "**3**", false},
      {"label:In review", "**3**", false},
      {"all", "**4**", false},
      {"Doing",
       "Failed to list issues: the tracker has no status \"Doing\". Known: open, closed, all, In review", true},
  };
  // Each number wanted is served by a single route: 3 by the board label, 4 by the unfiltered
  // list. Finding it identifies the request the state led to, and for "Doing" the message names
  // the statuses that would have worked.
  for (const auto& [state, wanted, failed] : states) {
    auto [text, is_error] = list({{"state", state}});
    EXPECT_EQ(is_error, failed) << state << ": " << text;
    EXPECT_NE(text.find(wanted), std::string::npos) << state << ": " << text;
  }
  // Five states were tried and one of them was "all". If an unknown or differently cased name fell
  // back to the full list, this count would rise above 1.
  std::size_t unfiltered = 0;
  for (const auto& r : server_.requests()) unfiltered += r.target.find("?state=all&") != std::string::npos ? 1 : 0;
  EXPECT_EQ(unfiltered, 1U) << "only \"all\" lists every issue, never a status's name";
}

TEST_F(IssueTools, TheOfficialClientDeletesAnAttachmentWhereTheTrackerKeepsThem) {
  const std::string refused = "[" + call("delete_issue_attachment", {{"issue_id", "5"}, {"attachment_id", "900"}}) + "]";
  auto gitlab_out = f_.run_client(refused, f_.token);
  const auto& on_gitlab = gitlab_out.as_object().find("results")->as_array();
  ASSERT_EQ(on_gitlab.size(), 1U) << json::to_string(gitlab_out);
  EXPECT_EQ(tool_text(on_gitlab[0]),
            std::make_pair(std::string("Failed to delete attachment: Invalid operation: Delete attachment not supported "
                                       "by this tracker"),
                           true));
  // GitLab's refusal is decided before any request leaves, so the server has recorded nothing up
  // to here.
  EXPECT_TRUE(server_.requests().empty());

  connect_jira();
  // A failed ASSERT inside the helper returns from the helper alone. Without this check the test
  // would go on with a half-connected tracker.
  if (HasFatalFailure()) return;
  // The three ids cover the three ways it can go: 900 is attached and deleted, a/1 is attached but
  // its DELETE gets a 404, and 901 is not attached to PRJ-7.
  const std::string steps = "[" + call("delete_issue_attachment", {{"issue_id", "PRJ-7"}, {"attachment_id", "900"}}) +
                            "," + call("delete_issue_attachment", {{"issue_id", "PRJ-7"}, {"attachment_id", "a/1"}}) +
                            "," + call("delete_issue_attachment", {{"issue_id", "PRJ-7"}, {"attachment_id", "901"}}) + "]";
  IssuesChanged changed(f_.state().events());
  auto out = f_.run_client(steps, f_.token);
  const auto& results = out.as_object().find("results")->as_array();
  ASSERT_EQ(results.size(), 3U) << json::to_string(out);
  EXPECT_EQ(tool_text(results[0]), std::make_pair(std::string("Attachment 900 deleted from issue PRJ-7"), false));
  EXPECT_EQ(results[0].as_object().find("isError"), nullptr) << "a success carries no isError";
  EXPECT_EQ(tool_text(results[1]),
            std::make_pair(std::string(R"(Failed to delete attachment: Jira delete attachment failed (404 Not Found): )"
                                       "404 Not found"),
                           true));
  EXPECT_EQ(tool_text(results[2]),
            std::make_pair(std::string("Failed to delete attachment: Not found: Attachment 901 is not attached to issue "
                                       "PRJ-7"),
                           true))
      << "an attachment of another issue is neither deleted nor reported deleted";
  // One deletion out of three succeeded, so one event is expected. A refused or failed deletion
  // must not make clients reload.
  EXPECT_EQ(changed.payloads(), std::vector<std::string>{issues_changed(f_.project_id, "PRJ-7")});
  const auto deletes = sent("DELETE");
  // Three calls lead to two DELETE requests: 901 was stopped after the issue's attachments had
  // been read.
  ASSERT_EQ(deletes.size(), 2U);
  EXPECT_EQ(deletes[0].target, "/rest/api/3/attachment/900");
  EXPECT_EQ(deletes[1].target, "/rest/api/3/attachment/a%2F1") << "the id stays one path segment";
}

// The tools' assignees and priority reach Jira in the shapes its fields
// take: one account id, and a priority by name or id.
TEST_F(IssueTools, JiraTakesTheToolsAssigneeAndPriority) {
  connect_jira();
  if (HasFatalFailure()) return;
  const std::string steps =
      "[" + call("create_issue", {{"title", "New"}, {"assignees", json::Array{json::Value("acc-1")}}, {"priority", "High"}}) +
      "," + call("create_issue", {{"title", "Two"}, {"assignees", json::Array{json::Value("a"), json::Value("b")}}}) + "]";
  auto out = f_.run_client(steps, f_.token);
  const auto& results = out.as_object().find("results")->as_array();
  ASSERT_EQ(results.size(), 2U) << json::to_string(out);
  // Only the start is compared, because the link that follows depends on the server.
  const auto created = tool_text(results[0]);
  EXPECT_TRUE(created.first.starts_with("Issue created: PRJ-8 (")) << created.first;
  EXPECT_FALSE(created.second);
  EXPECT_EQ(tool_text(results[1]),
            std::make_pair(std::string("Failed to create issue: Invalid operation: Jira takes one assignee per issue, not 2"),
                           true));
  const auto posts = sent("POST");
  // The second create is refused while its fields are put together, so just the first one reaches
  // the server.
  ASSERT_EQ(posts.size(), 1U) << "two assignees create nothing";
  // Plain auto makes this a copy of the fields, which has to outlive the parsed temporary it comes
  // from.
  const auto fields = json::parse(posts[0].body).value().find("fields")->as_object();
  EXPECT_EQ(json::to_string(*fields.find("assignee")), R"({"accountId":"acc-1"})");
  EXPECT_EQ(json::to_string(*fields.find("priority")), R"({"name":"High"})");
}

// Agents name Linear's labels, which Linear sets by id: the tools' labels go
// as the ids of the team's or the workspace's labels of those names, and a
// name of none is refused before the issue is created.
TEST_F(IssueTools, LinearLabelsAreNamedThroughTheTools) {
  project_config::ProjectConfig config;
  config.issue_tracker = project_config::IssueTrackerConfig{};
  config.issue_tracker->type = "linear";
  config.issue_tracker->linear_team_key = "ENG";
  ASSERT_TRUE(projects::save_config_to_branch(f_.project.bare, config, "linear", environment::account_token(std::nullopt), {}));
  auto db = f_.state().db().get().value();
  ASSERT_TRUE(db::insert_forge_token(db, db::NewForgeToken{"lin", "linear.app", "linear", "lin_api_key", std::nullopt,
                                                           std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(db::set_project_issue_tracker_token(db, f_.project_id, std::string_view("lin")));
  trackers::TrackerHosts hosts;
  // Linear's API address isn't taken from the project or the token, so it is redirected to the
  // local server here. Its requests then arrive at /graphql and are answered by the Linear
  // handler.
  hosts.linear_api = server_.origin();
  trackers::set_tracker_hosts_for_testing(hosts);
  const std::string steps =
      "[" + call("create_issue", {{"title", "New"}, {"labels", json::Array{json::Value("bug"), json::Value("Customer")}}}) +
      "," + call("update_issue", {{"issue_id", "ENG-5"}, {"labels", json::Array{json::Value("ui")}}}) + "," +
      call("create_issue", {{"title", "Other"}, {"labels", json::Array{json::Value("Bug"), json::Value("nope")}}}) + "]";
  auto out = f_.run_client(steps, f_.token);
  // The override isn't part of the fixture, so it is cleared right after the run and before the
  // assertions. An ASSERT that returned early would otherwise leave it set for later tests.
  trackers::clear_tracker_hosts_for_testing();
  const auto& results = out.as_object().find("results")->as_array();
  ASSERT_EQ(results.size(), 3U) << json::to_string(out);
  EXPECT_EQ(tool_text(results[0]), std::make_pair(std::string("Issue created: ENG-9 (u9)"), false));
  EXPECT_EQ(tool_text(results[1]), std::make_pair(std::string("Issue ENG-5 updated. State: Todo"), false));
  EXPECT_EQ(tool_text(results[2]),
            std::make_pair(std::string(R"(Failed to create issue: Invalid operation: No label "nope" in Linear team ENG )"
                                       "or its workspace"),
                           true));
  std::vector<std::string> label_ids;
  std::size_t creations = 0;
  // Lookups are POST requests too, so counting them says nothing about issues made. Creations are
  // recognised by the query text, and label ids are collected from whichever requests carry them.
  for (const auto& r : sent("POST")) {
    const auto body = json::parse(r.body).value();
    if (body.find("query")->as_string().find("issueCreate") != std::string::npos) ++creations;
    if (const auto* ids = body.find("variables")->find("labelIds")) label_ids.push_back(json::to_string(*ids));
  }
  // The ids follow the order in which the labels were named: bug then Customer gives l1, ws1. The
  // failed create adds no third entry, because no request with its labels was sent.
  EXPECT_EQ(label_ids, (std::vector<std::string>{R"(["l1","ws1"])", R"(["l2"])"}));
  EXPECT_EQ(creations, 1U) << "an unknown label creates nothing";
}

TEST_F(IssueTools, ArgumentConnectionAndSessionFailures) {
  // Calls the dispatcher directly, since a missing argument object has to be passed as nullopt to
  // reach the first checks.
  auto dispatch = [&](std::string_view name, std::optional<json::Value> args) {
    return dispatch_tool_call(name, std::move(args), json::Value(1), f_.state(), std::string(kSessionId));
  };
  // Holds the directory alone, so the next required field is the one reported missing.
  const json::Value here(json::Object{{"directory", f_.worktree().string()}});
  struct Case {
    std::string_view tool;
    std::optional<json::Value> args;
    std::string message;
  };
  // These cases must end as dispatcher errors, with no result. The cases after this loop expect
  // the opposite: a result marked isError.
  const std::vector<Case> errors{
      {"create_issue", std::nullopt, "Missing parameters"},
      {"get_issue_details", std::nullopt, "Missing directory parameter"},
      {"get_issue_tracker_capabilities", std::nullopt, "Missing directory parameter"},
      {"create_issue", here, "Invalid parameters: missing field `title`"},
      {"update_issue", here, "Invalid parameters: missing field `issue_id`"},
      // The trackers read a status from the fields: a tool that never changes
      // one refuses it there too.
      {"update_issue",
       json::Value(json::Object{{"directory", f_.worktree().string()},
                                {"issue_id", "5"},
                                {"custom_fields", json::Object{{"status", json::Value("31")}}}}),
       "Invalid parameters: `custom_fields` cannot hold `status`: update_issue never changes an issue's status"},
      {"add_issue_comment", json::Value(json::Object{{"directory", f_.worktree().string()}, {"issue_id", "5"}}),
       "Invalid parameters: missing field `body`"},
      {"delete_issue_attachment", std::nullopt, "Missing parameters"},
      {"delete_issue_attachment", json::Value(json::Object{{"directory", f_.worktree().string()}, {"issue_id", "5"}}),
       "Invalid parameters: missing field `attachment_id`"},
      // No issue id: the session's own issue, and this state keeps no sessions.
      {"get_issue_details", here, std::string("Session not found: ") + kSessionId},
  };
  for (const auto& c : errors) {
    auto answer = dispatch(c.tool, c.args);
    // Fatal, because the next step reads the error and would dereference an empty optional.
    ASSERT_TRUE(answer.error) << c.tool << " " << c.message;
    EXPECT_EQ(answer.error->message, c.message) << c.tool;
  }
  // A folder of no project is the failed call every tool answers for it.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json::Value>>{
           {"delete_issue_attachment",
            json::Object{{"directory", f_.env_.root().string()}, {"issue_id", "5"}, {"attachment_id", "a"}}},
           {"list_issues", json::Object{{"directory", f_.env_.root().string()}}},
           {"get_issue_details", json::Object{{"directory", f_.env_.root().string()}, {"issue_id", "5"}}}}) {
    // The root of the test environment is an existing folder, so the failure is about it not
    // belonging to a project and not about a missing path.
    auto answer = dispatch(tool, args);
    ASSERT_TRUE(answer.result) << tool;
    EXPECT_NE(answer.result->find("isError"), nullptr) << tool;
    EXPECT_TRUE(result_text(answer).starts_with("This directory is not managed by Quaverlin.")) << tool;
  }
  // Without a tracker section the connection fails as a failed call, not an error.
  project_config::ProjectConfig bare;
  // Saving a configuration without a tracker section replaces the GitLab one from SetUp. This has
  // to come after the cases above, which use that project as configured.
  ASSERT_TRUE(projects::save_config_to_branch(f_.project.bare, bare, "no tracker", environment::account_token(std::nullopt), {}));
  auto refused = dispatch("list_issues", here);
  ASSERT_TRUE(refused.result);
  EXPECT_EQ(tool_text(*refused.result),
            std::make_pair(std::string("Failed to connect to issue tracker: Invalid operation: No issue tracker "
                                       "configured for this project"),
                           true));
  // Covers the whole test: none of the failures got as far as a request to the tracker.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(IssueTools, WithoutAnIdTheSessionsOwnIssueIsRead) {
  auto sessions = std::make_shared<session_registry::SessionManager>(f_.env_.data_dir(), f_.state().shared_db());
  // The state of the fixture has no session manager of its own. Publishing one is what lets the
  // tool look up the calling session.
  f_.state().publish_sessions(sessions);
  db::SessionRecord record;
  record.id = kSessionId;
  record.project_id = f_.project_id;
  sessions->put_session(record);
  const json::Value here(json::Object{{"directory", f_.worktree().string()}});
  auto call = [&] { return dispatch_tool_call("get_issue_details", here, json::Value(1), f_.state(), std::string(kSessionId)); };

  auto unlinked = call();
  // A session without an issue is a normal answer and not a failed call, so the flag is false.
  EXPECT_EQ(tool_text(*unlinked.result),
            std::make_pair(std::string("No issue. This session is not connected to an issue or ticket."), false));
  EXPECT_TRUE(server_.requests().empty());

  // The same call with the same arguments now reads issue 5, so the link is looked up at each call
  // and not kept from the first one.
  sessions->update_session(kSessionId, [](db::SessionRecord& r) { r.issue_id = "5"; });
  auto linked = call();
  ASSERT_TRUE(linked.result);
  EXPECT_TRUE(tool_text(*linked.result).first.starts_with("# 5 \u2014 Fix 5\n\n**State:** opened\n"))
      << tool_text(*linked.result).first;
  // Withdraws the manager made by this test before the fixture is torn down.
  f_.state().publish_sessions(nullptr);
}

TEST_F(IssueTools, AHeavilyDiscussedIssueSaysWhereItsCommentsAndItsTextWereCut) {
  const json::Value args(json::Object{{"directory", f_.worktree().string()}, {"issue_id", "6"}});
  auto answer = dispatch_tool_call("get_issue_details", args, json::Value(1), f_.state(), std::string(kSessionId));
  ASSERT_TRUE(answer.result);
  const auto [text, failed] = tool_text(*answer.result);
  EXPECT_FALSE(failed) << text.substr(0, 300);
  // The server sent 1001 notes and 1000 are counted. This heading stands before the comments, so
  // it survives the cut at the end of the text.
  EXPECT_NE(text.find("\n## Comments (1000, cut at 1000: the issue's page has them all)\n"), std::string::npos)
      << text.substr(0, 400);
  EXPECT_LE(text.size(), kToolOutputCap);
  // Together with the upper bound this leaves a window of 500 bytes: the notice itself fits under
  // the cap, and not much more text was dropped than needed to make room for it.
  EXPECT_GT(text.size(), kToolOutputCap - 500);
  EXPECT_TRUE(text.starts_with("# 6 \u2014 Fix 6\n")) << text.substr(0, 100);
  EXPECT_TRUE(text.ends_with("\n\n[output truncated at 262144 bytes \u2014 the whole issue is at "
                             "https://gitlab.example.com/grp/app/-/issues/6]"))
      << text.substr(text.size() - 200);
}

// The events the front end would receive, in order.
class EventLog : public events::WebViewSink {
 public:
  // Name and payload are joined by one space, so an expected event can be written as a single
  // string.
  Result<void> deliver(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + std::string(payload));
    return {};
  }
  // Polls up to 500 times with 10 ms between, so about five seconds at most. When time runs out it
  // returns what has arrived, and the caller's comparison shows which events are lacking. It may
  // also return more than the count asked for.
  std::vector<std::string> wait_for(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      {
        // The lock is held in this inner block only. Holding it through the sleep would keep
        // deliver from adding the events being waited for.
        std::lock_guard lock(mutex_);
        if (events_.size() >= count) return events_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(IssueTools, TheExcavatorKnowsTheOpenBugsAndTurnsFoundOnesIntoIssues) {
  commands::CommandTable table;
  register_excavator_commands(table);
  auto run = [&](std::string_view name, const std::string& params) {
    auto answer = table.dispatch_web_remote(f_.state(), name, *json::parse(params));
    // A failed command becomes text starting with "error: ", so success and failure can both be
    // compared as strings.
    return answer ? json::to_string(*answer) : "error: " + answer.error();
  };
  // Left without its braces so that further parameters such as bug_ids can be appended before the
  // object is closed.
  const std::string ids = R"("project_id":")" + f_.project_id + R"(","session_id":")" + kSessionId + R"(")";
  EXPECT_EQ(run("excavator_start", "{" + ids + "}"), R"({"known_issue_count":2})") << "both open issues carry bug";
  // The prompt takes the known issues from what excavator_start gathered for this session, so the
  // start has to come first.
  EXPECT_NE(excavator_build_prompt(kSessionId, 0, 1).find("1. Fix 1 (https://gitlab.example.com/grp/app/-/issues/1)"),
            std::string::npos);

  // The title of b2 contains "refused", which makes the server reject it between two that succeed.
  // Only b3 has an end line, so that its location becomes a range.
  for (const auto& [id, title] : std::vector<std::pair<std::string, std::string>>{
           {"b1", "Null deref"}, {"b2", "refused one"}, {"b3", "Off by one"}}) {
    ASSERT_TRUE(excavator_registry().record_bug(
        kSessionId, ExcavatorBug{id, title, "It breaks.", "src/a.c", 5, id == "b3" ? std::optional<std::uint32_t>(9) : std::nullopt,
                                 "high", 90, "", 1}));
  }
  auto log = std::make_shared<EventLog>();
  // Attached after the start and the recording, so the log holds the events of the promotion and
  // nothing earlier.
  f_.state().events().attach_web_view(log);
  // The ids are out of order, b1 is given twice and zz doesn't exist. The answer follows the order
  // the bugs were recorded in, with b1 once and zz left out, which also makes the total in the
  // progress events 3.
  const std::string promoted = run("excavator_promote_bugs", "{" + ids + R"(,"bug_ids":["b3","b1","b2","b1","zz"]})");
  EXPECT_EQ(promoted,
            R"([{"bug_id":"b1","issue_url":"https://gitlab.example.com/grp/app/-/issues/9","success":true,"error":null},)"
            R"({"bug_id":"b2","issue_url":null,"success":false,"error":"GitLab Issues API error (400 Bad Request): title is refused"},)"
            R"({"bug_id":"b3","issue_url":"https://gitlab.example.com/grp/app/-/issues/9","success":true,"error":null}])");
  // Five events are due: a progress event for each of the three bugs, and a change event for each
  // of the two issues made. The change event comes before the progress of its bug.
  const auto events = log->wait_for(5);
  f_.state().events().detach_web_view();
  const std::string progress = R"(excavator:promote_progress {"session_id":")" + std::string(kSessionId);
  const std::string created = "issues:changed " + issues_changed(f_.project_id, "9");
  EXPECT_EQ(events, (std::vector<std::string>{created,
                                              progress + R"(","current":1,"total":3,"bug_id":"b1","success":true})",
                                              progress + R"(","current":2,"total":3,"bug_id":"b2","success":false})",
                                              created,
                                              progress + R"(","current":3,"total":3,"bug_id":"b3","success":true})"}));
  const auto posts = sent("POST");
  ASSERT_EQ(posts.size(), 3U);
  EXPECT_EQ(json::to_string(json::parse(posts[2].body).value()),
            R"({"title":"Off by one","description":"**File:** `src/a.c:L5-L9`\n**Severity:** high\n\nIt breaks.\n\n---\n*Found by Excavator*",)"
            R"("issue_type":"issue"})");
  EXPECT_EQ(run("excavator_promote_bugs", "{" + ids + R"(,"bug_ids":[]})"), "[]");
  // The registry is reached without the fixture, and the next test uses the same session id. Bugs
  // left behind would be counted there.
  excavator_registry().clear_run(kSessionId);
}

// A bug becomes one issue, whichever window asks again: the issue made is
// kept on the bug, and answered without the tracker. Only a session of the
// project named has its bugs filed there.
TEST_F(IssueTools, ABugIsMadeOneIssueForASessionOfTheProjectOnly) {
  commands::CommandTable table;
  register_excavator_commands(table);
  auto run = [&](std::string_view name, const std::string& params) {
    auto answer = table.dispatch_web_remote(f_.state(), name, *json::parse(params));
    return answer ? json::to_string(*answer) : "error: " + answer.error();
  };
  const std::string ids = R"("project_id":")" + f_.project_id + R"(","session_id":")" + kSessionId + R"(")";
  ASSERT_EQ(run("excavator_start", "{" + ids + "}"), R"({"known_issue_count":2})");
  for (const std::string id : {"b1", "b2"}) {
    ASSERT_TRUE(excavator_registry().record_bug(
        kSessionId, ExcavatorBug{id, "Null deref " + id, "It breaks.", "src/a.c", 5, std::nullopt, "high", 90, "", 1}));
  }
  const std::string made = R"({"bug_id":"b1","issue_url":"https://gitlab.example.com/grp/app/-/issues/9","success":true,"error":null})";
  EXPECT_EQ(run("excavator_promote_bugs", "{" + ids + R"(,"bug_ids":["b1"]})"), "[" + made + "]");
  // Counted between the two promotions, so that the second one can be shown to add no request.
  ASSERT_EQ(sent("POST").size(), 1U);
  EXPECT_EQ(run("excavator_promote_bugs", "{" + ids + R"(,"bug_ids":["b1"]})"), "[" + made + "]");
  EXPECT_EQ(sent("POST").size(), 1U) << "the bug was made an issue already";
  const auto bugs = excavator_registry().bugs(kSessionId);
  ASSERT_EQ(bugs.size(), 2U);
  EXPECT_EQ(bugs[0].issue_url, "https://gitlab.example.com/grp/app/-/issues/9");
  // Promoting b1 must leave b2 without a link, so the link is stored for the bug that was named
  // and not for the run.
  EXPECT_EQ(bugs[1].issue_url, std::nullopt);
  EXPECT_NE(run("excavator_get_bugs", R"({"session_id":")" + std::string(kSessionId) + R"("})")
                .find(R"("timestamp":1,"issue_url":"https://gitlab.example.com/grp/app/-/issues/9"})"),
            std::string::npos);
  // With one bug kept and one new, only the new one reaches the tracker.
  EXPECT_EQ(run("excavator_promote_bugs", "{" + ids + R"(,"bug_ids":["b2","b1"]})"),
            "[" + made + R"(,{"bug_id":"b2","issue_url":"https://gitlab.example.com/grp/app/-/issues/9","success":true,"error":null}])");
  EXPECT_EQ(sent("POST").size(), 2U);

  // Another project's id, or a session that is not the project's, files nothing.
  auto other = db::insert_project_row(f_.state().db().get().value(),
                                      db::CreateProject{"other", (f_.project.temp / "other.git").string()});
  ASSERT_TRUE(other);
  // A bug not yet filed is needed here. For b1 or b2 the stored link would be answered without a
  // request, and the count of POSTs could not show whether filing was prevented.
  ASSERT_TRUE(excavator_registry().record_bug(
      kSessionId, ExcavatorBug{"b3", "Off by one", "It breaks.", "src/a.c", 5, std::nullopt, "high", 90, "", 1}));
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"("project_id":")" + other->id + R"(","session_id":")" + kSessionId + R"(")",
       "error: Not found: Session not found: " + std::string(kSessionId)},
      {R"("project_id":")" + f_.project_id + R"(","session_id":"no-such-session")",
       "error: Not found: Session not found: no-such-session"},
      {R"("project_id":"no-such-project","session_id":")" + std::string(kSessionId) + R"(")",
       "error: Not found: Project not found: no-such-project"},
  };
  for (const auto& [args, error] : refused) {
    EXPECT_EQ(run("excavator_promote_bugs", "{" + args + R"(,"bug_ids":["b3"]})"), error) << args;
  }
  EXPECT_EQ(sent("POST").size(), 2U);
  // Index 2 is b3, the third bug recorded. It must still be without a link after the refusals.
  EXPECT_EQ(excavator_registry().bugs(kSessionId)[2].issue_url, std::nullopt);
  excavator_registry().clear_run(kSessionId);
}

TEST(ExcavatorIssues, BugLikeIssuesAndTheFieldsOfANewBugIssue) {
  auto info = [](std::string title, std::vector<std::string> labels) {
    trackers::IssueInfo out;
    out.title = std::move(title);
    out.url = "u/" + out.title;
    for (auto& l : labels) out.labels.push_back({std::move(l), std::nullopt});
    return out;
  };
  // An issue counts through a label or through its title, in any letter case. "Debug logging" is
  // kept because "bug" is matched inside a word, while "Slow page" and "Docs" have no such word in
  // either place. The input order is kept.
  const auto known = collect_bug_like_issues({info("Crash", {"Type: Bug"}), info("Slow page", {"perf"}),
                                      info("Regression in login", {}), info("Debug logging", {}),
                                      info("A Defect", {}), info("Docs", {"docs"})});
  std::vector<std::string> titles;
  for (const auto& k : known) titles.push_back(k.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Crash", "Regression in login", "Debug logging", "A Defect"}));

  trackers::FormSchema form;
  trackers::FormField labels;
  labels.key = "labels";
  // The fields must carry the option's value and not its name: "BUG" is matched regardless of case
  // and gives "8".
  labels.options = {{"7", "Feature", std::nullopt}, {"8", "BUG", std::nullopt}};
  trackers::FormField type;
  type.key = "issue_type";
  // "Bug report" is there to show that the option named exactly Bug, value 11, is the one taken.
  type.options = {{"10", "Task", std::nullopt}, {"11", "Bug", std::nullopt}, {"12", "Bug report", std::nullopt}};
  form.fields = {labels, type};
  using K = trackers::IssueTrackerKind;
  // The same form gives different fields by tracker. GitLab has the fixed type "issue" plus the
  // label, Linear the label alone, and Jira and GitHub the type from the form without a label. An
  // empty form leaves GitLab its fixed type and Taiga nothing.
  const std::vector<std::tuple<K, trackers::FormSchema, std::string>> cases{
      {K::gitlab, form, R"({"issue_type":"issue","labels":["8"]})"},
      {K::gitlab, trackers::FormSchema{}, R"({"issue_type":"issue"})"},
      {K::linear, form, R"({"labels":["8"]})"},
      {K::jira, form, R"({"issue_type":"11"})"},
      {K::github, form, R"({"issue_type":"11"})"},
      {K::taiga, trackers::FormSchema{}, "{}"},
  };
  for (const auto& [kind, schema, expected] : cases) {
    const auto fields = default_bug_issue_fields(kind, schema);
    json::Object object;
    for (const auto& [key, value] : fields) object.insert_or_assign(key, value);
    EXPECT_EQ(json::to_string(json::Value(object)), expected) << static_cast<int>(kind);
  }
}

TEST(IssueMarkdown, OnlyThePartsAnIssueHas) {
  trackers::IssueDetail bare;
  bare.id = "7";
  bare.title = "T";
  bare.state = "open";
  bare.url = "u";
  EXPECT_EQ(format_issue_details_markdown(bare), "# 7 \u2014 T\n\n**State:** open\n**URL:** u\n");
  // An empty description is treated like an absent one: no heading without text under it.
  bare.description = "";
  EXPECT_EQ(format_issue_details_markdown(bare), "# 7 \u2014 T\n\n**State:** open\n**URL:** u\n");

  trackers::IssueDetail files = bare;
  // The values sit on the borders between units: 1023 stays in bytes, 1024 is 1.0 KB, 1536 / 1024
  // gives 1.5 KB, and 1048576 = 1024 x 1024 is 1.0 MB. An unknown size prints as nothing, which
  // leaves two spaces before the dash.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> sizes{
      {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048576, "1.0 MB"}, {std::nullopt, ""}};
  for (const auto& [size, text] : sizes) {
    // The list is replaced on each turn and not appended to, so the heading keeps saying one
    // attachment.
    files.attachments = {{"a1", "f.png", "https://x/f.png", std::nullopt, size, std::nullopt, std::nullopt}};
    EXPECT_EQ(format_issue_details_markdown(files),
              "# 7 \u2014 T\n\n**State:** open\n**URL:** u\n\n## Attachments (1)\n- **f.png** (id: a1) " + text +
                  " \u2014 https://x/f.png\n");
  }
}

}  // namespace
}  // namespace quaverlin::mcp::testing
