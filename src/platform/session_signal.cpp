#include "platform/session_signal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/proc_stat.hpp"
#include "platform/process_tree.hpp"

namespace quaverlin::platform {
namespace {

constexpr int kMaxPasses = 64;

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
      ProcStat stat;
      // Zombies have ended already; a leader stays one until its parent reaps
      // it. A zombie main thread whose other threads run on has not.
      if (read_proc_stat(dir, stat) && stat.session == session && !stat.process_ended() &&
          signal_process_dir(dir, signal) == 0) {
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
