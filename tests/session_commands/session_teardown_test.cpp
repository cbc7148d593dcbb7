// What ends with a session: a start of its environment still under way when
// the session goes is waited for, and what it started is then ended too.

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

}  // namespace
}  // namespace quaverlin::session_commands
