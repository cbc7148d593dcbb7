// The substrate picker over the web remote: a session another device pushed
// to origin is listed, opened here, and then listed as attached.

#include <gtest/gtest.h>

#include "environment/credentials.hpp"
#include "session_remote_fixture.hpp"
#include "substrate/publish/publish_line.hpp"
#include "substrate/session_create.hpp"
#include "db/session_state.hpp"

namespace quaverlin::session_commands::testing {
namespace {

namespace fs = std::filesystem;

// A bare clone of origin plays the second device: a substrate session is created in it and its
// refs are pushed, and then the commands under test go through fx.run and are checked by their
// JSON answers. Steps joined by commas in one run are answered in order, and the first request's
// answer is at index 1. The push has to come before any open step, because origin is the only path
// between the clone and the fixture. Where an answer does not show enough, the tests also read the
// worktree, the database row or the session manager.
TEST(SubstratePicker, ListsAnotherDevicesSessionOpensItAndThenShowsItAttached) {
  SessionRemote fx;
  // A session made here first gives the list one entry of each kind: one that this device already
  // holds and one that it can know only through origin.
  const std::string local_id = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();

  // Another device's session, pushed to origin.
  const auto other = fx.root() / "other.git";
  run_git(fx.root(), {"clone", "-q", "--bare", "--", fx.origin->url("widget.git"), other.string()});
  substrate::SubstrateCreateRequest request;
  request.session_id = "9c8b7a6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  request.agent_type = "claude-code";
  request.title = "elsewhere";
  request.branch_name = "feature/elsewhere";
  request.base_branch = "main";
  auto created = substrate::create_substrate_session(other, request);
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_TRUE(substrate::publish::push_session_refs(other, created->short_sid, environment::account_token(std::nullopt)));

  const std::string project = R"({"project_id":)" + json_string(fx.project_id) + "}";
  const std::string open = SessionRemote::request(
      "open_substrate_session", R"({"request":{"project_id":)" + json_string(fx.project_id) + R"(,"short_sid":")" +
                                    created->short_sid + R"(","agent_config_id":"cfg-claude"}})");
  // The order of the steps is the test: the list before opening is answer 1, the opening 2, the
  // same list again 3, and the device's own sessions 4.
  auto results = fx.run(SessionRemote::request("list_substrate_sessions_for_project", project) + "," + open + "," +
                        SessionRemote::request("list_substrate_sessions_for_project", project) + "," +
                        SessionRemote::request("list_sessions", "{}"))
                     .as_array();
  // Finds the entry by its short sid. A missing entry is recorded as a failure before false is
  // returned; otherwise the EXPECT_FALSE below would also pass for a session that was not listed
  // at all.
  auto attached = [&](const json::Value& list, const std::string& sid) {
    for (const auto& item : list.as_array()) {
      if (item.find("short_sid")->as_string() == sid) return item.find("already_attached")->as_bool();
    }
    ADD_FAILURE() << sid << " not listed in " << text(list);
    return false;
  };
  const auto& before = result_of(results[1]);
  EXPECT_EQ(before.as_array().size(), 2U) << text(before);
  // The local id is the full one while the list goes by short sid, so it is converted before the
  // lookup.
  EXPECT_TRUE(attached(before, substrate::short_sid_for(local_id)));
  EXPECT_FALSE(attached(before, created->short_sid));
  const auto& opened = result_of(results[2]);
  // An opened session takes the short sid as its local id, which is why the worktree path and the
  // lookups below use created->short_sid as it is.
  EXPECT_EQ(opened.find("id")->as_string(), created->short_sid);
  EXPECT_EQ(opened.find("title")->as_string(), "elsewhere");
  // A file inside the worktree shows that the branch was checked out, not just that a directory
  // was made.
  EXPECT_TRUE(fs::is_regular_file(fx.home() / "w" / created->short_sid / "README.md"));
  EXPECT_TRUE(attached(result_of(results[3]), created->short_sid));
  // One session made here and one opened: opening adds exactly one to the device's own list.
  EXPECT_EQ(result_of(results[4]).as_array().size(), 2U);
}

// A session another device made on an older base, opened here once the
// base has moved on, records the base commit its work sits on: it reads as
// behind, as it is, and its base diffs show only its own changes.
TEST(SubstratePicker, AnOpenedSessionOnAnOlderBaseRecordsTheBaseItSitsOn) {
  SessionRemote fx;
  const auto other = fx.root() / "other.git";
  run_git(fx.root(), {"clone", "-q", "--bare", "--", fx.origin->url("widget.git"), other.string()});
  // Read before the base moves on, since this is the commit the session starts from. The line
  // ending is stripped below because the value is compared whole with the stored oid.
  std::string older = run_git(other, {"rev-parse", "refs/heads/main"});
  while (!older.empty() && (older.back() == '\n' || older.back() == '\r')) older.pop_back();
  substrate::SubstrateCreateRequest request;
  request.session_id = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
  request.agent_type = "claude-code";
  request.title = "on the older base";
  request.branch_name = "feature/older";
  request.base_branch = "main";
  auto created = substrate::create_substrate_session(other, request);
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_TRUE(substrate::publish::push_session_refs(other, created->short_sid, environment::account_token(std::nullopt)));
  // The base moves on, and this device sees it.
  const auto upstream = fx.root() / "upstream";
  run_git(fx.root(), {"clone", "-q", "--", fx.origin->url("widget.git"), upstream.string()});
  // An empty commit is enough to move main. The name and email are given on the command line so
  // that the commit does not depend on the machine's git configuration.
  run_git(upstream, {"-c", "user.name=T", "-c", "user.email=t@example.test", "commit", "-q", "--allow-empty", "-m", "newer"});
  run_git(upstream, {"push", "-q", "origin", "HEAD:main"});
  // The project's repository has to know the newer main before the session is opened; otherwise
  // the older commit could be recorded simply because no newer one was known.
  run_git(fx.bare, {"fetch", "-q", "origin"});

  const std::string open = SessionRemote::request(
      "open_substrate_session", R"({"request":{"project_id":)" + json_string(fx.project_id) + R"(,"short_sid":")" +
                                    created->short_sid + R"(","agent_config_id":"cfg-claude"}})");
  auto results = fx.run(open).as_array();
  const auto& opened = result_of(results[1]);
  const std::string id = opened.find("id")->as_string();
  auto db = fx.state().db().get();
  ASSERT_TRUE(db);
  auto stored = db::fetch_session_transactional_state(*db->pool, id);
  // The outer check is for a failed query and the inner one for a missing row; both have to hold
  // before the double dereference below.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->upstream_base_tip_oid, older);
}

// A session opened here in a web app's project runs in the project's
// environment with a port and an address of its own, so it can start.
TEST(SubstratePicker, AnOpenedSessionOfAWebAppGetsTheEnvironmentAndAnAddress) {
  SessionRemote fx;
  {
    // The project is marked as a web app before the session is opened, and the database handle is
    // held only within this block, not across the commands.
    auto db = fx.state().db().get();
    ASSERT_TRUE(db::execute_write(*db, "UPDATE projects SET web_app = 1 WHERE id = ?", {fx.project_id}));
  }
  const auto other = fx.root() / "other.git";
  run_git(fx.root(), {"clone", "-q", "--bare", "--", fx.origin->url("widget.git"), other.string()});
  substrate::SubstrateCreateRequest request;
  request.session_id = "9c8b7a6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  request.agent_type = "claude-code";
  request.branch_name = "feature/elsewhere";
  request.base_branch = "main";
  auto created = substrate::create_substrate_session(other, request);
  ASSERT_TRUE(created) << created.error().message;
  ASSERT_TRUE(substrate::publish::push_session_refs(other, created->short_sid, environment::account_token(std::nullopt)));
  fx.run(SessionRemote::request("list_substrate_sessions_for_project",
                                R"({"project_id":)" + json_string(fx.project_id) + "}"));
  auto results = fx.run(SessionRemote::request(
                            "open_substrate_session", R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                                          R"(,"short_sid":")" + created->short_sid +
                                                          R"(","agent_config_id":"cfg-claude"}})"))
                     .as_array();
  ASSERT_EQ(result_of(results[1]).find("id")->as_string(), created->short_sid);
  auto db = fx.state().db().get();
  auto row = db->pool->fetch_optional(
      "SELECT environment_id, subdomain, assigned_port FROM sessions_v2 WHERE id = ?", {created->short_sid},
      [](db::Row& r) {
        // The three columns are read as optionals, so a null shows up as a failed expectation
        // below instead of as some default value.
        return std::tuple(r.optional_text("environment_id"), r.optional_text("subdomain"),
                          r.optional_int64("assigned_port"));
      });
  ASSERT_TRUE(row && *row);
  const auto& [environment_id, subdomain, port] = **row;
  EXPECT_EQ(environment_id, fx.environment_id);
  // The request sets no title here, so the first part of the address comes from the branch:
  // feature/elsewhere gives elsewhere, followed by widget.
  EXPECT_EQ(subdomain, "elsewhere.widget");
  // Only the presence of a port is checked, as its number is not fixed by the test.
  EXPECT_TRUE(port.has_value());
  // The running manager keeps its own copy of the session, which has to agree with the stored row.
  EXPECT_EQ(fx.manager->get_session_state(created->short_sid)->subdomain, "elsewhere.widget");
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
