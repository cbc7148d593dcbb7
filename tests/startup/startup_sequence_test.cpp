// The ordered start-up on real folders and a real database.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "db/app_settings.hpp"
#include "files/read_file.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"
#include "settings/config_file.hpp"
#include "settings/settings_state.hpp"
#include "startup/initialize_app_state.hpp"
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

// A stop signal that lands while start-up runs: shutdown closes the server
// slots and stops what they hold; the steps after the signal do not run, and
// a server started by a step already under way is stopped, never kept.
TEST(StartupSteps, AStopDuringStartUpRunsNoFurtherStepAndKeepsNoServerStartedAfterShutdown) {
  runtime::Runtime runtime;
  app::AppState state(runtime);
  StartupHooks hooks;
  std::stop_source stop;
  StartupRun run{.state = state, .hooks = hooks, .stop = stop.get_token(), .data_dir = {}, .db = std::nullopt};

  struct Server : app::RunningServer {
    std::atomic<int> stops = 0;
    void stop() override { ++stops; }
  };
  auto late = std::make_shared<Server>();
  std::vector<std::string> ran;
  const std::vector<StartupStep> steps = {
      {"signal arrives", OnFailure::abort_startup, "",
       [&](StartupRun& r) -> Result<void> {
         ran.push_back("signal arrives");
         stop.request_stop();
         r.state.mcp_server().stop_held_server();  // the shutdown step, on its own thread in the program
         // A start already past its check when shutdown closed the slot.
         r.state.mcp_server().with([&](std::shared_ptr<app::RunningServer>& slot) { slot = late; });
         return {};
       }},
      {"start the web remote", OnFailure::abort_startup, "", [&](StartupRun&) -> Result<void> {
         ran.push_back("start the web remote");
         return {};
       }}};
  auto result = run_startup_steps(steps, run);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(ran, std::vector<std::string>{"signal arrives"});
  EXPECT_FALSE(state.mcp_server().running());
  EXPECT_TRUE(state.mcp_server().closed());
  EXPECT_EQ(late->stops.load(), 1);
}

TEST(StartupSequence, WaitsForTheMigrationGateAndIsReadyOnlyAfterIt) {
  testing::TempEnv env;
  runtime::Runtime runtime;
  app::AppState state(runtime);
  auto hooks = quiet_hooks();
  // A front end started before the gate can drive the migration.
  runtime::OneShot<bool> front_end_started;
  hooks.early_front_ends.push_back([front_end_started](app::AppState& s) mutable {
    front_end_started.send(s.db().get().has_value() && !s.startup_gate().migration_done());
  });
  runtime::OneShot<bool> started_up;
  start_startup_setup_task(state, std::move(hooks),
                           [started_up](const Result<void>& r) mutable { started_up.send(r.has_value()); });

  // While the gate is closed the database and the data folder are there, and nothing says ready.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!state.db().try_get() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(state.db().get().has_value());
  EXPECT_EQ(state.data_dir(), env.data_dir());
  EXPECT_EQ(front_end_started.wait_for(5s), std::optional<bool>(true));
  auto waited = app::wait_for_startup_ready(state.startup_gate(), 200ms);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().display(), "Internal error: Quaverlin startup did not finish in time");

  state.startup_gate().mark_startup_migration_done();
  EXPECT_TRUE(app::wait_for_startup_ready(state.startup_gate(), 5s).has_value());
  EXPECT_EQ(started_up.wait_for(5s), std::optional<bool>(true));
  // Called again, it returns at once.
  EXPECT_TRUE(app::wait_for_startup_ready(state.startup_gate(), 0ms).has_value());
}

// A server that only records whether it was stopped.
class FakeServer : public app::RunningServer {
 public:
  void stop() override { stopped = true; }
  std::atomic<bool> stopped = false;
};

TEST(StartupSequence, AServerThatFailsToStartLeavesTheOthersAndReadiness) {
  testing::TempEnv env;
  runtime::Runtime runtime;
  app::AppState state(runtime);
  auto hooks = quiet_hooks();
  hooks.settle_startup_migration = [](app::AppState& s, std::stop_token) {
    s.startup_gate().mark_startup_migration_done();
  };
  hooks.servers.push_back({"MCP server", &app::AppState::mcp_server,
                           [](app::AppState&) -> Result<std::shared_ptr<app::RunningServer>> {
                             return fail(AppError::io("Address already in use"));
                           }});
  auto web_remote = std::make_shared<FakeServer>();
  hooks.auto_start_web_remote = [&](app::AppState& s) {
    // The hook sees the settings and the database that earlier steps published.
    EXPECT_TRUE(s.db().get().has_value());
    s.web_remote_server().with([&](std::shared_ptr<app::RunningServer>& slot) { slot = web_remote; });
  };

  runtime::OneShot<> pass_ran;
  hooks.startup_passes = {
      {"throws", 1s, [](app::AppState&, std::stop_token) -> Result<void> { throw std::runtime_error("bad"); }},
      {"records", 1s, [pass_ran](app::AppState&, std::stop_token) mutable -> Result<void> {
         pass_ran.send();
         return {};
       }}};

  ASSERT_TRUE(initialize_app_state(state, hooks).has_value());
  EXPECT_TRUE(state.startup_gate().app_ready());
  EXPECT_TRUE(pass_ran.wait_for(2s).has_value());
  EXPECT_FALSE(state.mcp_server().running());
  EXPECT_TRUE(state.web_remote_server().running());

  // Shutdown stops the running server.
  EXPECT_TRUE(graceful_shutdown(state, 1s));
  EXPECT_TRUE(web_remote->stopped);
}

// Until start-up has loaded the settings file, the state holds a stand-in:
// what a command shows or saves from it would be the defaults, and a save
// would write them over the user's file.
TEST(StartupSequence, SettingsAreNeitherShownNorChangedUntilStartUpHasLoadedThem) {
  testing::TempEnv env;
  settings::AppConfig mine = settings::default_app_config();
  mine.keybindings.git_push = "P";
  ASSERT_TRUE(settings::save_app_config(mine).has_value());
  const std::string file = files::read_file(settings::get_config_path().value()).value();
  runtime::Runtime runtime;
  app::AppState state(runtime);

  const auto early = state.settings();
  auto refused = early->change([](settings::AppConfig& c) { c.repositories.clone_directory = "/elsewhere"; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), settings::kSettingsStillLoading);
  auto shown = early->loaded();
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error().display(), settings::kSettingsStillLoading);
  EXPECT_EQ(early->current(), settings::default_app_config()) << "the program's own readers get the defaults";
  EXPECT_EQ(files::read_file(settings::get_config_path().value()).value(), file);
  EXPECT_FALSE(state.loaded_settings(1ms)->loaded().has_value()) << "a wait that runs out gives the stand-in";
  // A window that asks this early gets the user's settings once loaded.
  auto waiting = std::async(std::launch::async, [&] { return state.loaded_settings(60s)->loaded(); });

  auto hooks = quiet_hooks();
  hooks.settle_startup_migration = [](app::AppState& s, std::stop_token) {
    s.startup_gate().mark_startup_migration_done();
  };
  ASSERT_TRUE(initialize_app_state(state, hooks).has_value());
  ASSERT_TRUE(state.settings()->loaded().has_value());
  EXPECT_EQ(state.settings()->loaded()->keybindings.git_push, "P");
  auto answered = waiting.get();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->keybindings.git_push, "P");
  ASSERT_TRUE(state.settings()->change([](settings::AppConfig& c) { c.repositories.clone_directory = "/elsewhere"; }));
  EXPECT_EQ(settings::load_app_config().value().keybindings.git_push, "P");
  EXPECT_TRUE(graceful_shutdown(state, 1s));
}

// A settings file that does not read at start-up leaves the program on the
// defaults and says why; mended while the program runs, it is read again by
// the next change rather than replaced with the defaults.
TEST(StartupSequence, ASettingsFileMendedWhileRunningOnTheDefaultsKeepsTheUsersSettings) {
  testing::TempEnv env;
  const auto path = settings::get_config_path().value();
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "keybindings: {up: k}\n";
  runtime::Runtime runtime;
  app::AppState state(runtime);
  auto hooks = quiet_hooks();
  hooks.settle_startup_migration = [](app::AppState& s, std::stop_token) {
    s.startup_gate().mark_startup_migration_done();
  };
  ASSERT_TRUE(initialize_app_state(state, hooks).has_value());
  EXPECT_EQ(state.settings()->current(), settings::default_app_config());
  const auto cause = state.settings()->load_error();
  ASSERT_TRUE(cause.has_value());
  EXPECT_TRUE(cause->starts_with("Failed to parse config file: ")) << *cause;

  std::ofstream(path, std::ios::binary | std::ios::trunc) << "appearance: {theme_id: \"x/y\"}\n"
                                                             "keybindings: {git_push: g}\n";
  ASSERT_TRUE(state.settings()->change([](settings::AppConfig& c) {
    c.issue_preferences["p"].selected_status_group = "G";
  }));
  const settings::AppConfig on_disk = settings::load_app_config().value();
  EXPECT_EQ(on_disk.appearance.theme_id, "x/y");
  EXPECT_EQ(on_disk.keybindings.git_push, "g");
  EXPECT_EQ(on_disk.issue_preferences.at("p").selected_status_group, "G");
  EXPECT_EQ(state.settings()->load_error(), std::nullopt);
  EXPECT_TRUE(graceful_shutdown(state, 1s));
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
