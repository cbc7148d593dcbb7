// The agent configurations at start-up, as the application wires them: by
// the time start-up says "ready" every usable configuration is in the agent
// registry, whatever the passes started beside start-up are still doing; a
// program that is not installed only leaves its configuration out, while
// configurations that cannot be read end start-up with its report.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "application/application_wiring.hpp"
#include "db/handle.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"
#include "session_registry/session_manager.hpp"
#include "startup/initialize_app_state.hpp"
#include "startup/shutdown.hpp"
#include "startup/startup_task.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::application {
namespace {

using namespace std::chrono_literals;

// The application's own start-up hooks without the servers that would bind
// the machine's ports, with no worker cycle, and with every pass started
// beside start-up held until shutdown: what start-up itself has not done by
// its ready mark shows as not done. `before_gate` runs on the published
// database just before start-up waits for the start-up migration.
startup::StartupHooks held_pass_hooks(std::function<void(const db::DbHandle&)> before_gate) {
  auto hooks = application_startup_hooks(/*headless=*/false);
  hooks.servers.clear();
  hooks.local_services.clear();
  hooks.worker.first_delay = 1h;
  for (auto& pass : hooks.startup_passes) {
    pass.run = [](app::AppState&, std::stop_token stop) -> Result<void> {
      std::mutex mutex;
      std::condition_variable_any stopped;
      std::unique_lock lock(mutex);
      stopped.wait(lock, stop, [] { return false; });
      return {};
    };
  }
  auto settle = hooks.settle_startup_migration;
  hooks.settle_startup_migration = [settle, before_gate = std::move(before_gate)](app::AppState& state,
                                                                                  std::stop_token stop) {
    before_gate(*state.db().get());
    settle(state, std::move(stop));
  };
  return hooks;
}

void add_agent_config(const db::DbHandle& db, const std::string& id, const std::string& type, const std::string& path) {
  auto added = db::execute_write(db,
                                 "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                 "updated_at) VALUES (?, ?, ?, ?, 'now', 'now')",
                                 {id, id, type, path});
  ASSERT_TRUE(added) << added.error().display();
}

TEST(AgentStartupOrder, EveryUsableAgentIsKnownWhenStartUpIsReady) {
  testing::TempEnv env;
  // No agent program anywhere but where a configuration names it.
  const auto empty = env.root() / "empty-bin";
  std::filesystem::create_directories(empty);
  env.env().set("PATH", empty.string());
  env.env().set("HOME", env.root().string());
  runtime::Runtime runtime;
  app::AppState state(runtime);
  install_application_slots(state, env.data_dir());

  struct Case {
    const char* id;
    const char* type;
    const char* path;
    std::optional<std::string> registered;
  };
  const Case cases[] = {
      {"installed", "claude-code", "/bin/true", "claude-code"},
      {"not-installed", "codex", "/gone/codex", std::nullopt},  // left out, and no start-up failure
      {"own-kind", "my-agent", "/gone/my-agent", "my-agent"},    // not looked for
  };
  auto hooks = held_pass_hooks([&](const db::DbHandle& db) {
    for (const auto& c : cases) add_agent_config(db, c.id, c.type, c.path);
  });

  ASSERT_TRUE(startup::initialize_app_state(state, hooks).has_value());
  ASSERT_TRUE(state.startup_gate().app_ready());
  const auto sessions = state.sessions();
  ASSERT_NE(sessions, nullptr);
  for (const auto& c : cases) EXPECT_EQ(sessions->agent_type_of(c.id), c.registered) << c.id;
  EXPECT_TRUE(startup::graceful_shutdown(state, 5s));
}

TEST(AgentStartupOrder, AgentConfigurationsThatCannotBeReadEndStartUpWithItsReport) {
  testing::TempEnv env;
  runtime::Runtime runtime;
  app::AppState state(runtime);
  install_application_slots(state, env.data_dir());
  auto hooks = held_pass_hooks([](const db::DbHandle& db) {
    auto dropped = db::execute_write(db, "DROP TABLE agent_configs", {});
    ASSERT_TRUE(dropped) << dropped.error().display();
  });
  auto receiver = state.events().bus().subscribe();
  runtime::OneShot<bool> done;
  startup::start_startup_setup_task(state, std::move(hooks),
                                    [done](const Result<void>& r) mutable { done.send(r.has_value()); });

  ASSERT_EQ(done.wait_for(60s), std::optional<bool>(false));
  EXPECT_FALSE(state.startup_gate().app_ready());
  std::optional<std::string> report;
  while (!report) {
    auto got = receiver.recv_for(30s);
    if (!got.is_event()) break;
    if (got.event().event == "app:error") report = got.event().payload;
  }
  ASSERT_TRUE(report.has_value()) << "no app:error";
  EXPECT_NE(report->find(R"("error_type":"init")"), std::string::npos) << *report;
  EXPECT_NE(report->find("agent_configs"), std::string::npos) << *report;
  EXPECT_TRUE(startup::graceful_shutdown(state, 5s));
}

}  // namespace
}  // namespace quaverlin::application
