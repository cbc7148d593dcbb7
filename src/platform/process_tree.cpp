#include "platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "logging/logger.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process_group.hpp"

namespace quaverlin::platform {
namespace {

bool is_pid(const char* name) {
  if (name[0] < '1' || name[0] > '9') return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// Set once signal_process_dir has fallen back to kill; said once in the log.
std::atomic<bool> signal_fell_back{false};
std::atomic<bool> signal_fallback_noted{false};

}  // namespace

int signal_process_dir(int process_dir, int signal) noexcept {
  if (::syscall(SYS_pidfd_send_signal, process_dir, signal, nullptr, 0) == 0) return 0;
  const int refused = errno;
  // Permission is checked alike for both calls, so a real refusal comes back
  // from kill too; a filter's EPERM does not.
  if (refused != ENOSYS && refused != EPERM) return refused;
  ProcStat stat;
  if (!read_proc_stat(process_dir, stat)) return errno;
  if (stat.process_ended()) return ESRCH;
  const bool sent = ::kill(stat.pid, signal) == 0;
  const int failed = errno;
  // A refusal kill repeats is a real one (a process of another user), not
  // the handle call being unavailable here.
  if (refused == ENOSYS || sent) signal_fell_back.store(true, std::memory_order_relaxed);
  return sent ? 0 : failed;
}

void note_signal_fallback() {
  if (!signal_fell_back.load(std::memory_order_relaxed) || signal_fallback_noted.exchange(true)) return;
  logging::logger("quaverlin_lib::platform")
      ->warn("Signalling a process through its /proc handle is refused here (an old kernel or a system call "
             "filter): processes are signalled by their pid once the handle shows they are still there");
}

std::vector<UniqueFd> take_descendants(pid_t root) {
  std::vector<UniqueFd> taken;
  if (root <= 1) return taken;
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return taken;
  // Every live process by its parent; only the descendants are held open
  // afterwards (a busy machine has more processes than a program may hold
  // descriptors).
  std::multimap<pid_t, pid_t> children;
  if (DIR* listing = ::fdopendir(::dup(proc)); listing != nullptr) {
    while (const dirent* entry = ::readdir(listing)) {
      if (!is_pid(entry->d_name)) continue;
      UniqueFd dir(::openat(proc, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir) continue;
      ProcStat stat;
      if (read_proc_stat(dir.get(), stat) && !stat.process_ended()) {
        children.emplace(stat.parent, static_cast<pid_t>(std::atol(entry->d_name)));
      }
    }
    ::closedir(listing);
  }
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      // Held only while its parent is still the one that led to it: the id
      // has not gone to another process meanwhile.
      const std::string name = std::to_string(it->second);
      UniqueFd dir(::openat(proc, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ProcStat stat;
      if (!dir || !read_proc_stat(dir.get(), stat) || stat.parent != parent || stat.process_ended()) continue;
      parents.push_back(it->second);
      taken.push_back(std::move(dir));
    }
  }
  ::close(proc);
  return taken;
}

std::size_t signal_taken(const std::vector<UniqueFd>& processes, int signal) {
  std::size_t signalled = 0;
  std::vector<ProcessIdentity> claimed;
  for (const auto& process : processes) {
    if (!process) continue;
    ProcStat stat;
    const bool known = read_proc_stat(process.get(), stat);
    if (signal_process_dir(process.get(), signal) != 0) continue;
    ++signalled;
    // Its parent may end with it, and this process adopt it: it is then
    // this process's to reap.
    if (known) claimed.push_back({stat.pid, stat.start_time});
  }
  claim_orphans(claimed);
  note_signal_fallback();
  return signalled;
}

}  // namespace quaverlin::platform
