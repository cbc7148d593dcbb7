// Signalling a process through a handle on its /proc folder, where the
// system refuses the call made for that (an old kernel, or a container's
// system call filter): the process is still signalled, by its pid, while the
// handle shows it is there, and never once it has gone.

#include "platform/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "logging/logger.hpp"
#include "process_test_support.hpp"

namespace quaverlin::platform {
namespace {

// Makes pidfd_send_signal fail with `refusal` in this process from now on.
bool refuse_pidfd_signals(int refusal) { return test::refuse_system_call(SYS_pidfd_send_signal, refusal); }

// The exit code of a copy that could not set a filter up (none here).
constexpr int kNoFilters = 77;

// Run in a forked copy of the test, which the filter then holds: under it,
// signals a sleeping child through its /proc folder. Its exit code says
// what went wrong, 0 for nothing.
int signal_under_refusal(int refusal) {
  if (!refuse_pidfd_signals(refusal)) return kNoFilters;
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  if (child < 0) return 11;
  // A child left behind would outlive the test.
  auto failed = [&](int code) {
    ::kill(child, SIGKILL);
    return code;
  };
  const std::string name = "/proc/" + std::to_string(child);
  const int dir = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failed(12);
  // The filter is in place: the call itself is refused.
  if (::syscall(SYS_pidfd_send_signal, dir, 0, nullptr, 0) == 0 || errno != refusal) return failed(13);
  if (signal_process_dir(dir, SIGKILL) != 0) return failed(1);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 14;
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return 2;
  // Reaped: its pid may go to anyone, and nothing is signalled any more.
  if (signal_process_dir(dir, SIGKILL) == 0) return 3;
  return 0;
}

// Run in a forked copy as root: under a filter refusing the handle call with
// EPERM, a process of another user (here, the first process) refuses kill
// too. That is a real refusal, and the log does not blame the system for it.
int refused_for_real_under_filter() {
  if (!refuse_pidfd_signals(EPERM)) return kNoFilters;
  const int dir = ::open("/proc/1", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::setuid(65534) != 0) return kNoFilters;
  std::ostringstream out;
  {
    logging::SinkRegistration capture(std::make_shared<spdlog::sinks::ostream_sink_st>(out), spdlog::level::warn);
    if (signal_process_dir(dir, 0) != EPERM) return 4;
    note_signal_fallback();
  }
  return out.str().empty() ? 0 : 5;
}

// The exit code of `body` run in a forked copy of this process (-1 where
// the copy did not exit by itself).
template <class Body>
int exit_code_in_copy(Body&& body) {
  const pid_t copy = ::fork();
  if (copy == 0) ::_exit(body());
  EXPECT_GT(copy, 0);
  if (copy <= 0) return -1;
  int status = 0;
  EXPECT_EQ(::waitpid(copy, &status, 0), copy);
  EXPECT_TRUE(WIFEXITED(status));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessTree, ARealPermissionRefusalIsNotLoggedAsTheSystemRefusingHandles) {
  if (!test::system_call_filters_written()) GTEST_SKIP() << "no system call filter written for this machine";
  if (::getuid() != 0) GTEST_SKIP() << "needs a process of another user that this one cannot signal";
  const int code = exit_code_in_copy([] { return refused_for_real_under_filter(); });
  if (code == kNoFilters) GTEST_SKIP() << "system call filters or another user unavailable here";
  EXPECT_EQ(code, 0) << "4: the refusal not answered, 5: logged as the system refusing handles";
}

TEST(ProcessTree, AProcessIsSignalledWhereSignallingThroughItsHandleIsRefused) {
  if (!test::system_call_filters_written()) GTEST_SKIP() << "no system call filter written for this machine";
  for (const int refusal : {ENOSYS, EPERM}) {
    SCOPED_TRACE(refusal == ENOSYS ? "ENOSYS" : "EPERM");
    const int code = exit_code_in_copy([refusal] { return signal_under_refusal(refusal); });
    if (code == kNoFilters) GTEST_SKIP() << "system call filters cannot be set here";
    EXPECT_EQ(code, 0) << "1: not signalled, 2: not killed, 3: signalled once gone, 1x: set-up";
  }
}

}  // namespace
}  // namespace quaverlin::platform
