// A session's environment commands ending by themselves, over the web
// remote: once the last of them has exited, the session's domain is taken
// down (routes, memory, database, front end) and its project's MCP servers
// are written into the agents again.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "application/command_table.hpp"
#include "application/application_wiring.hpp"
#include "application/environment_wiring.hpp"
#include "application/session_exit_watch.hpp"
#include "db/environments.hpp"
#include "db/row.hpp"
#include "db/sessions.hpp"
#include "domains/domain_system.hpp"
#include "environment_commands/session_environment.hpp"
#include "environments/process_manager.hpp"
#include "ids/short_sid.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "projects/config_branch.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/session_manager.hpp"
#include "support/scoped_env.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::application {
namespace {

using web_remote::json_string;

std::string text(const json::Value& value) { return json::to_string(value); }

struct WatchedRemote : web_remote::ServerFixture {
  WatchedRemote() {
    app.state().publish_data_dir(app.env().data_dir());
    install_application_slots(app.state(), app.env().data_dir());
    // The domain system serving, so that a start answers the session's address.
    quaverlin::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    no_display.set("WAYLAND_DISPLAY", std::nullopt);
    auto system = std::make_shared<domains::DomainSystem>(app.state().runtime().io(), app.env().data_dir(),
                                                          domains::DomainPorts{.dns = 0, .proxy = {0}});
    app.state().publish_domains(system);
    if (!system->setup(false)) throw std::runtime_error("the local domain system did not start");
  }
  ~WatchedRemote() {
    if (auto processes = app.state().processes()) processes->stop_all();
    if (auto domains = app.state().domains()) domains->stop();
  }

  // A session of the fixture's project bound to a new environment of it.
  std::string add_session(const std::string& id, const std::string& branch) {
    auto db = *app.state().db().get();
    auto environment = db::insert_environment_row(db, db::CreateEnvironment{app.project_id(), "dev"});
    EXPECT_TRUE(environment.has_value());
    EXPECT_TRUE(db::execute_write(db,
                                  "INSERT OR IGNORE INTO agent_configs (id, name, agent_type, executable_path, "
                                  "created_at, updated_at) VALUES ('claude', 'Claude', 'claude-code', 'claude', "
                                  "'2026', '2026')",
                                  {})
                    .has_value());
    db::SessionRecord record;
    record.id = id;
    record.project_id = app.project_id();
    record.environment_id = environment->id;
    record.agent_config_id = "claude";
    record.agent_type = "claude-code";
    record.branch_name = branch;
    record.created_at = "2026-01-01T00:00:00+00:00";
    EXPECT_TRUE(db::insert_session_row(db, record).has_value());
    app.state().sessions()->put_session(record);
    // The worktree lives under the session's short id.
    std::filesystem::create_directories(app.env().home_dir() / "w" / ids::short_sid_for(id));
    return id;
  }

  static std::string request(const std::string& command, const std::string& params) {
    return R"({"op":"request","conn":"a","command":")" + command + R"(","params":)" + params + "}";
  }
  static std::string await_event(const std::string& name) {
    return R"({"op":"await_event","conn":"a","event":")" + name + R"("})";
  }
  json::Value run(const std::string& steps) {
    return run_client(R"([{"op":"open","conn":"a","token":)" + json_string(server->ws_token()) + "}," + steps + "]");
  }

  // A web-app session of the fixture's project whose environment runs one
  // command that sleeps; empty when it did not start.
  std::string start_sleeping_web_app(const std::string& id, const std::string& branch) {
    project_config::ProjectConfig config;
    config.web_app = true;
    config.commands = {{"web", "exec sleep 30", "startup", false}};
    if (!projects::save_config_to_branch(app.repo().path(), config, "config", {}, {})) return {};
    auto db = *app.state().db().get();
    if (!session_registry::allow_project_code_for_created_project(db, app.project_id())) return {};
    add_session(id, branch);
    const auto table = application::application_command_table();
    if (!table->dispatch_web_remote(app.state(), "allocate_project_domains",
                                    *json::parse(R"({"project_id":)" + json_string(app.project_id()) + "}"))) {
      return {};
    }
    const auto session = *json::parse(R"({"session_id":)" + json_string(id) + "}");
    if (!table->dispatch_web_remote(app.state(), "start_session_domain", session)) return {};
    return id;
  }

  bool stored_domain_active(const std::string& id) {
    auto db = *app.state().db().get();
    auto row = db.pool->fetch_optional("SELECT domain_active AS v FROM sessions_v2 WHERE id = ?", {id},
                                       [](db::Row& r) { return r.int64("v"); });
    EXPECT_TRUE(row && *row);
    return row && *row && **row != 0;
  }
};

TEST(SessionExitWatch, TheLastCommandToExitTakesTheDomainDown) {
  WatchedRemote f;
  project_config::ProjectConfig config;
  config.web_app = true;
  // Two commands that end by themselves, the second one later.
  config.commands = {{"web", "echo serving; sleep 0.3", "startup", false},
                     {"worker", "echo working; sleep 0.8", "startup", false}};
  ASSERT_TRUE(projects::save_config_to_branch(f.app.repo().path(), config, "config", {}, {}).has_value());
  auto db = *f.app.state().db().get();
  ASSERT_TRUE(session_registry::allow_project_code_for_created_project(db, f.app.project_id()).has_value());
  const auto id = f.add_session("5e55104e-0002", "feat-exit");
  ASSERT_TRUE(application::application_command_table()
                  ->dispatch_web_remote(f.app.state(), "allocate_project_domains",
                                        *json::parse(R"({"project_id":)" + json_string(f.app.project_id()) + "}"))
                  .has_value());
  const std::string session = R"({"session_id":)" + json_string(id) + "}";
  auto events = f.app.state().events().bus().subscribe();

  auto results = f.run(WatchedRemote::request("start_session_domain", session) + "," +
                       WatchedRemote::await_event("sessions:updated") + "," +
                       WatchedRemote::request("list_domain_routes", "{}") + "," +
                       WatchedRemote::await_event("sessions:updated") + "," +
                       WatchedRemote::await_event("project:env_changed") + "," +
                       WatchedRemote::request("is_session_domain_active", session) + "," +
                       WatchedRemote::request("list_domain_routes", "{}"))
                     .as_array();
  ASSERT_EQ(results.size(), 8U) << text(json::Value(results));
  EXPECT_EQ(text(results[1]), R"({"id":1,"result":"https://feat-exit.project.zorv:)" +
                                  std::to_string(f.app.state().domains()->proxy()->port()) + "\"}");
  EXPECT_NE(text(results[2]).find(R"("domain_active":true)"), std::string::npos) << text(results[2]);
  EXPECT_NE(text(results[3]).find(R"("subdomain":"feat-exit.project")"), std::string::npos) << text(results[3]);
  EXPECT_EQ(text(results[4]), R"({"event":"sessions:updated","payload":{"session_id":)" + json_string(id) +
                                  R"(,"domain_active":false}})");
  EXPECT_EQ(text(results[5]), R"({"event":"project:env_changed","payload":)" + json_string(f.app.project_id()) + "}");
  EXPECT_EQ(text(results[6]), R"({"id":3,"result":false})");
  EXPECT_EQ(text(results[7]), R"({"id":4,"result":[]})");
  // Only the second exit was the last one: one notice, one deactivation.
  EXPECT_TRUE(f.app.state().processes()->running_commands(id).empty());
  int deactivations = 0;
  for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) {
    if (got.event().event == "sessions:updated" &&
        got.event().payload.find(R"("domain_active":false)") != std::string::npos) {
      ++deactivations;
    }
  }
  EXPECT_EQ(deactivations, 1);
  EXPECT_FALSE(f.app.state().sessions()->get_session_state(id)->domain_active);
  EXPECT_FALSE(f.stored_domain_active(id));
}

// A notice that comes late (a quick first command of a start that went on
// with the next, or one that waited behind a new start) finds commands
// running: the session stays active and keeps its route.
TEST(SessionExitWatch, ALateNoticeLeavesARunningEnvironmentAsItIs) {
  WatchedRemote f;
  const auto id = f.start_sleeping_web_app("5e55104e-0004", "feat-late");
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(f.app.state().processes()->running_commands(id).empty());
  deactivate_exited_session(f.app.state(), id);
  EXPECT_TRUE(f.app.state().sessions()->get_session_state(id)->domain_active);
  EXPECT_TRUE(f.stored_domain_active(id));
  EXPECT_EQ(f.app.state().domains()->list_routes().size(), 1u);
}

// A name a rename kept routed while the commands ran (they were handed it)
// goes once the last of them has exited; a route of it leading elsewhere
// is not the session's and stays.
TEST(SessionExitWatch, TheNameARenameKeptGoesWithTheLastCommand) {
  WatchedRemote f;
  const auto id = f.start_sleeping_web_app("5e55104e-0005", "feat-kept");
  ASSERT_FALSE(id.empty());
  const auto port = static_cast<std::uint16_t>(*f.app.state().sessions()->get_session_state(id)->assigned_port);
  auto domains = f.app.state().domains();
  domains->add_route("feat-old.project", "127.0.0.1", port);
  environment_commands::keep_former_session_name(id, "feat-old.project", "feat-kept.project", port);
  domains->add_route("feat-older.project", "127.0.0.1", 8080);
  environment_commands::keep_former_session_name(id, "feat-older.project", "feat-kept.project", port);
  ASSERT_EQ(domains->list_routes().size(), 3u);
  f.app.state().processes()->stop_session(id);
  deactivate_exited_session(f.app.state(), id);
  const auto routes = domains->list_routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].subdomain, "feat-older.project");
}

// The steps of one notice, for the cases the commands cannot show: a
// session the registry does not know, and a session whose environment row
// was deleted (the event goes out, nothing is resynced).
TEST(SessionExitWatch, NoticesForUnknownSessionsAndDeletedEnvironments) {
  WatchedRemote f;
  auto events = f.app.state().events().bus().subscribe();
  deactivate_exited_session(f.app.state(), "not-registered");
  const auto id = f.add_session("5e55104e-0003", "feat-gone");
  auto db = *f.app.state().db().get();
  ASSERT_TRUE(db::execute_write(db, "UPDATE sessions_v2 SET domain_active = 1 WHERE id = ?", {id}).has_value());
  f.app.state().sessions()->update_session(id, [](db::SessionRecord& r) { r.environment_id = "deleted-environment"; });
  deactivate_exited_session(f.app.state(), id);
  std::vector<std::string> seen;
  for (auto got = events.try_recv(); got.is_event(); got = events.try_recv()) {
    seen.push_back(got.event().event + " " + got.event().payload);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"(sessions:updated {"session_id":"5e55104e-0003","domain_active":false})"}));
  EXPECT_FALSE(f.stored_domain_active(id));
}

}  // namespace
}  // namespace quaverlin::application
