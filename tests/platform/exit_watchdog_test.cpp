// The exit watchdog leaves the application's process group before it is
// told of anything, so that a signal to that group (a SIGKILL of the whole
// application, say) never ends it with the application.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/exit_watchdog.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process.hpp"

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

}  // namespace
}  // namespace quaverlin::platform
