// Renaming and switching a session's branch over the web remote: the local
// domain's routes follow a rename, a switch moves the worktree onto an
// existing branch, and neither is allowed once the session is published.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <latch>
#include <thread>

#include "after_setup_pushes.hpp"
#include "agents/session_agent_settings.hpp"
#include "domains/domain_system.hpp"
#include "domains/session_address.hpp"
#include "mcp_server_commands/mcp_server_commands.hpp"
#include "platform/process.hpp"
#include "project_config/project_config.hpp"
#include "projects/config_branch.hpp"
#include "session_commands/session_metadata_commands.hpp"
#include "session_registry/domain_binding.hpp"
#include "session_registry/session_creation.hpp"
#include "session_remote_fixture.hpp"
#include "support/file_text.hpp"
#include "support/http_test_server.hpp"
#include "support/io_thread.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::session_commands::testing {
namespace {

// Runs the branch commands against real git repositories and compares their answers with what the
// database row, the manager's session state, the domain routes and the git refs hold afterwards.
// Sessions are made through the web remote, and a reply is an array in which the first request's
// answer stands at index 1, the second's at index 2 and so on. The fixture shares one application
// state and one domain system among a test's sessions, so a session whose address matters is first
// given a name and port in row and state, and a route if it is to count as active.
std::string create(SessionRemote& fx) { return result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string(); }

// The object is left open on purpose: a caller appends its further members and the closing brace,
// or just "}" when the session is the only parameter.
std::string session_param(const std::string& id) { return R"({"session_id":)" + json_string(id); }

// Answers from the route list alone. Name resolution is asked separately through dns().routes(),
// so a test has to check both to know that a name is fully served.
bool has_proxy_route(domains::DomainSystem& system, const std::string& subdomain) {
  for (const auto& route : system.list_routes()) {
    if (route.subdomain == subdomain) return true;
  }
  return false;
}

class BranchCommands : public ::testing::Test {
 protected:
  // Writes name and port to both the row and the manager's state, because the commands and the
  // checks meet both. An inactive domain gets the stored name but neither a route nor the active
  // flag. Sessions that are routed side by side need different ports, or the route checks cannot
  // tell them apart. A failed ASSERT leaves this helper only, and the test body goes on.
  void give_domain(const std::string& id, const std::string& subdomain, bool active, std::int32_t port = 20007) {
    auto db = fx.state().db().get();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db::execute_write(*db, "UPDATE sessions_v2 SET subdomain = ?, assigned_port = ? WHERE id = ?",
                                  {subdomain, std::to_string(port), id}));
    fx.manager->update_session(id, [&](db::SessionRecord& r) {
      r.subdomain = subdomain;
      r.assigned_port = port;
    });
    if (active) {
      domains->add_route(subdomain, "127.0.0.1", static_cast<std::uint16_t>(port));
      ASSERT_TRUE(session_registry::set_session_domain_active(*fx.manager, id, true));
    }
  }

  // A failed query, no such row and a NULL column all come back as nullopt, so a comparison with a
  // name fails in each of these cases.
  std::optional<std::string> stored_subdomain(const std::string& id) {
    auto db = fx.state().db().get();
    auto row = db->pool->fetch_optional("SELECT subdomain FROM sessions_v2 WHERE id = ?", {id},
                                        [](db::Row& r) { return r.optional_text("subdomain"); });
    return row && *row ? **row : std::nullopt;
  }

  // The domain system runs on `io`, which outlives the application state
  // that holds it (and stops it as it goes).
  quaverlin::testing::IoThread io;
  SessionRemote fx;
  // Members are initialised in the order they are declared, and this initialiser uses both io and
  // fx: it has to stay below them. Publishing the system into the application state is what lets
  // the commands reach the same routes the tests inspect.
  std::shared_ptr<domains::DomainSystem> domains = [this] {
    auto system = std::make_shared<domains::DomainSystem>(io.io(), fx.root() / "domains",
                                                          domains::DomainPorts{.dns = 0, .proxy = {0}});
    fx.state().publish_domains(system);
    return system;
  }();
};

// The new name is the last part of the branch plus the project's label: "feature/sign-up" gives
// "sign-up.widget". The drain is sent in the same batch after the rename, so the announcement is
// already there to be collected.
TEST_F(BranchCommands, RenameMovesTheRoutesOfAnActiveDomainAndAnnouncesTheNewAddress) {
  const std::string id = create(fx);
  give_domain(id, "old-name.widget", true);
  auto results = fx.run(SessionRemote::request("rename_session_branch",
                                               session_param(id) + R"(,"new_branch_name":"feature/sign-up"})") +
                        "," + SessionRemote::drain("sessions:updated"))
                     .as_array();
  EXPECT_EQ(text(result_of(results[1])),
            R"({"local_renamed":true,"remote_attempted":false,"remote_push_ok":false,"remote_delete_ok":false,)"
            R"("subdomain_updated":true,"new_subdomain":"sign-up.widget"})");
  // The last event is the rename's, whatever was announced before it.
  EXPECT_EQ(text(results[2].as_array().back()),
            R"({"event":"sessions:updated","payload":{"session_id":")" + id +
                R"(","branch_name":"feature/sign-up","subdomain":"sign-up.widget","domain_url":"https://sign-up.widget.zorv"}})");
  EXPECT_TRUE(domains->dns().routes().routed("sign-up.widget"));
  EXPECT_TRUE(has_proxy_route(*domains, "sign-up.widget"));
  // The old name still leads to the session's port while its environment
  // runs (see RenameKeepsTheFormerNameServedUntilTheEnvironmentEnds).
  EXPECT_TRUE(domains->dns().routes().routed("old-name.widget"));
  EXPECT_TRUE(has_proxy_route(*domains, "old-name.widget"));
  // Old and new name are two routes to one port; a third would be a leftover, and another port
  // would lead away from the session's server.
  ASSERT_EQ(domains->list_routes().size(), 2u);
  for (const auto& route : domains->list_routes()) EXPECT_EQ(route.target_port, 20007) << route.subdomain;
  EXPECT_EQ(stored_subdomain(id), "sign-up.widget");
  EXPECT_EQ(fx.manager->get_session_state(id)->subdomain, "sign-up.widget");
}

// What the session's environment started under its old name (its servers,
// the agents and tools they handed SESSION_URL to) still uses that address:
// the old name keeps leading to the session's server beside the new one
// until the environment stops, starts again with nothing of it running, or
// the session closes.
TEST_F(BranchCommands, RenameKeepsTheFormerNameServedUntilTheEnvironmentEnds) {
  // Gives the same answer to any request, so the body "served" proves that the proxy passed the
  // request on to the session's port and did not answer by itself.
  quaverlin::testing::HttpTestServer server(
      [](const quaverlin::testing::RecordedRequest&) {
        return quaverlin::testing::CannedReply{.status = 200, .body = "served", .content_type = "text/plain"};
      },
      quaverlin::testing::HttpServerOptions{.tls = false});
  // Port 0 lets the system choose a free port, so the real number has to be read back after the
  // start.
  ASSERT_TRUE(domains->proxy()->start(io.io(), {0}));
  const std::string proxy_port = std::to_string(domains->proxy()->port());
  // As a browser asks for the name: at the proxy's port.
  const auto fetch = [&](const std::string& subdomain) {
    const std::string host = subdomain + ".zorv";
    // The --resolve option ties the name to the loopback address at the proxy's port, so no system
    // name lookup is involved while the request still carries the host name the proxy routes by.
    // The -w format adds a space and the status, which makes a good answer read "served 200".
    auto out = platform::run_process({.program = "curl",
                                      .args = {"-sS", "--max-time", "30", "-w", " %{http_code}", "--resolve",
                                               host + ":" + proxy_port + ":127.0.0.1",
                                               "http://" + host + ":" + proxy_port + "/"}});
    // Error text is joined to the output so that a failed curl shows its reason in the comparison
    // that fails.
    return out ? out->stdout_text + out->stderr_text : "(curl did not run)";
  };
  struct Case {
    std::string name;
    std::string command;
  };
  // give_domain marks the domain active without starting any process, which is why the start
  // command here meets an environment with nothing running.
  const std::vector<Case> cases{
      {"stop", "stop_session_domain"},
      {"start with nothing running", "start_session_domain"},
      {"close", "close_session"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = create(fx);
    // The index keeps the names of the cases apart, as all of them share one proxy: case 0 uses
    // "before-0.widget" and renames to "feature/after-0".
    const std::string former = "before-" + std::to_string(i) + ".widget";
    give_domain(id, former, true, server.port());
    // Shows that the route works before the rename, so that a later failure can be put down to the
    // rename or the command after it.
    ASSERT_EQ(fetch(former), "served 200");
    auto results = fx.run(SessionRemote::request("rename_session_branch", session_param(id) +
                                                                              R"(,"new_branch_name":"feature/after-)" +
                                                                              std::to_string(i) + R"("})"))
                       .as_array();
    const std::string renamed = result_of(results[1]).find("new_subdomain")->as_string();
    // Were the two names equal, the two fetches below would test the same route twice.
    ASSERT_NE(renamed, former);
    EXPECT_EQ(fetch(renamed), "served 200");
    EXPECT_EQ(fetch(former), "served 200") << "the former name no longer reaches the session's server";

    results = fx.run(SessionRemote::request(c.command, session_param(id) + "}")).as_array();
    ASSERT_EQ(results[1].find("error"), nullptr) << text(results[1]);
    // This 404 is the proxy's own answer and names the host, so the request did get to the proxy
    // and found no route. The name must be gone from the DNS side as well.
    EXPECT_EQ(fetch(former), "No route configured for: " + former + ".zorv 404");
    EXPECT_FALSE(domains->dns().routes().routed(former));
  }
}

// The project's MCP servers carry each session's SESSION_URL into its
// agent's configuration: a rename that moves the session's address writes
// them again with the new one, whether or not its environment runs.
TEST_F(BranchCommands, RenameGivesTheProjectsMcpServersTheNewAddress) {
  fx.state().publish_data_dir(fx.remote.app.env().data_dir());
  {
    auto db = fx.state().db().get();
    ASSERT_TRUE(db);
    // The file read below is the configuration of an opencode agent, so an agent of that type is
    // registered first.
    ASSERT_TRUE(db::execute_write(*db,
                                  "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                  "updated_at) VALUES ('cfg-opencode', 'OpenCode', 'opencode', '/bin/true', 't', 't')",
                                  {}));
  }
  project_config::ProjectConfig config;
  config.web_app = true;
  ASSERT_TRUE(projects::save_config_to_branch(fx.bare, config, "web app", {}, {}));
  struct Case {
    std::string name;
    bool active;
    std::int32_t port;
  };
  // One session is routed and one has only a stored name. The second shows that rewriting the
  // configuration does not hang on the domain being active.
  const std::vector<Case> cases{{"on", true, 20011}, {"off", false, 20012}};
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back(create(fx));
    give_domain(ids.back(), "old-" + c.name + ".widget", c.active, c.port);
  }
  // Added after both sessions have their old names, so that ${SESSION_URL} is filled in with
  // those. The rename then has an old address to replace in each session's file.
  auto added = mcp_server_commands::add_custom_mcp_server(fx.state(), "Browser", "stdio", "browser-mcp", std::nullopt,
                                                          std::nullopt, {{"APP", "${SESSION_URL}", false}},
                                                          fx.project_id);
  ASSERT_TRUE(added) << added.error().display();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("environment " + cases[i].name);
    const auto agent_config = agents::session_opencode_config(ids[i]);
    const auto before = domains::served_session_url("old-" + cases[i].name + ".widget");
    // Without this check the absence of the old address after the rename would prove nothing,
    // since it might never have been written.
    ASSERT_NE(quaverlin::testing::read_file(agent_config).find(before), std::string::npos)
        << quaverlin::testing::read_file(agent_config);

    auto results = fx.run(SessionRemote::request("rename_session_branch", session_param(ids[i]) +
                                                                              R"(,"new_branch_name":"feature/new-)" +
                                                                              cases[i].name + R"("})"))
                       .as_array();
    ASSERT_EQ(result_of(results[1]).find("new_subdomain")->as_string(), "new-" + cases[i].name + ".widget");
    const std::string written = quaverlin::testing::read_file(agent_config);
    EXPECT_NE(written.find(domains::served_session_url("new-" + cases[i].name + ".widget")), std::string::npos)
        << written;
    // The old address has to be replaced, not just joined by the new one.
    EXPECT_EQ(written.find(before), std::string::npos) << written;
  }
}

// Renaming a branch onto the name another session's address uses gives the
// renamed session a name of its own: the other's address keeps serving the
// other session.
TEST_F(BranchCommands, RenameOntoAnotherSessionsNameGetsADistinctName) {
  const std::string other = create(fx);
  const std::string renamed = create(fx);
  give_domain(other, "login.widget", true);
  {
    // Port 20008 differs from the 20007 that give_domain used for the other session, so the target
    // port of a route tells whose it is.
    auto db = fx.state().db().get();
    ASSERT_TRUE(db::execute_write(*db, "UPDATE sessions_v2 SET subdomain = 'signup.widget', assigned_port = 20008 "
                                       "WHERE id = ?", {renamed}));
    fx.manager->update_session(renamed, [](db::SessionRecord& r) {
      r.subdomain = "signup.widget";
      r.assigned_port = 20008;
    });
    domains->add_route("signup.widget", "127.0.0.1", 20008);
    ASSERT_TRUE(session_registry::set_session_domain_active(*fx.manager, renamed, true));
  }
  auto results = fx.run(SessionRemote::request("rename_session_branch",
                                               session_param(renamed) + R"(,"new_branch_name":"fix/login"})"))
                     .as_array();
  // The leaf of "fix/login" would give "login.widget", which the other session holds, so a number
  // is added to the leaf: "login-2.widget".
  EXPECT_EQ(result_of(results[1]).find("new_subdomain")->as_string(), "login-2.widget");
  EXPECT_EQ(stored_subdomain(renamed), "login-2.widget");
  EXPECT_EQ(stored_subdomain(other), "login.widget");
  // The renamed session's former name stays routed to it while its
  // environment runs.
  const auto routes = domains->list_routes();
  // Two routes belong to the renamed session and one to the other. The positions checked below
  // follow the order of the names, in which "login-2" comes before "login." because '-' sorts
  // before '.'.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].subdomain, "login-2.widget");
  EXPECT_EQ(routes[0].target_port, 20008);
  EXPECT_EQ(routes[1].subdomain, "login.widget");
  EXPECT_EQ(routes[1].target_port, 20007);
  EXPECT_EQ(routes[2].subdomain, "signup.widget");
  EXPECT_EQ(routes[2].target_port, 20008);
}

// A renamed session's former name leads to its server while its environment
// runs: no other session is given that name meanwhile, whether it is made,
// given its domain at its first start, or renamed or restored onto it. Once
// the environment stops, the name is free again.
TEST_F(BranchCommands, ARenamedSessionsFormerNameIsGivenToNoOtherWhileItLeadsToIt) {
  const std::string renamed = create(fx);
  give_domain(renamed, "login.widget", true);
  // The rename turns "login.widget" into a former name: no session row holds it any more, yet its
  // route still leads to port 20007. A check of the stored names alone would take it for free.
  auto results = fx.run(SessionRemote::request("rename_session_branch",
                                               session_param(renamed) + R"(,"new_branch_name":"feature/login-v1"})"))
                     .as_array();
  ASSERT_EQ(result_of(results[1]).find("new_subdomain")->as_string(), "login-v1.widget");
  auto db = *fx.state().db().get();
  // The row of another session of the project, on branch x/login.
  const auto row = [&](const std::string& id) {
    // The leaf of x/login is what makes "login.widget" the natural name for this record, so each
    // case really competes for the former name.
    auto record = fx.registered_record(id, "x/login", "2026-01-01T00:00:00+00:00");
    record.environment_id = fx.environment_id;
    return record;
  };
  // The insert settles the name itself and leaves it in the record, from which it is read back. A
  // record that ends up without a name yields an empty string.
  const auto new_session = [&](const std::string& id) -> Result<std::string> {
    auto record = row(id);
    if (auto done = session_registry::insert_new_session_row(db, record, true, "widget"); !done) {
      return fail(done.error());
    }
    return record.subdomain.value_or("");
  };
  // Stores a session under the given id in one particular way and returns the name it was given,
  // or the error.
  struct Case {
    const char* name;
    std::function<Result<std::string>(const std::string& id)> store;
  };
  // The first case gets at the name through its branch, the other two ask for it outright. Those
  // two insert the row first, because they give a name to a session that already exists.
  const std::vector<Case> cases{
      {"a new session", new_session},
      {"a session given its domain at its first start",
       [&](const std::string& id) -> Result<std::string> {
         if (auto done = db::insert_session_row(db, row(id)); !done) return fail(done.error());
         auto domain = db::assign_unique_session_domain(db, id, "login.widget");
         if (!domain) return fail(domain.error());
         return domain->subdomain;
       }},
      {"a session renamed or restored onto it",
       [&](const std::string& id) -> Result<std::string> {
         if (auto done = db::insert_session_row(db, row(id)); !done) return fail(done.error());
         return db::rename_session_subdomain(db, id, "login.widget");
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // The ids differ in their last digit, 0 to 2 here; the row added after the stop uses 9, so no
    // two inserts collide.
    auto name = cases[i].store("0f0e0d0c-0000-4000-8000-00000000000" + std::to_string(i));
    ASSERT_TRUE(name) << name.error().display();
    // Which other name is given does not matter here, only that it is not the one still in use.
    EXPECT_NE(*name, "login.widget");
  }
  bool routed_to_renamed = false;
  for (const auto& route : domains->list_routes()) {
    // The flag stays false if the route is gone as well as if it leads to another port, so both
    // failures are caught.
    if (route.subdomain == "login.widget") routed_to_renamed = route.target_port == 20007;
  }
  EXPECT_TRUE(routed_to_renamed);

  results = fx.run(SessionRemote::request("stop_session_domain", session_param(renamed) + "}")).as_array();
  ASSERT_EQ(results[1].find("error"), nullptr) << text(results[1]);
  // The same way of storing that was given another name above now gets the plain one, which shows
  // that the stop released it.
  auto freed = new_session("0f0e0d0c-0000-4000-8000-000000000009");
  ASSERT_TRUE(freed) << freed.error().display();
  EXPECT_EQ(*freed, "login.widget");
}

// A new address that cannot be stored is not taken: the session keeps its
// old one with its routes, and the answer says nothing moved.
TEST_F(BranchCommands, RenameWhoseNewAddressCannotBeStoredKeepsTheOldOne) {
  const std::string other = create(fx);
  const std::string renamed = create(fx);
  give_domain(other, "login.widget", true);
  {
    auto db = fx.state().db().get();
    ASSERT_TRUE(db::execute_write(*db, "UPDATE sessions_v2 SET subdomain = 'signup.widget', assigned_port = 20008 "
                                       "WHERE id = ?", {renamed}));
    fx.manager->update_session(renamed, [](db::SessionRecord& r) {
      r.subdomain = "signup.widget";
      r.assigned_port = 20008;
    });
    domains->add_route("signup.widget", "127.0.0.1", 20008);
    ASSERT_TRUE(session_registry::set_session_domain_active(*fx.manager, renamed, true));
    // The trigger aborts any update that sets the subdomain column. It has to come after the
    // set-up above, whose own updates it would abort too.
    ASSERT_TRUE(db::execute_write(*db, "CREATE TRIGGER refuse_subdomain BEFORE UPDATE OF subdomain ON sessions_v2 "
                                       "BEGIN SELECT RAISE(ABORT, 'refused'); END", {}));
  }
  auto results = fx.run(SessionRemote::request("rename_session_branch",
                                               session_param(renamed) + R"(,"new_branch_name":"fix/login"})"))
                     .as_array();
  // The answer is still a result and not an error: an address that cannot be stored does not make
  // the rename as a whole fail.
  EXPECT_FALSE(result_of(results[1]).find("subdomain_updated")->as_bool()) << text(result_of(results[1]));
  EXPECT_EQ(stored_subdomain(renamed), "signup.widget");
  EXPECT_EQ(fx.manager->get_session_state(renamed)->subdomain, "signup.widget");
  const auto routes = domains->list_routes();
  // Two routes mean that no route for a new name such as "login-2.widget" was left behind, and
  // that the old one was not taken down.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].subdomain, "login.widget");
  EXPECT_EQ(routes[0].target_port, 20007);
  EXPECT_EQ(routes[1].subdomain, "signup.widget");
  EXPECT_EQ(routes[1].target_port, 20008);
}

// One session per branch: neither a rename nor the name to publish to may
// take another session's branch.
TEST_F(BranchCommands, AnotherSessionsBranchIsRefused) {
  const std::string first = create(fx);
  const std::string second = create(fx);
  const std::string taken = fx.manager->get_session_state(second)->branch_name.value_or("");
  const std::string own = fx.manager->get_session_state(first)->branch_name.value_or("");
  // An empty name is refused for a reason of its own, which would hide the refusal tested here.
  ASSERT_FALSE(taken.empty());
  const std::string params = session_param(first) + R"(,"branch_name":)" + json_string(taken) + "}";
  // The third request gives the session the branch it already has. It must succeed, so the search
  // for another user of a branch has to leave out the session that asks.
  auto results = fx.run(SessionRemote::request("rename_session_branch", session_param(first) +
                                                                            R"(,"new_branch_name":)" +
                                                                            json_string(taken) + "}") +
                        "," + SessionRemote::request("persist_session_branch", params) + "," +
                        SessionRemote::request("persist_session_branch", session_param(first) +
                                                                             R"(,"branch_name":)" + json_string(own) +
                                                                             "}"))
                     .as_array();
  const std::string refusal = "Invalid operation: Branch '" + taken + "' is already used by another session";
  EXPECT_EQ(error_of(results[1]), refusal);
  EXPECT_EQ(error_of(results[2]), refusal);
  EXPECT_FALSE(results[3].find("error")) << text(results[3]);
  // Two refusals and one repeat of its own name leave the session's branch as it was.
  EXPECT_EQ(fx.manager->get_session_state(first)->branch_name, own);
}

// The branch picker offers only what a switch takes: neither the project's
// development branch nor another session's branch, here or at origin.
TEST_F(BranchCommands, TheBranchContextListsOnlyBranchesTheSwitchTakes) {
  const std::string first = create(fx);
  const std::string second = create(fx);
  // The second session now uses a name that origin has too, so this one branch has to be kept out
  // of the local list and the remote list alike.
  ASSERT_TRUE(rename_session_branch(fx.state(), second, "feature/login"));
  // Origin's new branch gets the commit of feature/login under a name no session uses; the fetch
  // then records it in the bare repository as a remote-tracking ref.
  run_git(fx.root() / "seed", {"push", "-q", "--", fx.origin_repo().string(), "feature/login:refs/heads/feature/free"});
  run_git(fx.bare, {"fetch", "-q", "origin", "+refs/heads/feature/free:refs/remotes/origin/feature/free"});
  // A branch that exists in the bare repository alone, so it must appear in the local list and not
  // in the remote one.
  run_git(fx.bare, {"branch", "feature/local", "main"});

  auto context = get_session_branch_context(fx.state(), first);
  ASSERT_TRUE(context) << context.error().display();
  // Whole lists are compared, so one entry too many fails just as one too few does.
  EXPECT_EQ(context->local_branches, std::vector<std::string>{"feature/local"});
  EXPECT_EQ(context->remote_branches, std::vector<std::string>{"feature/free"});
  EXPECT_TRUE(context->has_remote);
  // What is listed is taken; what is left out is refused.
  for (const std::string& branch : {std::string("main"), std::string("feature/login")}) {
    EXPECT_FALSE(switch_session_branch(fx.state(), first, branch)) << branch;
  }
  auto switched = switch_session_branch(fx.state(), first, "feature/free");
  EXPECT_TRUE(switched) << switched.error().display();
}

// Two sessions given one name at once (from the desktop and the web remote):
// one gets it, the other is refused, never both.
TEST_F(BranchCommands, TwoSessionsGivenOneNameAtOnceDoNotBothGetIt) {
  const std::string first = create(fx);
  const std::string second = create(fx);
  // One round may pass by luck of timing, so the race is run several times. Each round needs a
  // fresh name, since the name of an earlier round already belongs to one of the sessions.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "feature/shared-" + std::to_string(round);
    // Both threads wait here until the other has arrived, so that the two calls start as close
    // together as possible.
    std::latch start(2);
    std::atomic<int> taken{0};
    auto give = [&](const std::string& id) {
      start.arrive_and_wait();
      if (persist_session_branch(fx.state(), id, name)) taken.fetch_add(1);
    };
    std::thread a(give, first);
    std::thread b(give, second);
    a.join();
    b.join();
    // 2 would mean that both calls found the name free before either had stored it; 0 would mean
    // that they refused each other.
    EXPECT_EQ(taken.load(), 1);
    // The loser keeps the branch it had before the round, so the two names still differ.
    EXPECT_NE(fx.manager->get_session_state(first)->branch_name, fx.manager->get_session_state(second)->branch_name);
  }
}

// A name the user gives a session is judged alike on every path: opening a
// branch and renaming refuse the same names with the same words.
TEST_F(BranchCommands, OpeningABranchAndRenamingRefuseTheSameNames) {
  const std::string id = create(fx);
  struct Case {
    std::string name;
    std::string error;
  };
  // One name for each rule: empty, containing a space, and equal to the development branch.
  const Case cases[] = {
      {"", "Invalid operation: Branch name cannot be empty"},
      {"has space", "Invalid operation: Branch name cannot contain spaces"},
      {"main", "Invalid operation: Cannot use 'main' as a session branch — it is the development branch. Sessions "
               "must use feature branches."},
  };
  for (const auto& c : cases) {
    // Both commands get the same name in one batch, the opening at index 1 and the rename at index
    // 2, and both answers are held against the same text.
    auto results =
        fx.run(SessionRemote::request("create_session_for_branch",
                                      R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                          R"(,"branch_name":)" + json_string(c.name) +
                                          R"(,"agent_config_id":"cfg-claude"}})") +
               "," +
               SessionRemote::request("rename_session_branch",
                                      session_param(id) + R"(,"new_branch_name":)" + json_string(c.name) + "}"))
            .as_array();
    EXPECT_EQ(error_of(results[1]), c.error) << "'" << c.name << "'";
    EXPECT_EQ(error_of(results[2]), c.error) << "'" << c.name << "'";
  }
  // The one session is the one made at the start: a refused opening must not leave a session
  // behind.
  EXPECT_EQ(fx.manager->list_session_states().size(), 1U);
}

// A domain that is not active has a stored name but no route. The rename has to change the name
// and leave the routes alone, or the session would be served without having been started.
TEST_F(BranchCommands, RenameOfAnInactiveDomainMovesTheNameButAddsNoRoute) {
  const std::string id = create(fx);
  give_domain(id, "old-name.widget", false);
  // A route that belongs to no session here, to show that the rename neither drops nor replaces
  // the routes of others.
  domains->add_route("unrelated.widget", "127.0.0.1", 20001);
  auto results = fx.run(SessionRemote::request("rename_session_branch",
                                               session_param(id) + R"(,"new_branch_name":"feature/sign-up"})"))
                     .as_array();
  EXPECT_TRUE(result_of(results[1]).find("subdomain_updated")->as_bool());
  EXPECT_EQ(stored_subdomain(id), "sign-up.widget");
  EXPECT_FALSE(domains->dns().routes().routed("sign-up.widget"));
  EXPECT_TRUE(has_proxy_route(*domains, "unrelated.widget"));
  EXPECT_EQ(domains->list_routes().size(), 1u);

  // The same leaf again: nothing to move.
  results = fx.run(SessionRemote::request("rename_session_branch",
                                          session_param(id) + R"(,"new_branch_name":"fix/sign-up"})"))
                .as_array();
  EXPECT_FALSE(result_of(results[1]).find("subdomain_updated")->as_bool());
  // When the name does not move, the member is still in the answer with the value null, and does
  // not repeat the current name.
  EXPECT_EQ(text(*result_of(results[1]).find("new_subdomain")), "null");
}

// The worktree's HEAD points at a ref under the session's own lines and not at the branch itself.
// A switch therefore starts a new line at the target's commit, creates the local branch if there
// is none, and leaves the former line where it was.
TEST_F(BranchCommands, SwitchMovesTheWorktreeOntoOriginsBranchAndRecordsIt) {
  const std::string id = create(fx);
  const auto worktree = fx.worktree_of(id);
  // The target's tip and the worktree's line with its commit are read before the switch, because
  // afterwards HEAD no longer tells where the session was.
  const std::string login_tip = git_out(fx.bare, {"rev-parse", "refs/remotes/origin/feature/login"});
  const std::string first_line = git_out(worktree, {"symbolic-ref", "HEAD"});
  const std::string first_tip = git_out(worktree, {"rev-parse", "HEAD"});
  // The steps are answered in the order sent: the switch at index 1, its announcement at 2, and
  // the session as read after the switch at 3.
  auto results = fx.run(SessionRemote::request("switch_session_branch",
                                               session_param(id) + R"(,"target_branch":"feature/login"})") +
                        "," + SessionRemote::drain("sessions:updated") + "," +
                        SessionRemote::request("get_session", session_param(id) + "}"))
                     .as_array();
  // Success is a plain null, so the effects have to be read from the event, the session, the refs
  // and the worktree.
  ASSERT_EQ(text(result_of(results[1])), "null") << text(results[1]);
  EXPECT_EQ(text(results[2].as_array().back()),
            R"({"event":"sessions:updated","payload":{"session_id":")" + id + R"(","branch_name":"feature/login"}})")
      << text(results[2]);
  EXPECT_EQ(result_of(results[3]).find("branch_name")->as_string(), "feature/login");
  // A new line of the session at the branch's commit; the first line stays.
  const std::string line = git_out(worktree, {"symbolic-ref", "HEAD"});
  EXPECT_TRUE(line.starts_with("refs/quaverlin/sessions/" + substrate::short_sid_for(id) + "/lines/")) << line;
  EXPECT_NE(line, first_line);
  EXPECT_EQ(git_out(fx.bare, {"rev-parse", first_line}), first_tip);
  EXPECT_EQ(git_out(fx.bare, {"rev-parse", "refs/heads/feature/login"}), login_tip);
  EXPECT_EQ(git_out(worktree, {"rev-parse", "HEAD"}), login_tip);
  EXPECT_TRUE(std::filesystem::is_regular_file(worktree / "login.txt"));
  // An empty status means that index, files and the new commit agree, so nothing of the former
  // line stays behind as a change.
  EXPECT_EQ(git_out(worktree, {"status", "--porcelain"}), "");
  auto db = fx.state().db().get();
  // The row is checked besides the session read above, since the two are separate places where the
  // branch is kept.
  auto stored = db->pool->fetch_optional("SELECT branch_name FROM sessions_v2 WHERE id = ?", {id},
                                         [](db::Row& r) { return r.text("branch_name"); });
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "feature/login");
}

// A branch whose attributes ask for CRLF and keyword expansion is written as
// its commit holds it: the worktree's bytes are what a checkpoint takes, so a
// conversion of the switch's own checkout would count as the session's work.
TEST_F(BranchCommands, SwitchWritesTheBranchsBytesUnconverted) {
  const std::string id = create(fx);
  const auto worktree = fx.worktree_of(id);
  ::quaverlin::testing::TempDir scratch;
  const auto clone = scratch / "clone";
  // The first checkout is skipped because another branch is checked out right after.
  run_git(scratch.path(), {"clone", "-q", "--no-checkout", fx.bare.string(), clone.string()});
  // A clone takes over branches but not the source's remote-tracking refs, so origin's
  // feature/login has to be fetched by its full name.
  run_git(clone, {"fetch", "-q", fx.bare.string(), "refs/remotes/origin/feature/login:refs/heads/login"});
  run_git(clone, {"checkout", "-q", "-b", "attributes", "login"});
  {
    // With these attributes an ordinary checkout writes lf.txt with CRLF line ends and expands the
    // keyword in id.c. The files are written in binary mode so that the bytes committed are
    // exactly these, and each stream closes at the end of its statement, before git reads the
    // file.
    std::ofstream(clone / ".gitattributes", std::ios::binary) << "*.txt text eol=crlf\n*.c ident\n";
    std::ofstream(clone / "lf.txt", std::ios::binary) << "alpha\nbeta\n";
    std::ofstream(clone / "id.c", std::ios::binary) << "/* $Id$ */\n";
  }
  run_git(clone, {"add", "."});
  run_git(clone, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "attributes"});
  // Pushed straight to the remote-tracking ref of the bare repository, so the switch finds it like
  // a fetched branch of origin although origin itself never gets it.
  run_git(clone, {"push", "-q", fx.bare.string(), "HEAD:refs/remotes/origin/feature/attributes"});
  auto results = fx.run(SessionRemote::request("switch_session_branch",
                                               session_param(id) + R"(,"target_branch":"feature/attributes"})"))
                     .as_array();
  ASSERT_EQ(text(result_of(results[1])), "null") << text(results[1]);
  // A converting checkout would give "alpha\r\nbeta\r\n" here and an object id inside the keyword
  // below.
  EXPECT_EQ(::quaverlin::testing::read_file(worktree / "lf.txt"), "alpha\nbeta\n");
  EXPECT_EQ(::quaverlin::testing::read_file(worktree / "id.c"), "/* $Id$ */\n");
}

// A session moved onto a branch origin has publishes onward from the newest
// commit of origin's branch its new line holds; on a branch origin lacks it
// has published nothing.
TEST_F(BranchCommands, SwitchRecordsWhatOfOriginsBranchTheSessionHolds) {
  const auto seed = fx.root() / "seed";
  // "feature/behind": here one commit behind origin's.
  run_git(seed, {"checkout", "-q", "-b", "feature/behind", "main"});
  std::ofstream(seed / "behind.txt") << "behind\n";
  run_git(seed, {"add", "behind.txt"});
  run_git(seed, {"commit", "-q", "-m", "ahead on origin"});
  run_git(seed, {"push", "-q", "--", fx.origin_repo().string(), "feature/behind"});
  run_git(fx.bare, {"fetch", "-q", "origin", "+refs/heads/feature/behind:refs/remotes/origin/feature/behind"});
  // The local branch stays at main while origin's is one commit further, so the commit both hold
  // is main's tip.
  run_git(fx.bare, {"branch", "feature/behind", "main"});
  run_git(fx.bare, {"branch", "feature/local", "main"});
  const std::string main_tip = git_out(fx.bare, {"rev-parse", "refs/heads/main"});
  struct Case {
    const char* branch;
    std::string published;  // empty: none
  };
  // For feature/login the session holds all of origin's branch, so its tip is expected. For
  // feature/behind it is main's tip, the newest of origin's commits that the local branch
  // contains. For feature/local origin has nothing to compare with, so no ref is expected.
  const Case cases[] = {
      {"feature/login", git_out(fx.bare, {"rev-parse", "refs/remotes/origin/feature/login"})},
      {"feature/behind", main_tip},
      {"feature/local", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    // With a new session for each case, the published ref read below can only come from this one
    // switch.
    const std::string id = create(fx);
    auto results = fx.run(SessionRemote::request("switch_session_branch", session_param(id) +
                                                                              R"(,"target_branch":)" +
                                                                              json_string(c.branch) + "}"))
                       .as_array();
    ASSERT_EQ(text(result_of(results[1])), "null") << text(results[1]);
    // for-each-ref prints nothing for a ref that does not exist and still succeeds, where
    // rev-parse would fail. That lets the empty string stand for "none" in the same comparison.
    EXPECT_EQ(git_out(fx.bare, {"for-each-ref", "--format=%(objectname)",
                                "refs/quaverlin/sessions/" + substrate::short_sid_for(id) + "/published"}),
              c.published);
  }
}

// Waits until the set-up is done with its pushes, since the test itself pushes to origin and
// fetches into the same repository. The refusals below must leave the line, the recorded branch
// and the unsaved file as they were.
TEST_F(BranchCommands, SwitchRefusesWhatWouldLoseWorkOrCannotBeASessionBranch) {
  const std::string id = create_after_setup_pushes(fx);
  const auto worktree = fx.worktree_of(id);
  const std::string head_before = git_out(worktree, {"symbolic-ref", "HEAD"});
  const std::string branch_before = fx.manager->get_session_state(id)->branch_name.value_or("");
  // An uncommitted edit of a file that the target branch has otherwise.
  run_git(fx.root() / "seed", {"checkout", "-q", "feature/login"});
  // Gives README.md on the target branch other content than the session's line has, so that a
  // switch would have to overwrite the edit made in the worktree below.
  std::ofstream(fx.root() / "seed" / "README.md") << "login readme\n";
  run_git(fx.root() / "seed", {"commit", "-q", "-am", "readme for login"});
  run_git(fx.root() / "seed", {"push", "-q", "--", fx.origin_repo().string(), "feature/login"});
  run_git(fx.bare, {"fetch", "-q", "origin", "+refs/heads/feature/login:refs/remotes/origin/feature/login"});
  std::ofstream(worktree / "README.md") << "my unsaved edit\n";

  const std::string session = session_param(id);
  // The five refusals in order: an edit that would be lost, a branch that exists nowhere, the
  // development branch, a malformed name and an unknown session.
  auto results =
      fx.run(SessionRemote::request("switch_session_branch", session + R"(,"target_branch":"feature/login"})") + "," +
             SessionRemote::request("switch_session_branch", session + R"(,"target_branch":"feature/none"})") + "," +
             SessionRemote::request("switch_session_branch", session + R"(,"target_branch":"main"})") + "," +
             SessionRemote::request("switch_session_branch", session + R"(,"target_branch":"bad name"})") + "," +
             SessionRemote::request("switch_session_branch", R"({"session_id":"nope","target_branch":"feature/x"})"))
          .as_array();
  // Only the hint at the end of the sentence is compared; the words before it may vary.
  EXPECT_NE(error_of(results[1]).find(". You may have uncommitted changes."), std::string::npos) << error_of(results[1]);
  // A switch that is refused must not have moved HEAD to a new line first, or the edit would sit
  // on top of the wrong commit.
  EXPECT_EQ(git_out(worktree, {"symbolic-ref", "HEAD"}), head_before);
  {
    std::ifstream in(worktree / "README.md");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "my unsaved edit\n");
  }
  EXPECT_EQ(error_of(results[2]), "Not found: Branch 'feature/none' not found locally or on remote");
  EXPECT_NE(error_of(results[3]).find("it is the development branch"), std::string::npos) << error_of(results[3]);
  EXPECT_EQ(error_of(results[4]), "Invalid operation: Branch name cannot contain spaces");
  EXPECT_EQ(error_of(results[5]), "Not found: Session not found: nope");
  // Checked after all five requests, so none of them may have recorded its target before it was
  // refused.
  EXPECT_EQ(fx.manager->get_session_state(id)->branch_name.value_or(""), branch_before);
}

// git reads a name up to a NUL byte: "main" and a NUL is the development
// branch to it, which a publish would force-push over. Every way of giving a
// session a branch refuses it.
TEST_F(BranchCommands, ANameGitReadsAsTheDevelopmentBranchIsRefusedEverywhere) {
  const std::string id = create(fx);
  const std::string branch_before = fx.manager->get_session_state(id)->branch_name.value_or("");
  const std::string session = session_param(id);
  // In the raw string the escape is still six plain characters. The NUL comes into being when the
  // request's JSON is parsed, so the request text itself contains none.
  const std::string disguised = R"("main\u0000")";
  const std::string requests[] = {
      SessionRemote::request("rename_session_branch", session + R"(,"new_branch_name":)" + disguised + "}"),
      SessionRemote::request("persist_session_branch", session + R"(,"branch_name":)" + disguised + "}"),
      SessionRemote::request("switch_session_branch", session + R"(,"target_branch":)" + disguised + "}"),
      SessionRemote::request("create_session_for_branch",
                             R"({"request":{"project_id":)" + json_string(fx.project_id) +
                                 R"(,"branch_name":)" + disguised + R"(,"agent_config_id":"cfg-claude"}})"),
  };
  for (const auto& request : requests) {
    auto results = fx.run(request).as_array();
    // Only the lack of a result is checked, because the commands need not refuse in the same
    // words.
    EXPECT_EQ(results[1].find("result"), nullptr) << request << " answered " << text(results[1]);
  }
  EXPECT_EQ(fx.manager->get_session_state(id)->branch_name.value_or(""), branch_before);
  // The last request would have opened a second session, so the count shows that it made none.
  EXPECT_EQ(fx.manager->list_session_states().size(), 1U);
}

// Runs the same commands before and after the session counts as published. Before, persisting a
// proper name works and improper ones are refused for what they are; afterwards even a proper name
// is refused, by all three commands.
TEST_F(BranchCommands, APublishedSessionKeepsItsBranch) {
  const std::string id = create(fx);
  const std::string sid = substrate::short_sid_for(id);
  const std::string session = session_param(id);
  // The branch a publish force-pushes to is checked when it is stored too:
  // never a protected branch, always a git branch name.
  auto persisted =
      fx.run(SessionRemote::request("persist_session_branch", session + R"(,"branch_name":"main"})") + "," +
             SessionRemote::request("persist_session_branch", session + R"(,"branch_name":"bad name"})") + "," +
             SessionRemote::request("persist_session_branch", session + R"(,"branch_name":"feature/kept"})"))
          .as_array();
  EXPECT_NE(error_of(persisted[1]).find("it is the development branch"), std::string::npos) << error_of(persisted[1]);
  EXPECT_EQ(error_of(persisted[2]), "Invalid operation: Branch name cannot contain spaces");
  ASSERT_NE(persisted[3].find("result"), nullptr) << text(persisted[3]);
  EXPECT_EQ(fx.manager->get_session_state(id)->branch_name.value_or(""), "feature/kept");
  // The ref under the session's refs is what marks it as published. Setting it by hand gives that
  // state without a push to origin.
  run_git(fx.bare, {"update-ref", "refs/quaverlin/sessions/" + sid + "/published", "HEAD"});
  auto results =
      fx.run(SessionRemote::request("switch_session_branch", session + R"(,"target_branch":"feature/login"})") + "," +
             SessionRemote::request("rename_session_branch", session + R"(,"new_branch_name":"feature/other"})") + "," +
             SessionRemote::request("persist_session_branch", session + R"(,"branch_name":"feature/other"})"))
          .as_array();
  // Switching and persisting share one wording while renaming has its own, so the texts are
  // compared in full.
  EXPECT_EQ(error_of(results[1]), "Invalid operation: Cannot change the branch after the session has been published");
  EXPECT_EQ(error_of(results[2]), "Invalid operation: Cannot rename the branch after the session has been published");
  EXPECT_EQ(error_of(results[3]), "Invalid operation: Cannot change the branch after the session has been published");
  EXPECT_EQ(fx.manager->get_session_state(id)->branch_name.value_or(""), "feature/kept");
}

}  // namespace
}  // namespace quaverlin::session_commands::testing

namespace quaverlin::session_commands::testing {
namespace {

// Git has no notion of a renamed remote branch: a fetch just sees one ref gone and another at the
// same commit. The test produces exactly that and expects the session that used the old name to
// follow to the new one.
TEST(FetchRefresh, AFetchOfTheProjectAdoptsABranchRenamedUpstream) {
  SessionRemote fx;
  const std::string id = result_of(fx.run(fx.create_step()).as_array()[1]).find("id")->as_string();
  const std::string branch = fx.manager->get_session_state(id)->branch_name.value_or("");
  // The user's repository prunes on fetch, so a branch deleted upstream goes.
  run_git(fx.bare, {"config", "remote.origin.prune", "true"});
  const auto other = fx.root() / "other";
  run_git(fx.root(), {"clone", "-q", "--", fx.origin->url("widget.git"), other.string()});
  // Origin must have the session's branch, and the first fetch must have recorded it here, before
  // its disappearance can be noticed by the second.
  run_git(other, {"push", "-q", "origin", "main:refs/heads/" + branch});
  const std::string fetch = SessionRemote::request(
      "git_fetch", R"({"path":)" + json_string(fx.bare.string()) + R"(,"project_id":)" + json_string(fx.project_id) + "}");
  ASSERT_EQ(text(result_of(fx.run(fetch).as_array()[1])), "null");

  // A refspec with an empty source deletes the branch. Creating the new name and deleting the old
  // one in one push means that the next fetch meets both changes together.
  run_git(other, {"push", "-q", "origin", "main:refs/heads/feature/renamed", ":refs/heads/" + branch});
  auto results = fx.run(fetch + "," + SessionRemote::drain("session:remote_branch_renamed")).as_array();
  // The event names the session with the old and the new branch, so a listener can tell which name
  // was replaced.
  EXPECT_EQ(text(*results[2].as_array().back().find("payload")),
            R"({"sessionId":")" + id + R"(","oldBranchName":")" + branch + R"(","newBranchName":"feature/renamed"})");
  // The manager's state has to follow as well, not just the announcement.
  EXPECT_EQ(fx.manager->get_session_state(id)->branch_name, "feature/renamed");
}

}  // namespace
}  // namespace quaverlin::session_commands::testing
