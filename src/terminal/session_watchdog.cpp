#include "terminal/session_watchdog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace quaverlin::terminal {
namespace {

constexpr int kMaxPasses = 64;
constexpr int kMaxSessions = 4096;

// The state and session id fields of /proc/<pid>/stat, read through the
// process's /proc folder; false when it cannot be read (the process ended).
bool read_stat(int process_dir, char& state, long& session) {
  const int fd = ::openat(process_dir, "stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t got;
  do {
    got = ::read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  // The command name in parentheses may hold anything, ')' included: the
  // fields start after the last one. They are: state ppid pgrp session.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr || p[1] != ' ' || p[2] == '\0') return false;
  state = p[2];
  p += 3;
  for (int field = 0; field < 3; ++field) {
    while (*p == ' ') ++p;
    long value = 0;
    bool negative = false;
    if (*p == '-') {
      negative = true;
      ++p;
    }
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
    if (field == 2) session = negative ? -value : value;
  }
  return true;
}

// One pass over /proc; the number of live members signalled.
int signal_session_once(pid_t session, int signal) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  int signalled = 0;
  alignas(dirent64) char buffer[8192];
  for (;;) {
    const ssize_t got = ::getdents64(proc, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      // The folder is a handle on this very process: once it ends, reading
      // and signalling through it fail, whoever takes the id next.
      const int dir = ::openat(proc, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) continue;
      char state = 0;
      long sid = 0;
      // Zombies have ended already; a leader stays one until its parent reaps it.
      if (read_stat(dir, state, sid) && sid == session && state != 'Z' &&
          ::syscall(SYS_pidfd_send_signal, dir, signal, nullptr, 0) == 0) {
        ++signalled;
      }
      ::close(dir);
    }
  }
  ::close(proc);
  return signalled;
}

// Runs in the forked watchdog: system calls only, no allocation.
[[noreturn]] void watchdog_main(int read_fd) {
  static pid_t sessions[kMaxSessions];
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
  std::int32_t message = 0;
  for (;;) {
    const ssize_t n = ::read(read_fd, &message, sizeof message);
    if (n == static_cast<ssize_t>(sizeof message)) {
      if (message > 0) {
        if (count < kMaxSessions) sessions[count++] = message;
      } else if (message < 0) {
        for (int i = 0; i < count; ++i) {
          if (sessions[i] == -message) {
            sessions[i] = sessions[--count];
            break;
          }
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // the application is gone
  }
  for (int i = 0; i < count; ++i) signal_session(sessions[i], SIGKILL);
  ::_exit(0);
}

std::mutex write_mutex;

}  // namespace

std::size_t signal_session(pid_t session, int signal) {
  if (session <= 1) return 0;
  std::size_t total = 0;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const int signalled = signal_session_once(session, signal);
    if (signalled == 0) break;
    total += static_cast<std::size_t>(signalled);
    // Only SIGKILL is sure to end a member; for any other signal one pass is
    // all that can be asked.
    if (signal != SIGKILL) break;
  }
  return total;
}

SessionWatchdog& SessionWatchdog::instance() {
  static auto* watchdog = new SessionWatchdog;  // never destroyed: its pipe must stay open until the process ends
  return *watchdog;
}

SessionWatchdog::SessionWatchdog() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  // Forked once and early in a terminal's life; the watchdog must outlive the
  // application, so the platform's spawner (whose children die with it) is no
  // use here.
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
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (null_fd > 3) ::close(null_fd);
    watchdog_main(read_fd);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    errno = fork_error;
    return;
  }
  pid_ = pid;
  write_fd_ = fds[1];
}

Result<void> SessionWatchdog::watch(pid_t session) {
  if (write_fd_ < 0) return fail(AppError::environmental("The terminal watchdog could not be started"));
  const auto message = static_cast<std::int32_t>(session);
  std::lock_guard lock(write_mutex);
  ssize_t n;
  do {
    n = ::write(write_fd_, &message, sizeof message);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof message)) {
    return fail(AppError::io(fmt::format("The terminal watchdog is gone: {}", std::strerror(errno))));
  }
  return {};
}

void SessionWatchdog::forget(pid_t session) {
  if (write_fd_ < 0) return;
  const auto message = -static_cast<std::int32_t>(session);
  std::lock_guard lock(write_mutex);
  ssize_t n;
  do {
    n = ::write(write_fd_, &message, sizeof message);
  } while (n < 0 && errno == EINTR);
}

}  // namespace quaverlin::terminal
