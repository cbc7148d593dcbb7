// The real program runs a session's start-up command (a shell with a child
// in its process group and a daemon that left the group) through the web
// remote; however the command's life ends (the session's stop, the program's
// stop, a SIGKILL of the program), none of its processes is left running.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "platform/process.hpp"
#include "prepared_program.hpp"
#include "program_fixture.hpp"
#include "support/file_text.hpp"

namespace quaverlin::application {
namespace {

using namespace std::chrono_literals;
using testing::alive;
using testing::gone_within;
using testing::PreparedProgram;

enum class Ending { session_stop, program_stop, program_sigkill };

using EndingCase = testing::NamedEnding<Ending>;

class ManagedProcessSurvival : public ::testing::TestWithParam<EndingCase> {};

TEST_P(ManagedProcessSurvival, NoManagedProcessOutlivesItsEnd) {
  PreparedProgram prepared;
  testing::RunningProgram program;
  // Sanitizer builds start slowly.
  ASSERT_TRUE(program.wait_for("quaverlin: ready", 60s)) << program.stderr_text();

  const auto started = prepared.call("start_session_domain").as_array();
  ASSERT_EQ(started.size(), 2U) << json::to_string(json::Value(started));
  ASSERT_NE(started[1].find("result"), nullptr) << json::to_string(started[1]);
  const auto pids = prepared.command_pids();
  ASSERT_EQ(pids.size(), 3U) << quaverlin::testing::read_file(prepared.worktree / "pids") << program.stderr_text();
  const auto processes = testing::identities_of(pids);
  for (const auto& process : processes) EXPECT_TRUE(alive(process)) << process.pid;

  switch (GetParam().ending) {
    case Ending::session_stop: {
      const auto stopped = prepared.call("stop_session_domain").as_array();
      ASSERT_EQ(stopped.size(), 2U);
      EXPECT_EQ(json::to_string(*stopped[1].find("result")), "null") << json::to_string(stopped[1]);
      break;
    }
    case Ending::program_stop: {
      auto status = program.stop(SIGTERM);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(status->success()) << program.stderr_text();
      break;
    }
    case Ending::program_sigkill:
      ASSERT_TRUE(program.stop(SIGKILL).has_value());
      break;
  }
  // The program's log tells whether the exit watchdog was told of the command.
  for (const auto& process : processes) {
    EXPECT_TRUE(gone_within(process, 5s)) << "process " << process.pid << " survived\n" << program.stderr_text();
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, ManagedProcessSurvival,
                         ::testing::Values(EndingCase{"SessionStop", Ending::session_stop},
                                           EndingCase{"ProgramStop", Ending::program_stop},
                                           EndingCase{"ProgramSigkill", Ending::program_sigkill}),
                         testing::ending_name);

}  // namespace
}  // namespace quaverlin::application
