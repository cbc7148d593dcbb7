// The exit's last pass over the program's children, and the orphan reaper's
// care for the children that belong to nobody: the toolkit's helpers and the
// orphans of our commands end with the program; what was handed to the
// desktop (here, a program that left for a session of its own) and the exit
// watchdog live on, and an ended child that belongs to nobody is reaped.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_owners.hpp"
#include "platform/child_process.hpp"
#include "platform/exit_sweep.hpp"
#include "platform/exit_watchdog.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process.hpp"
#include "platform/process_group.hpp"
#include "process_test_support.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace quaverlin::platform {
namespace {

using namespace std::chrono_literals;

// A folder of toolkit helper programs holding a copy of `sleep` as
// "fake-helper", registered as such for the life of the object.
class FakeToolkitHelpers {
 public:
  FakeToolkitHelpers() {
    std::filesystem::create_directories(folder());
    std::filesystem::copy_file(find_sleep(), program());
    set_toolkit_helper_folders({folder()});
  }
  FakeToolkitHelpers(const FakeToolkitHelpers&) = delete;
  FakeToolkitHelpers& operator=(const FakeToolkitHelpers&) = delete;
  ~FakeToolkitHelpers() { set_toolkit_helper_folders({}); }

  // Starts the helper as the toolkit does: a child of this process that the
  // platform layer knows nothing of.
  pid_t start() const {
    const std::string path = program().string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
    pid_t pid = 0;
    return ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : -1;
  }

 private:
  static std::filesystem::path find_sleep() {
    for (const char* candidate : {"/usr/bin/sleep", "/bin/sleep"}) {
      if (std::filesystem::exists(candidate)) return candidate;
    }
    return "sleep";
  }
  std::filesystem::path folder() const { return temp_.path() / "helpers"; }
  std::filesystem::path program() const { return folder() / "fake-helper"; }

  quaverlin::testing::TempDir temp_;
};

// A `sleep 30` that a shell of ours leaves behind (the text before the
// sleep, `setsid ` say, decides where it goes); its pid, once it runs sleep.
pid_t leave_sleep_behind(const std::string& how) {
  const auto output =
      run_process(ProcessSpec{.program = "sh", .args = {"-c", how + "sleep 30 >/dev/null 2>&1 & echo $!"}});
  if (!output) return -1;
  const pid_t pid = std::stoi(output->stdout_text);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (test::command_of(pid) != "sleep" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return pid;
}

// Whether `pid` is an ended child of this process that nobody has reaped.
bool unreaped_zombie(pid_t pid) {
  ProcStat stat;
  return read_proc_stat_of(pid, stat) && stat.process_ended() && stat.parent == ::getpid();
}

constexpr const char* kHelperVariable = "QUAVERLIN_TEST_EXIT_SWEEP";

// Disabled in ordinary runs; run as a process of its own by the test below,
// as the exit watchdog it starts stays for the rest of the process: sweeps
// its children and reports which are still running.
TEST(DISABLED_ExitSweepHelper, SweepsAndReports) {
  if (std::getenv(kHelperVariable) == nullptr) GTEST_SKIP() << "helper process only";
  ASSERT_TRUE(make_child_subreaper().has_value());
  test::DaemonList started;
  const pid_t watchdog = ExitWatchdog::instance().pid();
  ASSERT_GT(watchdog, 0);
  FakeToolkitHelpers helpers;
  const pid_t helper = helpers.start();
  ASSERT_GT(helper, 0);
  started.push_back(helper);
  // Still in the group of a command of ours, so ours; came to us only now.
  const pid_t orphan = leave_sleep_behind("");
  ASSERT_GT(orphan, 0);
  started.push_back(orphan);
  // Left for a session of its own, as a program handed to the desktop does.
  const pid_t users = leave_sleep_behind("setsid ");
  ASSERT_GT(users, 0);
  started.push_back(users);
  for (pid_t pid : {helper, orphan, users}) ASSERT_EQ(test::parent_of(pid), ::getpid()) << pid;

  const std::size_t signalled = end_remaining_children(5s);
  std::printf("signalled=%zu helper=%d orphan=%d users=%d watchdog=%d reaped=%d\n", signalled,
              test::process_running(helper), test::process_running(orphan), test::process_running(users),
              test::process_running(watchdog), test::parent_of(helper) == -1 && test::parent_of(orphan) == -1);
  std::fflush(stdout);
  started.kill_running();
  ::_exit(0);
}

TEST(ExitSweep, EndsTheToolkitsHelpersAndOurOrphansAndLeavesTheUsersProgramsAndTheWatchdog) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  ProcessSpec helper{.program = std::string(self, static_cast<std::size_t>(length)),
                     .args = {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_ExitSweepHelper.*"}};
  helper.env[kHelperVariable] = "1";
  helper.timeout = 60s;
  const auto output = run_process(helper);
  ASSERT_TRUE(output.has_value()) << output.error().text();
  // Running afterwards: only the user's program and the watchdog; the two
  // ended ones were reaped.
  EXPECT_NE(output->stdout_text.find("signalled=2 helper=0 orphan=0 users=1 watchdog=1 reaped=1\n"),
            std::string::npos)
      << output->stdout_text << output->stderr_text;
}

// An ended child that belongs to nobody is reaped while the program runs; the
// toolkit's helper and a copy of this program (a library's fork on its way
// to exec) keep their status for the code that waits for them.
TEST(ExitSweep, TheOrphanReaperReapsAnEndedChildOfNobodyAndLeavesOtherCodesChildren) {
  // The role stays for the tests after this one, which take it as given.
  ASSERT_TRUE(make_child_subreaper().has_value());
  test::AdoptingOrphans adopting;
  ASSERT_TRUE(adopting.ok());
  FakeToolkitHelpers helpers;
  const pid_t users = leave_sleep_behind("setsid ");
  ASSERT_GT(users, 0);
  adopting.daemons.push_back(users);
  const pid_t helper = helpers.start();
  ASSERT_GT(helper, 0);
  adopting.daemons.push_back(helper);
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) ::_exit(7);
  for (pid_t pid : {users, helper}) ::kill(pid, SIGKILL);
  for (pid_t pid : {users, helper, copy}) ASSERT_TRUE(test::wait_until_ended(pid)) << pid;

  reap_ended_orphans();
  EXPECT_EQ(test::parent_of(users), -1) << "an ended program of the user's stays a zombie of this program";
  EXPECT_TRUE(unreaped_zombie(helper));
  EXPECT_TRUE(unreaped_zombie(copy));
  int status = 0;
  EXPECT_EQ(::waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(::waitpid(copy, &status, 0), copy);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace quaverlin::platform
