#pragma once
// Ending everything a terminal started, however the application ends.
//
// A terminal's child leads a session of its own. A job-control shell puts
// each background job into a process group of its own inside that session,
// so signalling the shell's group misses them, and the kernel's parent-death
// signal reaches only the shell: after a SIGKILL of the application a
// `sleep 1000 &` typed into a terminal would run on, adopted by init. Every
// process of a terminal keeps the session id, though (unless it leaves with
// setsid of its own), so the session is what gets killed:
//  - when a terminal is closed, while its leader is still unreaped (its id,
//    and so the session id, cannot be reused until then);
//  - when the application dies, by a small watchdog process forked once, which
//    is told every terminal session and kills those still open once the
//    application's end of its pipe closes (at any exit, a SIGKILL included).

#include <sys/types.h>

#include <cstddef>

#include "error/app_error.hpp"

namespace quaverlin::terminal {

// Sends `signal` to every live process whose session id is `session`, pass
// after pass until one finds none left (a member may fork while a pass runs),
// at most a bounded number of passes. Each process is signalled through a
// handle on its /proc entry, so one that ends in between is never confused
// with a process that reuses its id. Returns how many were signalled. Makes
// system calls only (no allocation, no lock), so a forked child may call it.
std::size_t signal_session(pid_t session, int signal);

class SessionWatchdog {
 public:
  // The application's one watchdog, forked on first use.
  static SessionWatchdog& instance();

  // From now on the session is killed when the application dies.
  Result<void> watch(pid_t session);
  // The session was killed and its leader reaped: its id may be reused.
  void forget(pid_t session);
  // The watchdog's pid (for tests), or -1 when it could not be started.
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  SessionWatchdog();
  pid_t pid_ = -1;
  int write_fd_ = -1;
};

}  // namespace quaverlin::terminal
