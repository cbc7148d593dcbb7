#include "platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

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

}  // namespace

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
      if (read_proc_stat(dir.get(), stat) && stat.state != 'Z' && stat.state != 'X') {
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
      if (!dir || !read_proc_stat(dir.get(), stat) || stat.parent != parent || stat.state == 'Z') continue;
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
    if (::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0) != 0) continue;
    ++signalled;
    // Its parent may end with it, and this process adopt it: it is then
    // this process's to reap.
    if (known) claimed.push_back({stat.pid, stat.start_time});
  }
  claim_orphans(claimed);
  return signalled;
}

}  // namespace quaverlin::platform
