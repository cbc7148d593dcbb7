#include "platform/session_signal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quaverlin::platform {
namespace {

constexpr int kMaxPasses = 64;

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

}  // namespace quaverlin::platform
