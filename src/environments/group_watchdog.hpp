#pragma once
// Ending managed process groups when the application dies, however it dies.
// The kernel's parent-death signal reaches only a group's leader, and the
// leader's own children would be left running after a SIGKILL of the
// application. A small watchdog process, forked once, is told every group the
// application starts; when the application's end of the pipe closes (at any
// exit, a SIGKILL included), it sends SIGKILL to every group it was told of
// and exits.

#include <sys/types.h>

#include "error/app_error.hpp"

namespace quaverlin::environments {

class GroupWatchdog {
 public:
  // The application's one watchdog, started on first use.
  static GroupWatchdog& instance();

  // Records `pgid`; from now on the group dies with the application.
  Result<void> watch(pid_t pgid);
  // The group ended or was stopped: it is no longer killed at exit (its id
  // may be reused by an unrelated process).
  void forget(pid_t pgid);
  // The watchdog's pid (for tests), or -1 when it could not be started.
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  GroupWatchdog();
  pid_t pid_ = -1;
  int write_fd_ = -1;
};

}  // namespace quaverlin::environments
