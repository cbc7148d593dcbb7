#include "platform/exit_watchdog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/process_tag.hpp"
#include "platform/session_signal.hpp"

namespace quaverlin::platform {
namespace {

// The application's process tag, copied before the fork: the watchdog
// allocates nothing.
char application_tag[64];

// Room for every group and session a busy application has open at once.
constexpr int kMaxTargets = 12288;

// One registration: `id` positive to watch, negative to forget. At 8 bytes a
// message is written and read whole (a pipe keeps writes up to PIPE_BUF apart).
struct Message {
  std::int32_t target = 0;
  std::int32_t id = 0;
};

void kill_watched(const Message& watched) {
  if (watched.target == static_cast<std::int32_t>(WatchTarget::process_group)) {
    ::kill(-watched.id, SIGKILL);
  } else if (watched.target == static_cast<std::int32_t>(WatchTarget::session)) {
    signal_session(watched.id, SIGKILL);
  }
}

// Runs in the forked watchdog: system calls only, no allocation.
[[noreturn]] void watchdog_main(int read_fd) {
  static Message watched[kMaxTargets];
  int count = 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  // Signals meant for the application's group or terminal must not end the
  // watchdog before the application.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  Message message;
  for (;;) {
    const ssize_t n = ::read(read_fd, &message, sizeof message);
    if (n == static_cast<ssize_t>(sizeof message)) {
      if (message.id > 0) {
        if (count < kMaxTargets) watched[count++] = message;
      } else if (message.id < 0) {
        for (int i = 0; i < count; ++i) {
          if (watched[i].target == message.target && watched[i].id == -message.id) {
            watched[i] = watched[--count];
            break;
          }
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // the application is gone
  }
  for (int i = 0; i < count; ++i) kill_watched(watched[i]);
  // Descendants of the managed commands that left their groups; a second
  // pass catches what one of them forked during the first.
  for (int pass = 0; pass < 2; ++pass) {
    if (signal_tagged_processes(application_tag, SIGKILL) == 0) break;
  }
  ::_exit(0);
}

std::mutex write_mutex;

// Writes one message whole to `fd`, read under the lock (finish_started
// closes it); false when the watchdog's end is gone.
bool send_message(const int& fd, Message message) {
  std::lock_guard lock(write_mutex);
  if (fd < 0) {
    errno = EPIPE;
    return false;
  }
  ssize_t n;
  do {
    n = ::write(fd, &message, sizeof message);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof message);
}

}  // namespace

namespace {
std::atomic<pid_t> started_watchdog{-1};
}  // namespace

pid_t ExitWatchdog::started_pid() { return started_watchdog.load(std::memory_order_acquire); }

ExitWatchdog& ExitWatchdog::instance() {
  static auto* watchdog = new ExitWatchdog;  // never destroyed: its pipe must stay open until the process ends
  return *watchdog;
}

ExitWatchdog::ExitWatchdog() {
  const std::string& tag = application_process_tag();
  std::snprintf(application_tag, sizeof application_tag, "%s", tag.c_str());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // The watchdog must outlive the application, so the platform's spawner
  // (whose children die with it) is no use here. Signals stay blocked across
  // the fork so that no handler of the application runs in the copy.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Out of the application's group, so that signals to it miss the watchdog.
    ::setpgid(0, 0);
    int read_fd = fds[0];
    if (read_fd != 3) {
      ::dup2(read_fd, 3);
      read_fd = 3;
    }
    // Holding no other descriptor of the application keeps its pipes, sockets
    // and terminals from staying open here (a pty's hang-up included).
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    // Nor its standard streams: a reader of its output must see their end
    // when the application ends.
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (null_fd > 3) ::close(null_fd);
    watchdog_main(read_fd);
  }
  const int fork_error = errno;
  // Out of the group here too, before anything is watched: until the copy
  // runs its own setpgid (on a busy machine, a while after the fork), a
  // signal to the application's group, a SIGKILL of it included, would end
  // the watchdog with the application, and what it watches would run on.
  if (pid > 0) ::setpgid(pid, pid);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    errno = fork_error;
    return;
  }
  pid_ = pid;
  write_fd_ = fds[1];
  started_watchdog.store(pid, std::memory_order_release);
}

void ExitWatchdog::finish_started(std::chrono::milliseconds limit) {
  if (started_pid() <= 0) return;
  ExitWatchdog& watchdog = instance();
  {
    std::lock_guard lock(write_mutex);
    if (watchdog.write_fd_ < 0) return;
    ::close(watchdog.write_fd_);
    watchdog.write_fd_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(watchdog.pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<void> ExitWatchdog::watch(WatchTarget target, pid_t id) {
  if (pid_ < 0) return fail(AppError::environmental("The process watchdog could not be started"));
  if (!send_message(write_fd_, {static_cast<std::int32_t>(target), static_cast<std::int32_t>(id)})) {
    return fail(AppError::io(fmt::format("The process watchdog is gone: {}", std::strerror(errno))));
  }
  return {};
}

void ExitWatchdog::forget(WatchTarget target, pid_t id) {
  send_message(write_fd_, {static_cast<std::int32_t>(target), -static_cast<std::int32_t>(id)});
}

}  // namespace quaverlin::platform
