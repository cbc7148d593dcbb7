#pragma once
// Ending what the application started, however the application ends.
//
// The kernel's parent-death signal reaches only a direct child: after a
// SIGKILL of the application, a group leader's own children, or the
// background jobs a terminal's shell put into groups of their own, would run
// on, adopted by init. So a small watchdog process, forked once, is told every
// process group and session the application starts, and kills those still
// registered once the application's end of its pipe closes (at any exit, a
// SIGKILL included), and then every process that carries the application's
// process tag (platform/process_tag.hpp), wherever it moved.

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "error/app_error.hpp"

namespace quaverlin::platform {

// What a registered id names.
enum class WatchTarget : std::int32_t {
  process_group = 1,  // killed with kill(-id)
  session = 2,        // every member killed, whatever its group
};

class ExitWatchdog {
 public:
  // The application's one watchdog, forked on first use.
  static ExitWatchdog& instance();

  // From now on the group or session is killed when the application dies.
  Result<void> watch(WatchTarget target, pid_t id);
  // The group or session ended or was killed (its id may be reused by an
  // unrelated process): it is no longer killed at exit.
  void forget(WatchTarget target, pid_t id);
  // The watchdog's pid (for tests), or -1 when it could not be started.
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The same without starting it: -1 while it has not been started.
  [[nodiscard]] static pid_t started_pid();
  // For an exit that replaces the program's image (a restart), when the
  // watchdog was started: ends the watch now, so that the watchdog makes its
  // last pass at once, and reaps it once it has ended (waiting up to
  // `limit`). Left to the new image, it would end there as a child that
  // nothing knows, and stay unreaped.
  static void finish_started(std::chrono::milliseconds limit);

 private:
  ExitWatchdog();
  pid_t pid_ = -1;
  int write_fd_ = -1;
};

}  // namespace quaverlin::platform
