#include "environments/group_watchdog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace quaverlin::environments {
namespace {

constexpr int max_groups = 8192;

// Runs in the forked watchdog: only async-signal-safe calls, no allocation.
[[noreturn]] void watchdog_main(int read_fd) {
  static pid_t groups[max_groups];
  int count = 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  // Signals sent to the application's group must not end the watchdog first.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  std::int32_t message = 0;
  for (;;) {
    ssize_t n = ::read(read_fd, &message, sizeof message);
    if (n == static_cast<ssize_t>(sizeof message)) {
      if (message > 0) {
        if (count < max_groups) groups[count++] = message;
      } else if (message < 0) {
        for (int i = 0; i < count; ++i) {
          if (groups[i] == -message) {
            groups[i] = groups[--count];
            break;
          }
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // the application is gone
  }
  for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

std::mutex write_mutex;

}  // namespace

GroupWatchdog& GroupWatchdog::instance() {
  static GroupWatchdog watchdog;
  return watchdog;
}

GroupWatchdog::GroupWatchdog() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int read_fd = fds[0];
    if (read_fd != 3) {
      ::dup2(read_fd, 3);
      read_fd = 3;
    }
    // Holding no other descriptor of the application keeps its pipes' ends
    // from staying open here.
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    // Nor the application's standard streams: a reader of its output must
    // see their end when the application ends.
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (null_fd > 3) ::close(null_fd);
    watchdog_main(read_fd);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return;
  }
  pid_ = pid;
  write_fd_ = fds[1];
}

Result<void> GroupWatchdog::watch(pid_t pgid) {
  if (write_fd_ < 0) return std::unexpected(error::AppError::environmental("The process watchdog could not be started"));
  std::int32_t message = static_cast<std::int32_t>(pgid);
  std::lock_guard lock(write_mutex);
  if (::write(write_fd_, &message, sizeof message) != static_cast<ssize_t>(sizeof message)) {
    return std::unexpected(error::AppError::io(fmt::format("The process watchdog is gone: {}", std::strerror(errno))));
  }
  return {};
}

void GroupWatchdog::forget(pid_t pgid) {
  if (write_fd_ < 0) return;
  std::int32_t message = -static_cast<std::int32_t>(pgid);
  std::lock_guard lock(write_mutex);
  [[maybe_unused]] auto n = ::write(write_fd_, &message, sizeof message);
}

}  // namespace quaverlin::environments
