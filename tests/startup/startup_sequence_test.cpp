// The ordered start-up on real folders and a real database.

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/app_settings.hpp"
#include "runtime/runtime.hpp"
#include "settings/config_file.hpp"
#include "startup/initialize_app_state.hpp"
#include "startup/server_steps.hpp"
#include "startup/shutdown.hpp"
#include "startup/startup_task.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::startup {
namespace {

using namespace std::chrono_literals;

StartupHooks quiet_hooks() {
  StartupHooks hooks;
  hooks.worker.first_delay = 1h;  // the loop starts but runs no cycle here
  return hooks;
}

TEST(StartupSteps, AFailingStepEitherLogsAndGoesOnOrEndsStartUp) {
  runtime::Runtime runtime;
  app::AppState state(runtime);
  StartupHooks hooks;
  StartupRun run{.state = state, .hooks = hooks, .stop = {}, .data_dir = {}, .db = std::nullopt};
  std::vector<std::string> ran;
  auto step = [&](std::string name, OnFailure on_failure, bool ok) {
    return StartupStep{name, on_failure, "Failed to " + name + ": ", [&ran, name, ok](StartupRun&) -> Result<void> {
                         ran.push_back(name);
                         if (ok) return {};
                         return fail(AppError::io(name + " broke"));
                       }};
  };
  const std::vector<StartupStep> steps = {step("first", OnFailure::abort_startup, true),
                                          step("optional", OnFailure::log_and_continue, false),
                                          step("needed", OnFailure::abort_startup, false),
                                          step("never", OnFailure::abort_startup, true)};
  auto result = run_startup_steps(steps, run);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "needed broke");
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "optional", "needed"}));
}

TEST(StartupSequence, WaitsForTheMigrationGateAndIsReadyOnlyAfterIt) {
  testing::TempEnv env;
  runtime::Runtime runtime;
  app::AppState state(runtime);
  std::atomic<bool> started_up = false;
  start_startup_setup_task(state, quiet_hooks(), [&](const Result<void>& r) { started_up = r.has_value(); });

  // While the gate is closed the database and the settings are there, and nothing says ready.
  auto waited = app::wait_for_startup_ready(state.startup_gate(), 300ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().display(), "Internal error: Quaverlin startup did not finish in time");
  EXPECT_TRUE(state.db().get().has_value());
  EXPECT_EQ(state.data_dir(), env.data_dir());

  state.startup_gate().mark_startup_migration_done();
  EXPECT_TRUE(app::wait_for_startup_ready(state.startup_gate(), 5s).has_value());
  EXPECT_TRUE(started_up);
  // Called again, it returns at once.
  EXPECT_TRUE(app::wait_for_startup_ready(state.startup_gate(), 0ms).has_value());
}

TEST(StartupSequence, AServerThatFailsToStartLeavesTheOthersAndReadiness) {
  testing::TempEnv env;
  ASSERT_TRUE(settings::save_app_config([] {
                auto config = settings::default_app_config();
                config.web_remote = {.enabled = true, .port = 9811, .username = "u", .password = "p"};
                return config;
              }())
                  .has_value());
  runtime::Runtime runtime;
  app::AppState state(runtime);
  auto hooks = quiet_hooks();
  hooks.settle_startup_migration = [](app::AppState& s, std::stop_token) {
    s.startup_gate().mark_startup_migration_done();
  };
  hooks.servers.push_back({"MCP server", &app::AppState::mcp_server,
                           [](app::AppState&) -> Result<app::ServerHandle> {
                             return fail(AppError::io("Address already in use"));
                           }});
  std::string web_remote_call;
  hooks.start_web_remote = [&](app::AppState&, std::uint16_t port, const std::string& user,
                               const std::string& password) -> Result<app::ServerHandle> {
    web_remote_call = std::to_string(port) + " " + user + " " + password;
    return app::ServerHandle{.stop = {}, .port = port};
  };

  ASSERT_TRUE(initialize_app_state(state, hooks).has_value());
  EXPECT_TRUE(state.startup_gate().app_ready());
  EXPECT_FALSE(state.mcp_server().running());
  EXPECT_TRUE(state.web_remote_server().running());
  EXPECT_EQ(web_remote_call, "9811 u p");

  // Shutdown fires the running server's stop signal.
  auto stop = state.web_remote_server().get()->stop;
  EXPECT_TRUE(graceful_shutdown(state, 1s));
  EXPECT_TRUE(stop.sent());
}

TEST(StartupSequence, ABrokenDatabaseEndsStartUpWithAnInitReport) {
  testing::TempEnv env;
  { std::ofstream(env.data_dir() / "quaverlin.db") << "this is not a database, just text long enough to be read"; }
  runtime::Runtime runtime;
  app::AppState state(runtime);
  auto receiver = state.events().bus().subscribe();
  runtime::OneShot<bool> done;
  start_startup_setup_task(state, quiet_hooks(), [done](const Result<void>& r) mutable { done.send(r.has_value()); });

  ASSERT_EQ(done.wait_for(5s), std::optional<bool>(false));
  EXPECT_FALSE(state.db().get().has_value());
  EXPECT_FALSE(state.startup_gate().app_ready());
  auto report = receiver.recv_for(2s);
  ASSERT_TRUE(report.is_event());
  EXPECT_EQ(report.event().event, "app:error");
  EXPECT_NE(report.event().payload.find(R"("error_type":"init","error_message":"App init failed: )"),
            std::string::npos)
      << report.event().payload;
}

struct AutoStartCase {
  const char* name;
  settings::WebRemoteConfig config;
  bool starter_fails;
  bool expect_call;
  bool expect_running;
};

void PrintTo(const AutoStartCase& c, std::ostream* out) { *out << c.name; }

class WebRemoteAutoStart : public ::testing::TestWithParam<AutoStartCase> {};

TEST_P(WebRemoteAutoStart, StartsOnlyWhenEnabledWithBothCredentials) {
  testing::TempEnv env;
  runtime::Runtime runtime;
  app::AppState state(runtime);
  auto config = settings::default_app_config();
  config.web_remote = GetParam().config;
  state.publish_settings(config);
  bool called = false;
  auto_start_web_remote(state, [&](app::AppState&, std::uint16_t port, const std::string&,
                                   const std::string&) -> Result<app::ServerHandle> {
    called = true;
    if (GetParam().starter_fails) return fail(AppError::io("Address already in use"));
    return app::ServerHandle{.stop = {}, .port = port};
  });
  EXPECT_EQ(called, GetParam().expect_call);
  EXPECT_EQ(state.web_remote_server().running(), GetParam().expect_running);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebRemoteAutoStart,
    ::testing::Values(AutoStartCase{"Disabled", {false, 9800, "u", "p"}, false, false, false},
                      AutoStartCase{"EmptyPassword", {true, 9800, "u", ""}, false, false, false},
                      AutoStartCase{"EmptyUser", {true, 9800, "", "p"}, false, false, false},
                      AutoStartCase{"PortTaken", {true, 9800, "u", "p"}, true, true, false},
                      AutoStartCase{"Started", {true, 9800, "u", "p"}, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GracefulShutdown, AStepThatNeverEndsIsAbandonedAtTheDeadline) {
  runtime::Runtime runtime;
  app::AppState state(runtime);
  auto release = std::make_shared<std::atomic<bool>>(false);
  bool later_step_ran = false;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(graceful_shutdown(state, 200ms,
                                 {{"stuck", [release](app::AppState&) {
                                     while (!*release) std::this_thread::sleep_for(5ms);
                                   }},
                                  {"after", [&](app::AppState&) { later_step_ran = true; }}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_FALSE(later_step_ran);
  *release = true;
  std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace quaverlin::startup
