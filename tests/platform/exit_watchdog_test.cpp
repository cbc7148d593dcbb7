// The exit watchdog leaves the application's process group before it is
// told of anything, so that a signal to that group (a SIGKILL of the whole
// application, say) never ends it with the application.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/exit_watchdog.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process.hpp"
#include "process_test_support.hpp"

namespace quaverlin::platform {
namespace {

constexpr const char* kHelperVariable = "QUAVERLIN_TEST_WATCHDOG_GROUP";

// Disabled in ordinary runs; run as a process of its own (one whose
// watchdog is not forked yet) by the test below: forks the watchdog and at
// once reports its group and this process's.
TEST(DISABLED_WatchdogGroupHelper, ReportsTheGroupsRightAfterTheFork) {
  if (std::getenv(kHelperVariable) == nullptr) GTEST_SKIP() << "helper process only";
  const pid_t watchdog = ExitWatchdog::instance().pid();
  ProcStat stat;
  const bool read = watchdog > 0 && read_proc_stat_of(watchdog, stat);
  std::printf("WATCHDOG=%d GROUP=%d OWN=%d\n", watchdog, read ? stat.group : -1, ::getpgrp());
  std::fflush(stdout);
  ::_exit(0);
}

TEST(ExitWatchdog, IsOutOfTheApplicationsGroupOnceItIsThere) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  // A few starts: the copy runs its own setpgid at a moment of the
  // scheduler's choosing, often after the fork has returned here.
  for (int round = 0; round < 5; ++round) {
    ProcessSpec helper{.program = std::string(self, static_cast<std::size_t>(length)),
                       .args = {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_WatchdogGroupHelper.*"}};
    helper.env[kHelperVariable] = "1";
    helper.timeout = std::chrono::seconds(20);
    const auto output = run_process(helper);
    ASSERT_TRUE(output.has_value()) << output.error().text();
    int watchdog = 0, group = 0, own = 0;
    const auto at = output->stdout_text.find("WATCHDOG=");
    ASSERT_NE(at, std::string::npos) << output->stdout_text << output->stderr_text;
    ASSERT_EQ(std::sscanf(output->stdout_text.c_str() + at, "WATCHDOG=%d GROUP=%d OWN=%d", &watchdog, &group, &own), 3);
    ASSERT_GT(watchdog, 0);
    EXPECT_EQ(group, watchdog) << "round " << round << ": the watchdog leads no group of its own yet";
    EXPECT_NE(group, own) << "round " << round << ": the watchdog is still in the application's group";
  }
}

constexpr const char* kFinishVariable = "QUAVERLIN_TEST_WATCHDOG_FINISH";

// Disabled in ordinary runs; run as a process of its own by the test below:
// has the watchdog watch a session, ends the watch as a restart does, and
// reports whether the watchdog made its last pass and was reaped.
TEST(DISABLED_WatchdogFinishHelper, EndsTheWatchAndReapsTheWatchdog) {
  if (std::getenv(kFinishVariable) == nullptr) GTEST_SKIP() << "helper process only";
  const pid_t watchdog = ExitWatchdog::instance().pid();
  ASSERT_GT(watchdog, 0);
  const pid_t watched = ::fork();
  ASSERT_GE(watched, 0);
  if (watched == 0) {
    // The exec closes this program's end of the watchdog's pipe, as the
    // platform's children do.
    ::setsid();
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Watched only once it runs sleep in its own session.
  ProcStat stat;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!read_proc_stat_of(watched, stat) || stat.session != watched || test::command_of(watched) != "sleep") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sleep did not start";
    ::sched_yield();
  }
  ASSERT_TRUE(ExitWatchdog::instance().watch(WatchTarget::session, watched));
  ExitWatchdog::finish_started(std::chrono::seconds(10));
  int status = 0;
  const bool killed = test::wait_until_ended(watched, std::chrono::seconds(10)) &&
                      ::waitpid(watched, &status, 0) == watched && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!killed) ::kill(watched, SIGKILL);
  const bool reaped = ::waitpid(watchdog, nullptr, WNOHANG) < 0 && errno == ECHILD;
  std::printf("KILLED=%d REAPED=%d\n", killed ? 1 : 0, reaped ? 1 : 0);
  std::fflush(stdout);
  ::_exit(0);
}

// A restart replaces the program's image: the watchdog's last pass runs
// before the new image starts, and the watchdog is reaped rather than left
// to the new image as an ended child that nothing there knows.
TEST(ExitWatchdog, FinishingBeforeARestartRunsTheLastPassAndReapsTheWatchdog) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  ProcessSpec helper{.program = std::string(self, static_cast<std::size_t>(length)),
                     .args = {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_WatchdogFinishHelper.*"}};
  helper.env[kFinishVariable] = "1";
  helper.timeout = std::chrono::seconds(30);
  const auto output = run_process(helper);
  ASSERT_TRUE(output.has_value()) << output.error().text();
  EXPECT_NE(output->stdout_text.find("KILLED=1 REAPED=1"), std::string::npos)
      << output->stdout_text << output->stderr_text;
}

}  // namespace
}  // namespace quaverlin::platform
