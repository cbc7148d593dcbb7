// A session's environment start on a real project (its configuration on the
// repository's configuration branch), the database and the process manager:
// what its start-up commands are given, and the domain of a session made
// before its project was a web application.

#include "environment_commands/session_environment.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "commands/app_fixture.hpp"
#include "db/environments.hpp"
#include "db/sessions.hpp"
#include "domains/domain_system.hpp"
#include "environments/process_manager.hpp"
#include "ids/short_sid.hpp"
#include "projects/config_branch.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/session_manager.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::environment_commands {
namespace {

class SessionEnvironmentStart : public ::testing::Test {
 protected:
  SessionEnvironmentStart() {
    // What this program was started with is not a session's: a PORT of its
    // own must not reach a command of a session without one.
    env.set("PORT", "4321");
    // No elevation prompt from the domain set-up: it prints its steps.
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    app = std::make_unique<testing::AppFixture>();
    auto& state = app->state();
    state.publish_data_dir(app->env().data_dir());
    state.publish_sessions(
        std::make_shared<session_registry::SessionManager>(app->env().data_dir(), state.shared_db()));
    environments::ProcessManagerOptions options;
    options.on_line = [this](const std::string& session_id, const environments::LogLine& line) {
      if (line.stream != "stdout") return;
      std::lock_guard lock(mutex);
      printed.try_emplace(session_id, line.line);
      printed_cv.notify_all();
    };
    state.publish_processes(std::make_shared<environments::ProcessManager>(std::move(options)));
  }
  ~SessionEnvironmentStart() override {
    if (auto domains = app->state().domains()) domains->stop();
  }

  // The project's configuration, with one start-up command that prints the
  // PORT it got, and the project's consent to run it.
  void configure(bool web_app) {
    project_config::ProjectConfig config;
    config.web_app = web_app;
    config.commands = {{"web", "printf 'PORT=%s\\n' \"${PORT-unset}\"", "startup", false}};
    ASSERT_TRUE(projects::save_config_to_branch(app->repo().path(), config, "config", {}, {}).has_value());
    ASSERT_TRUE(session_registry::allow_project_code_for_created_project(db(), app->project_id()).has_value());
  }

  // The local domain system, set up and serving on ports of its own pick.
  void serve_local_domains() {
    auto system = std::make_shared<domains::DomainSystem>(app->state().runtime().io(), app->env().data_dir(),
                                                          domains::DomainPorts{.dns = 0, .proxy = {0}});
    app->state().publish_domains(system);
    ASSERT_TRUE(system->setup(false).has_value());
  }

  // A stored and registered session of the project's environment, with a
  // worktree folder, holding the domain fields given.
  void add_session(const std::string& id, const std::string& branch, std::optional<std::string> subdomain,
                   std::optional<std::int32_t> port) {
    auto environment = db::insert_environment_row(db(), db::CreateEnvironment{app->project_id(), "dev"});
    ASSERT_TRUE(environment.has_value());
    ASSERT_TRUE(db::execute_write(db(),
                                  "INSERT OR IGNORE INTO agent_configs (id, name, agent_type, executable_path, "
                                  "created_at, updated_at) VALUES ('claude', 'Claude', 'claude-code', 'claude', "
                                  "'2026', '2026')",
                                  {})
                    .has_value());
    db::SessionRecord record;
    record.id = id;
    record.project_id = app->project_id();
    record.environment_id = environment->id;
    record.agent_config_id = "claude";
    record.agent_type = "claude-code";
    record.branch_name = branch;
    record.subdomain = std::move(subdomain);
    record.assigned_port = port;
    record.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(db::insert_session_row(db(), record).has_value());
    app->state().sessions()->put_session(record);
    std::filesystem::create_directories(app->env().home_dir() / "w" / ids::short_sid_for(id));
  }

  // The line the session's command printed.
  std::string printed_by(const std::string& session_id) {
    std::unique_lock lock(mutex);
    printed_cv.wait_for(lock, std::chrono::seconds(30), [&] { return printed.contains(session_id); });
    return printed.contains(session_id) ? printed[session_id] : "(nothing printed)";
  }

  // The session's domain as its row holds it.
  using StoredDomain = std::pair<std::optional<std::string>, std::optional<std::int32_t>>;
  StoredDomain stored_domain(const std::string& id) {
    auto row = db().pool->fetch_optional(
        "SELECT subdomain, assigned_port FROM sessions_v2 WHERE id = ?", {id},
        [](db::Row& r) { return StoredDomain{r.optional_text("subdomain"), r.optional_int32("assigned_port")}; });
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : StoredDomain{};
  }

  db::DbHandle db() { return *app->state().db().get(); }

  testing::ScopedEnv env;
  std::mutex mutex;
  std::condition_variable printed_cv;
  std::map<std::string, std::string> printed;
  std::unique_ptr<testing::AppFixture> app;
};

// PORT is the session's own port whenever it has one, web application or
// not; a session without one gets no PORT at all (never "0").
TEST_F(SessionEnvironmentStart, StartUpCommandsGetTheSessionsPortOrNone) {
  configure(false);
  struct Case {
    std::string id;
    std::optional<std::int32_t> port;
    std::string printed;
  };
  const Case cases[] = {
      {"e1000000-0001", 20005, "PORT=20005"},
      {"e1000000-0002", std::nullopt, "PORT=unset"},
  };
  for (const auto& c : cases) {
    add_session(c.id, "feat-" + c.id.substr(9), std::nullopt, c.port);
    auto started = start_session_environment(app->state(), c.id, std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    EXPECT_EQ(*started, "");
    EXPECT_EQ(printed_by(c.id), c.printed);
  }
}

// A session made before its project became a web application (a teammate
// committed the setting) gets its domain and port at its first start: the
// name a new session would get, or the one its row already holds.
TEST_F(SessionEnvironmentStart, ASessionMadeBeforeTheWebApplicationGetsItsDomainAtItsFirstStart) {
  configure(true);
  serve_local_domains();
  struct Case {
    std::string id;
    std::optional<std::string> stored_subdomain;
    std::string subdomain;
  };
  const Case cases[] = {
      {"e2000000-0001", std::nullopt, "feat-late.project"},
      {"e2000000-0002", "kept.project", "kept.project"},
  };
  for (const auto& c : cases) {
    add_session(c.id, c.id == cases[0].id ? "feat-late" : "feat-old", c.stored_subdomain, std::nullopt);
    auto started = start_session_environment(app->state(), c.id, std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    EXPECT_EQ(*started,
              "https://" + c.subdomain + ".zorv:" + std::to_string(app->state().domains()->proxy()->port()));
    const auto session = app->state().sessions()->get_session_state(c.id);
    ASSERT_TRUE(session && session->assigned_port);
    EXPECT_EQ(session->subdomain, c.subdomain);
    EXPECT_GE(*session->assigned_port, db::kFirstSessionPort);
    EXPECT_LE(*session->assigned_port, db::kLastSessionPort);
    EXPECT_EQ(stored_domain(c.id), std::pair(session->subdomain, session->assigned_port));
    EXPECT_EQ(printed_by(c.id), "PORT=" + std::to_string(*session->assigned_port));
    ASSERT_TRUE(stop_session_environment(app->state(), c.id).has_value());
  }
}

}  // namespace
}  // namespace quaverlin::environment_commands
