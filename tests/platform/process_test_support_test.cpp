// The platform tests' own clean-up: what a test lists to kill at its end is
// killed only while it is still the very process listed.

#include "process_test_support.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/proc_stat.hpp"

namespace quaverlin::platform::test {
namespace {

TEST(ProcessTestSupport, TheCleanUpKillsOnlyTheVeryProcessesListed) {
  struct Case {
    const char* name;
    std::uint64_t start_time_offset;  // from the process's true start time
    bool killed;
  };
  const Case cases[] = {
      {"the process listed", 0, true},
      // Its pid, taken by another process since (a later start time).
      {"another process under its pid", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A daemon of the test: a child no platform code started.
    const pid_t daemon = ::fork();
    if (daemon == 0) {
      for (;;) ::pause();
    }
    ASSERT_GT(daemon, 0);
    ProcStat stat;
    ASSERT_TRUE(read_proc_stat_of(daemon, stat));
    {
      AdoptingOrphans adopting;
      ASSERT_TRUE(adopting.ok());
      adopting.daemons.push_back(ProcessIdentity{daemon, stat.start_time + c.start_time_offset});
    }
    // Killed, the clean-up has reaped it as well; else it still runs.
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(daemon), &info, WEXITED | WNOHANG);
    if (c.killed) {
      EXPECT_EQ(waited, -1);
      EXPECT_EQ(errno, ECHILD);
    } else {
      EXPECT_EQ(waited, 0);
      EXPECT_EQ(info.si_pid, 0);
      ::kill(daemon, SIGKILL);
      ::waitpid(daemon, nullptr, 0);
    }
  }
}

}  // namespace
}  // namespace quaverlin::platform::test
