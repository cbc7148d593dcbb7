// A session started for an issue of a project whose tracker is a GitLab-shaped
// server over HTTPS on loopback: the session carries the issue, and the issue
// is given to the account's user and moved to the project's start status.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "trackers/tracker_http.hpp"
#include "environment/credentials.hpp"
#include "issue_commands/assign_current_user.hpp"
#include "issue_commands/session_tracker.hpp"
#include "json/parse.hpp"
#include "projects/config_branch.hpp"
#include "session_commands/issue_trackers.hpp"
#include "session_commands/session_remote_fixture.hpp"
#include "session_registry/session_visibility.hpp"
#include "substrate/session_meta.hpp"
#include "support/recording_https_server.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::issue_commands {
namespace {

using quaverlin::testing::CannedReply;
using quaverlin::testing::RecordedRequest;
using quaverlin::testing::RecordingHttpsServer;
using session_commands::testing::SessionRemote;
using web_remote::json_string;

// The slash between group and project is percent-encoded, so `acme%2Fwidget` is one path segment.
// The handler compares targets as raw text, so a request with a plain slash there would fall
// through to the 404 reply.
constexpr std::string_view kIssue = "/api/v4/projects/acme%2Fwidget/issues/12";

// A read-only token: GitLab refuses to say whose it is.
std::atomic<bool> refuse_user{false};

// Trello's side of the same server: card c1 of board B.
CannedReply trello_answer(const RecordedRequest& r) {
  // Key and token are compared as query text in this order, so a member or write request with
  // another account or swapped parameters gets the 404 reply.
  const std::string auth = "key=trello-key-0001&token=trello-token-0001";
  // Without a `?`, find gives npos and substr keeps the whole target. The card, attachment and
  // list reads match on this path whatever their query is, while the routes further down compare
  // the full target.
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (r.method == "GET" && path == "/1/cards/c1") {
    return {200, R"({"id":"5f01","name":"Fix the login page","url":"https://trello.com/c/c1/fix","shortLink":"c1",)"
                 R"("idBoard":"B","labels":[],"closed":false,"idList":"l1","dateLastActivity":"2026-01-01T00:00:00.000Z"})"};
  }
  if (r.method == "GET" && path == "/1/cards/c1/attachments") return {200, "[]"};
  // The card sits in `l1`, so moving it to `l3` is a real change.
  if (r.method == "GET" && path == "/1/boards/B/lists") {
    return {200, R"([{"id":"l1","name":"To do","closed":false},{"id":"l3","name":"Doing","closed":false}])"};
  }
  // The id answered here has to come back in the POST below as `value=m42`, so the assignment
  // succeeds only for a client that uses the id of the token's own member.
  if (r.method == "GET" && r.target == "/1/members/me?fields=id&" + auth) return {200, R"({"id":"m42"})"};
  if (r.method == "POST" && r.target == "/1/cards/c1/idMembers?value=m42&" + auth) return {200, R"(["m42"])"};
  // The body is not looked at here; the test checks it in the recorded requests.
  if (r.method == "PUT" && r.target == "/1/cards/c1?" + auth) return {200, "{}"};
  return {404, "no route"};
}

// One server plays both trackers: targets under `/1/` go to the Trello routes, the rest are
// GitLab's. No route keeps state, so a change is answered but never remembered.
CannedReply gitlab_answer(const RecordedRequest& r) {
  if (r.target.starts_with("/1/")) return trello_answer(r);
  const std::string issue(kIssue);
  if (r.method == "GET" && r.target == "/api/v4/user") {
    // This message text reappears after the colon in the error that the failed-assignment test
    // compares.
    if (refuse_user) return {403, R"({"message":"403 Forbidden"})"};
    return {200, R"({"id":42,"username":"ann","name":"Ann"})"};
  }
  // The assignees are spliced in as raw JSON, so the caller passes a complete array such as `[]`.
  auto issue_with = [](std::string_view assignees) {
    return R"({"id":900,"iid":12,"title":"Fix the login page","description":null,"state":"opened",)"
           R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z","labels":[],)"
           R"("assignees":)" + std::string(assignees) + R"(,"author":{"id":6,"username":"bob"},)"
           R"("web_url":"https://gitlab.example.com/acme/widget/-/issues/12"})";
  };
  // The issue reads as unassigned even after a PUT, so the assignment body expected by the tests
  // holds the user's id alone: `[42]`.
  if (r.method == "GET" && r.target == issue) return {200, issue_with("[]")};
  // Another issue of the project, for a link that replaces the first.
  const std::string other = "/api/v4/projects/acme%2Fwidget/issues/34";
  if (r.method == "GET" && r.target == other) {
    return {200, R"({"id":934,"iid":34,"title":"Crash on save","description":null,"state":"opened",)"
                 R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z","labels":[],"assignees":[],)"
                 R"("author":{"id":6,"username":"bob"},"web_url":"https://gitlab.example.com/acme/widget/-/issues/34"})"};
  }
  // The query is part of the comparison, so another page size or sort order would get the 404
  // reply.
  if (r.method == "GET" && r.target == other + "/notes?per_page=100&sort=asc") return {200, "[]"};
  if (r.method == "GET" && r.target == issue + "/notes?per_page=100&sort=asc") return {200, "[]"};
  // GitLab answers a change with the issue as changed.
  if (r.method == "PUT" && r.target == issue) {
    // Two kinds of change arrive at this target. A body with `assignee_ids` is answered with ann
    // assigned, while `{"state_event":"reopen"}` is answered with an empty list.
    const bool assigned = r.body.find("assignee_ids") != std::string::npos;
    return {200, issue_with(assigned ? R"([{"id":42,"username":"ann"}])" : "[]")};
  }
  // Tests rely on this fallback too: issue 404 and project `acme%2Fmissing` match no route and end
  // here.
  return {404, R"({"message":"404 Not found"})"};
}

// Undoes what outlives a test in the process: the tracker connector and the refuse_user flag. As a
// fixture member its destructor also runs after a failed ASSERT, so the next test starts from the
// defaults.
struct ConnectorReset {
  ~ConnectorReset() {
    session_commands::set_issue_tracker_connector({});
    refuse_user = false;
  }
};

// Ties a project to the local server: the origin remote and the stored token name the same host
// and port, and the connector is installed before the test body runs. Tests then pass JSON steps
// to fx_ and read what the server received through sent().
class SessionForIssue : public ::testing::Test {
 protected:
  void SetUp() override {
    // SSL_CERT_FILE is where OpenSSL looks for trusted roots. It is pointed at the server's own CA
    // before anything connects, because the certificate would not verify otherwise.
    trust_.set("SSL_CERT_FILE", server_.ca_file().string());
    const std::string port = server_.host().substr(server_.host().rfind(':') + 1);
    host_ = "gitlab.localhost:" + port;
    // The project config names neither host nor repository path; `acme/widget` from this URL is
    // what the requests carry as `acme%2Fwidget`.
    quaverlin::testing::run_git(fx_.bare, {"remote", "set-url", "origin", "https://" + host_ + "/acme/widget.git"});
    auto db = fx_.state().db().get().value();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without the
    // token. Its host has to equal the one in the remote URL, port included.
    ASSERT_TRUE(db::insert_forge_token(db, db::NewForgeToken{"gl", host_, "gitlab", "glpat-test", std::nullopt,
                                                             std::nullopt, std::nullopt, std::nullopt}));
    connect_trackers_to_session_creation();
  }

  // Left out of SetUp because the Trello test saves a config of its own. The return type is void
  // because ASSERT_TRUE needs that.
  void configure_start_status() {
    project_config::ProjectConfig config;
    config.issue_tracker = project_config::IssueTrackerConfig{};
    config.issue_tracker->type = "gitlab";
    // For GitLab this word ends up as `{"state_event":"reopen"}` in a PUT on the issue.
    config.issue_tracker->on_session_start_status = "open";
    ASSERT_TRUE(
        projects::save_config_to_branch(fx_.bare, config, "tracker", environment::account_token(std::nullopt), {}));
  }
  // Gives the text of one step, not a whole script; callers append further steps, each starting
  // with a comma.
  std::string launch() const {
    return SessionRemote::request("create_session_for_issue", R"({"request":{"project_id":)" +
                                                                  json_string(fx_.project_id) +
                                                                  R"(,"issue_id":"12","agent_config_id":"cfg-claude"}})");
  }

  // "METHOD target body" of every request the tracker received.
  std::vector<std::string> sent() const {
    // A request without a body ends in the space that separates target and body, so the expected
    // lines for such requests close with a blank.
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target + " " + r.body);
    return out;
  }

  // Declaration order matters here, since members are destroyed in reverse: reset_ goes before
  // fx_, and server_ and trust_ outlast both. The variable has no value yet because the CA path is
  // known only once server_ exists; SetUp fills it in.
  quaverlin::testing::ScopedEnv trust_{"SSL_CERT_FILE", std::nullopt};
  RecordingHttpsServer server_{gitlab_answer};
  SessionRemote fx_;
  ConnectorReset reset_;
  std::string host_;
};

// Follows one launch through the places it shows: the command's answer, the announced event, the
// database row and the requests sent to the tracker.
TEST_F(SessionForIssue, TheSessionCarriesTheIssueWhichIsAssignedAndMoved) {
  configure_start_status();
  // Waiting for the event keeps sent() from being read while the tracker is still being updated.
  // Two steps give three results: the session is at 1 and the event at 2.
  auto results = fx_.run(launch() + R"(,{"op":"await_event","conn":"a","event":"issues:changed"})").as_array();
  ASSERT_EQ(results.size(), 3U) << json::to_string(json::Value(results));
  // find gives a null pointer when the key is absent, as in an answer without a result, so the
  // pointer is checked before it is followed.
  const json::Value* session = results[1].as_object().find("result");
  ASSERT_TRUE(session != nullptr && session->is_object()) << json::to_string(results[1]);
  const auto& row = session->as_object();
  EXPECT_EQ(row.find("issue_id")->as_string(), "12");
  EXPECT_EQ(row.find("issue_title")->as_string(), "Fix the login page");
  EXPECT_EQ(row.find("issue_url")->as_string(), "https://gitlab.example.com/acme/widget/-/issues/12");
  EXPECT_EQ(row.find("issue_tracker_type")->as_string(), "gitlab");
  // The payload is compared as text, so the order of its keys counts as well.
  EXPECT_EQ(json::to_string(*results[2].as_object().find("payload")),
            R"({"projectId":")" + fx_.project_id + R"(","issueId":"12"})");

  auto db = fx_.state().db().get();
  // The outer layer tells whether the query ran and the inner one whether a row was found, hence
  // the double dereference after both are checked.
  auto link = db->pool->fetch_optional("SELECT issue_id, issue_tracker_type FROM sessions_v2 WHERE id = ?",
                                       {row.find("id")->as_string()},
                                       [](db::Row& r) { return r.text("issue_id") + "/" + r.text("issue_tracker_type"); });
  ASSERT_TRUE(link && *link);
  EXPECT_EQ(**link, "12/gitlab");

  const std::string issue(kIssue);
  const auto requests = sent();
  // Compared as a whole, so an extra, absent or reordered request fails. The issue and its notes
  // are read, the user is asked for, the issue is read again for its assignees, then it is
  // assigned and reopened, and finally both are read once more.
  const std::vector<std::string> expected{
      "GET " + issue + " ",
      "GET " + issue + "/notes?per_page=100&sort=asc ",
      "GET /api/v4/user ",
      "GET " + issue + " ",
      "PUT " + issue + R"( {"assignee_ids":[42]})",
      "PUT " + issue + R"( {"state_event":"reopen"})",
      "GET " + issue + " ",
      "GET " + issue + "/notes?per_page=100&sort=asc ",
  };
  EXPECT_EQ(requests, expected);
}

TEST_F(SessionForIssue, OnTrelloTheCardIsGivenToTheAccountAndMovedToTheChosenList) {
  trackers::TrackerHosts hosts;
  // Sends Trello calls to the local server instead of the public service. The setting is
  // process-wide, so it has to be cleared again.
  hosts.trello_api = server_.origin();
  trackers::set_tracker_hosts_for_testing(hosts);
  auto db = fx_.state().db().get().value();
  ASSERT_TRUE(db::insert_forge_token(db, db::NewForgeToken{"tr", "trello.com", "trello", "trello-token-0001", std::nullopt,
                                                           std::string("trello-key-0001"), std::nullopt, std::nullopt}));
  // The origin remote still names the GitLab host, so the project is tied to the Trello token by
  // its id `tr`.
  ASSERT_TRUE(db::set_project_issue_tracker_token(db, fx_.project_id, std::string_view("tr")));
  project_config::ProjectConfig config;
  config.issue_tracker = project_config::IssueTrackerConfig{};
  config.issue_tracker->type = "trello";
  config.issue_tracker->trello_board_id = "B";
  // For Trello the status is the id of a list, not a word like `open`; it comes back as `idList`
  // in the PUT.
  config.issue_tracker->on_session_start_status = "l3";
  ASSERT_TRUE(projects::save_config_to_branch(fx_.bare, config, "tracker", environment::account_token(std::nullopt), {}));

  auto results = fx_.run(SessionRemote::request("create_session_for_issue",
                                                R"({"request":{"project_id":)" + json_string(fx_.project_id) +
                                                    R"(,"issue_id":"c1","agent_config_id":"cfg-claude"}})") +
                         R"(,{"op":"await_event","conn":"a","event":"issues:changed"})")
                     .as_array();
  // Cleared after the run, which needs the hosts, and before the results are checked, because a
  // failing ASSERT below would leave the test and skip this call.
  trackers::clear_tracker_hosts_for_testing();
  ASSERT_EQ(results.size(), 3U) << json::to_string(json::Value(results));
  const auto& row = results[1].as_object().find("result")->as_object();
  EXPECT_EQ(row.find("issue_id")->as_string(), "c1");
  EXPECT_EQ(row.find("issue_tracker_type")->as_string(), "trello");
  const std::string auth = "key=trello-key-0001&token=trello-token-0001";
  const auto requests = sent();
  // Looks for one exact line anywhere among the requests, so unlike the GitLab test this one fixes
  // neither their order nor their number.
  const auto has = [&](const std::string& line) { return std::find(requests.begin(), requests.end(), line) != requests.end(); };
  EXPECT_TRUE(has("POST /1/cards/c1/idMembers?value=m42&" + auth + " ")) << ::testing::PrintToString(requests);
  // A single PUT both moves the card and sets it as not archived.
  EXPECT_TRUE(has("PUT /1/cards/c1?" + auth + R"( {"closed":false,"idList":"l3"})")) << ::testing::PrintToString(requests);
}

TEST_F(SessionForIssue, AFailedAssignmentIsShownAndTheStatusStillMoves) {
  configure_start_status();
  // Set before the run, because the server reads the flag when `/api/v4/user` is requested; reset_
  // clears it afterwards.
  refuse_user = true;
  // The failure is awaited ahead of the change, so three steps give four results, with the events
  // at 2 and 3.
  auto results = fx_.run(launch() + R"(,{"op":"await_event","conn":"a","event":"issues:auto_update_failed"})" +
                         R"(,{"op":"await_event","conn":"a","event":"issues:changed"})")
                     .as_array();
  ASSERT_EQ(results.size(), 4U) << json::to_string(json::Value(results));
  // The refused assignment does not fail the command: the session is still returned.
  EXPECT_TRUE(results[1].as_object().find("result") != nullptr) << json::to_string(results[1]);
  // The message is built from the issue id, then the HTTP status in parentheses, then the message
  // of the reply's body. That is why `403 Forbidden` stands there twice.
  EXPECT_EQ(json::to_string(*results[2].as_object().find("payload")),
            R"({"projectId":")" + fx_.project_id +
                R"(","issueId":"12","message":"Failed to auto-assign issue 12: GitLab Issues API error (403 Forbidden): )"
                R"(403 Forbidden"})");
  EXPECT_EQ(json::to_string(*results[3].as_object().find("payload")),
            R"({"projectId":")" + fx_.project_id + R"(","issueId":"12"})");
  const auto requests = sent();
  // Exactly one reopen: the status change neither depends on the assignment nor is repeated
  // because of it.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "PUT " + std::string(kIssue) + R"( {"state_event":"reopen"})"),
            1);
  // With no user id to give, no assignment request may be sent at all.
  for (const auto& r : requests) EXPECT_EQ(r.find("assignee_ids"), std::string::npos) << r;
}

TEST_F(SessionForIssue, LinkingASessionStoresTheTrackersAddressAndTitle) {
  configure_start_status();
  // This session starts without an issue, so its three issue columns are empty until a link
  // succeeds.
  auto created = fx_.run(fx_.create_step()).as_array();
  ASSERT_EQ(created.size(), 2U) << json::to_string(json::Value(created));
  const std::string id = created[1].as_object().find("result")->as_object().find("id")->as_string();
  auto link = [&](const std::string& issue) {
    return SessionRemote::request("link_session_to_issue", R"({"session_id":)" + json_string(id) + R"(,"project_id":)" +
                                                               json_string(fx_.project_id) + R"(,"issue_id":)" +
                                                               json_string(issue) + "}");
  };
  // Reads the row itself instead of a command's answer. A NULL column shows as `-`, so an unlinked
  // session gives `-/-/-`, while a failed query or an absent row gives `no row`.
  auto stored = [&] {
    auto db = fx_.state().db().get();
    auto row = db->pool->fetch_optional(
        "SELECT issue_id, issue_title, issue_tracker_type FROM sessions_v2 WHERE id = ?", {id}, [](db::Row& r) {
          return r.optional_text("issue_id").value_or("-") + "/" + r.optional_text("issue_title").value_or("-") + "/" +
                 r.optional_text("issue_tracker_type").value_or("-");
        });
    return row && *row ? **row : std::string("no row");
  };
  // An issue the tracker does not know changes nothing.
  auto refused = fx_.run(link("404")).as_array();
  ASSERT_EQ(refused.size(), 2U);
  // The first 404 in this text is the HTTP status, not the issue number, which happens to be the
  // same.
  EXPECT_EQ(session_commands::testing::error_of(refused[1]),
            "Failed to get issue detail: GitLab Issues API error (404 Not Found): 404 Not found")
      << json::to_string(refused[1]);
  EXPECT_EQ(stored(), "-/-/-");
  // Nor does a session that does not exist, or that belongs to another project.
  auto other = db::insert_project_row(fx_.state().db().get().value(), db::CreateProject{"other", "/nowhere"});
  ASSERT_TRUE(other) << other.error().display();
  // The first pair is an unknown session in the right project, the second a real session in the
  // wrong one; both must get the same answer. The explicit std::string keeps the pairs of one
  // type, which the braced list needs: a bare literal would make the first a pair with `const
  // char*`.
  for (const auto& [session, project] : {std::pair{std::string("no-such-session"), fx_.project_id}, std::pair{id, other->id}}) {
    auto unknown = fx_.run(SessionRemote::request("link_session_to_issue", R"({"session_id":)" + json_string(session) +
                                                                              R"(,"project_id":)" + json_string(project) +
                                                                              R"(,"issue_id":"12"})") +
                           R"(,{"op":"await_event","conn":"a","event":"sessions:updated","timeout_ms":1000})")
                       .as_array();
    ASSERT_EQ(unknown.size(), 3U);
    EXPECT_EQ(session_commands::testing::error_of(unknown[1]), "Not found: Session " + session + " not found");
    // This wait is meant to run out: a refused link must announce nothing within the second
    // allowed by `timeout_ms`.
    EXPECT_TRUE(unknown[2].find("timeout")) << "no update announced: " << json::to_string(unknown[2]);
  }
  EXPECT_EQ(stored(), "-/-/-");

  auto results = fx_.run(link("12") + R"(,{"op":"await_event","conn":"a","event":"sessions:updated"})").as_array();
  ASSERT_EQ(results.size(), 3U) << json::to_string(json::Value(results));
  const auto& row = results[1].as_object().find("result")->as_object();
  EXPECT_EQ(row.find("issue_id")->as_string(), "12");
  EXPECT_EQ(row.find("issue_title")->as_string(), "Fix the login page");
  EXPECT_EQ(row.find("issue_tracker_type")->as_string(), "gitlab");
  // The keys here are in snake case, while `issues:changed` uses `projectId` and `issueId`; the
  // comparison as text pins these names.
  EXPECT_EQ(json::to_string(*results[2].as_object().find("payload")),
            R"({"session_id":")" + id +
                R"(","issue_id":"12","issue_url":"https://gitlab.example.com/acme/widget/-/issues/12",)"
                R"("issue_title":"Fix the login page","issue_tracker_type":"gitlab"})");
  EXPECT_EQ(stored(), "12/Fix the login page/gitlab");
  // A start status is configured, yet a link must not apply it: that belongs to starting a session
  // for an issue.
  for (const auto& r : sent()) EXPECT_FALSE(r.starts_with("PUT")) << "linking claims nothing on the tracker: " << r;
}

// A session started for issue 12 and then linked to issue 34 names 34
// everywhere: in the command's answer, in the session list, and in the
// substrate metadata that other devices and the re-attaching read.
TEST_F(SessionForIssue, ANewLinkReplacesTheIssueInTheMetadataToo) {
  configure_start_status();
  // The launch's own tracker update is waited for, so it cannot overlap with the new link.
  auto launched = fx_.run(launch() + R"(,{"op":"await_event","conn":"a","event":"issues:changed"})").as_array();
  ASSERT_EQ(launched.size(), 3U) << json::to_string(json::Value(launched));
  const json::Value* session = launched[1].as_object().find("result");
  ASSERT_TRUE(session != nullptr && session->is_object()) << json::to_string(launched[1]);
  const std::string id = session->as_object().find("id")->as_string();
  const std::string sid = session_registry::session_short_id(id);
  // Shows that the metadata named issue 12 first, so the 34 found later is a replacement and not a
  // first write.
  ASSERT_EQ(substrate::read_session_meta(fx_.bare, sid).value().issue_id, "12");

  // The list is asked for in the same run, after the link, so it has to show the new issue
  // already.
  auto results = fx_.run(SessionRemote::request("link_session_to_issue", R"({"session_id":)" + json_string(id) +
                                                                             R"(,"project_id":)" +
                                                                             json_string(fx_.project_id) +
                                                                             R"(,"issue_id":"34"})") +
                         R"(,)" + SessionRemote::request("list_sessions", "{}"))
                     .as_array();
  ASSERT_EQ(results.size(), 3U) << json::to_string(json::Value(results));
  const std::string url = "https://gitlab.example.com/acme/widget/-/issues/34";
  const auto& answer = results[1].as_object().find("result")->as_object();
  EXPECT_EQ(answer.find("issue_id")->as_string(), "34");
  EXPECT_EQ(answer.find("issue_url")->as_string(), url);
  EXPECT_EQ(answer.find("issue_title")->as_string(), "Crash on save");
  const json::Value* listed = results[2].as_object().find("result");
  ASSERT_TRUE(listed != nullptr && listed->is_array()) << json::to_string(results[2]);
  ASSERT_EQ(listed->as_array().size(), 1U);
  EXPECT_EQ(listed->as_array()[0].find("issue_id")->as_string(), "34");
  EXPECT_EQ(listed->as_array()[0].find("issue_url")->as_string(), url);
  // Read from the repository by the short id, apart from the database row that the link also
  // changes.
  auto meta = substrate::read_session_meta(fx_.bare, sid);
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->issue_id, "34");
  EXPECT_EQ(meta->issue_url, url);
}

// Calls the assignment directly, without a session, to see which step each error names. The user
// is asked for first and the issue read second, so the two clients below fail at different steps.
TEST_F(SessionForIssue, AssignmentFailuresNameTheTrackerAndTheStep) {
  // The user request succeeds on this server, but no route matches the project, so the read of the
  // issue is what fails.
  trackers::GitLabIssuesClient gitlab{"https://" + host_ + "/api/v4", "acme%2Fmissing", "glpat-test", false, false};
  auto refused = assign_issue_to_current_user(gitlab, "12");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "GitLab Issues API error (404 Not Found): 404 Not found")
      << "the issue's assignees are read before it is given to the user";
  // Nothing is expected to listen on port 1, so the very first request, the one for the user,
  // fails to connect. The test compares just the start of the text, as the rest comes from the
  // transport.
  trackers::GitLabIssuesClient nowhere{"https://127.0.0.1:1/api/v4", "acme%2Fwidget", "glpat-test", false, false};
  auto unreachable = assign_issue_to_current_user(nowhere, "12");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text().starts_with("GitLab user request failed: ")) << unreachable.error().text();
}

}  // namespace
}  // namespace quaverlin::issue_commands
