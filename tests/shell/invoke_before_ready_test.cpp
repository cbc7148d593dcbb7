// The window's commands while start-up has not finished: those a front end
// needs to see start-up through answer at once; every other one waits for
// the ready mark and then runs, as over the web remote, so that none answers
// from an application that is only half loaded.

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/app_state.hpp"
#include "app/startup_gate.hpp"
#include "commands/command_row.hpp"
#include "commands/command_table.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"
#include "shell/invoke_router.hpp"
#include "shell/shell.hpp"
#include "startup/shutdown.hpp"
#include "startup/startup_task.hpp"
#include "support/temp_env.hpp"
#include "web_remote/remote_commands.hpp"

namespace quaverlin::shell {
namespace {

using namespace std::chrono_literals;

struct Answer {
  bool ok = false;
  std::string json;
};

// Turns the main loop (where the router answers) until `done` holds, or
// gives up after a long while.
template <class Done>
bool turn_main_loop_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::yield();
  }
  return true;
}

TEST(InvokeBeforeReady, ACommandWaitsForStartUpWhileTheStartUpCommandsAnswerAtOnce) {
  testing::TempEnv env;
  runtime::Runtime runtime;
  app::AppState state(runtime);
  Shell shell(state);
  commands::CommandTable table;
  web_remote::register_web_remote_commands(table);  // among them one answered before ready
  // A command that tells whether start-up had finished when its body ran.
  table.add(commands::command("read_startup_progress", [](app::AppState& s) { return s.startup_gate().app_ready(); }));
  shell.commands = std::make_shared<const commands::CommandTable>(std::move(table));
  const Caller window{"main", "main", Origin::local};

  // Start-up stops at the migration gate: nothing settles it until the test does.
  startup::StartupHooks hooks;
  hooks.worker.first_delay = 1h;
  runtime::OneShot<bool> started_up;
  startup::start_startup_setup_task(state, std::move(hooks),
                                    [started_up](const Result<void>& r) mutable { started_up.send(r.has_value()); });

  std::optional<Answer> status;
  route_invoke(shell, window, InvokeRequest{"get_web_remote_status", json::Value(json::Object{})},
               [&](bool ok, std::string json) { status = Answer{ok, std::move(json)}; });
  ASSERT_TRUE(turn_main_loop_until([&] { return status.has_value(); }));
  EXPECT_TRUE(status->ok) << status->json;
  EXPECT_FALSE(state.startup_gate().app_ready()) << "answered while start-up still waits";

  std::optional<Answer> progress;
  route_invoke(shell, window, InvokeRequest{"read_startup_progress", json::Value(json::Object{})},
               [&](bool ok, std::string json) { progress = Answer{ok, std::move(json)}; });
  // Either it answered from the half-started application, or it waits for the ready mark.
  ASSERT_TRUE(turn_main_loop_until([&] { return progress.has_value() || state.startup_gate().ready_waiters() > 0; }));
  ASSERT_FALSE(progress.has_value()) << "answered before start-up was ready: " << progress->json;

  state.startup_gate().mark_startup_migration_done();
  ASSERT_TRUE(turn_main_loop_until([&] { return progress.has_value(); }));
  EXPECT_TRUE(progress->ok) << progress->json;
  EXPECT_EQ(progress->json, "true") << "its body ran once start-up was ready";
  EXPECT_EQ(started_up.wait_for(30s), std::optional<bool>(true));

  // Once ready, nothing waits any more: a call answers as it always did.
  std::optional<Answer> again;
  route_invoke(shell, window, InvokeRequest{"read_startup_progress", json::Value(json::Object{})},
               [&](bool ok, std::string json) { again = Answer{ok, std::move(json)}; });
  ASSERT_TRUE(turn_main_loop_until([&] { return again.has_value(); }));
  EXPECT_EQ(again->json, "true");
  EXPECT_TRUE(startup::graceful_shutdown(state, 5s));
}

}  // namespace
}  // namespace quaverlin::shell
