// What ends with a session: a start of its environment or of its agent
// still under way when the session goes is waited for, and what it started
// is then ended too.

#include "session_commands/session_teardown.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "app/app_state.hpp"
#include "commands/app_fixture.hpp"
#include "environment_commands/environment_turn.hpp"
#include "environments/process_manager.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/pty_commands.hpp"

namespace quaverlin::session_commands {
namespace {

using namespace std::chrono_literals;

TEST(SessionTeardown, AnEnvironmentStartUnderWayIsWaitedForThenEndedToo) {
  quaverlin::testing::AppFixture app;
  quaverlin::testing::TempDir logs;
  auto processes = std::make_shared<environments::ProcessManager>();
  app.state().publish_processes(processes);
  const std::string id = "7e1a0000-0000-4000-8000-000000000001";

  // The start holds the session's turn while it resolves the worktree's tools.
  std::optional<environment_commands::EnvironmentTurn> start = environment_commands::wait_for_environment_turn(id);
  auto ending = std::async(std::launch::async, [&] { end_session_activity(app.state(), id, std::nullopt); });
  EXPECT_EQ(ending.wait_for(300ms), std::future_status::timeout) << "the session ended beside its environment's start";
  // Then the start runs its command, and ends.
  environments::ManagedCommand command;
  command.session_id = id;
  command.command_name = "web";
  command.spec.program = "sleep";
  command.spec.args = {"30"};
  command.log_dir = logs.path();
  ASSERT_TRUE(processes->start(std::move(command)));
  start.reset();
  ASSERT_EQ(ending.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(processes->running_commands(id).empty());
}

// The same for a start of the session's agent under way: ended beside it,
// the start would leave the agent running in a session that is gone.
TEST(SessionTeardown, AnAgentStartUnderWayIsWaitedForThenEndedToo) {
  quaverlin::testing::AppFixture app;
  quaverlin::testing::TempDir worktree;
  auto terminals = std::make_shared<terminal::PtyManager>();
  app.state().publish_terminals(terminals);
  const std::string id = "7e1a0000-0000-4000-8000-000000000002";

  std::optional<runtime::KeyedMutex<std::string>::Guard> start = terminal_commands::wait_for_spawn_turn(id);
  auto ending = std::async(std::launch::async, [&] { end_session_activity(app.state(), id, std::nullopt); });
  EXPECT_EQ(ending.wait_for(300ms), std::future_status::timeout) << "the session ended beside its agent's start";
  terminal::PtySpawnRequest agent;
  agent.session_id = id;
  agent.command = "sleep";
  agent.command_line.program = "/bin/sleep";
  agent.command_line.args = {"30"};
  agent.command_line.cwd = worktree.path();
  agent.size = {80, 24};
  ASSERT_TRUE(terminals->spawn(agent));
  start.reset();
  ASSERT_EQ(ending.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(terminals->contains(id));
  terminals->shutdown_all();
}

}  // namespace
}  // namespace quaverlin::session_commands
