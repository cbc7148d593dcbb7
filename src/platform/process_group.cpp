#include "platform/process_group.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace quaverlin::platform {
namespace {

// Group and session ids of children that led their own, kept after they are
// reaped so that orphans they left behind are still known as ours. Bounded:
// the oldest are forgotten first.
constexpr std::size_t kStartedGroupsKept = 4096;

struct ChildRegistry {
  std::mutex mutex;
  std::map<pid_t, bool> children;  // pid → leads its own group
  std::set<pid_t> started_groups;
  std::deque<pid_t> started_order;

  void remember_group(pid_t leader) {
    if (!started_groups.insert(leader).second) return;
    started_order.push_back(leader);
    if (started_order.size() > kStartedGroupsKept) {
      started_groups.erase(started_order.front());
      started_order.pop_front();
    }
  }
};

// Never destroyed: children may still be reaped while static objects go away.
ChildRegistry& registry() {
  static auto* instance = new ChildRegistry;
  return *instance;
}

// Current children of this process, from every thread's children list (the
// kernel lists a child under the thread that created it).
std::vector<pid_t> list_own_children() {
  std::vector<pid_t> pids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return pids;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream list(fmt::format("/proc/self/task/{}/children", entry->d_name));
    pid_t pid = 0;
    while (list >> pid) pids.push_back(pid);
  }
  ::closedir(tasks);
  return pids;
}

struct ProcessStat {
  char state = 0;
  pid_t group = 0;
  pid_t session = 0;
};

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat_file, line)) return std::nullopt;
  // The fields follow the command name, which is in parentheses and may itself
  // contain ") ": state, parent, group, session.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  ProcessStat stat;
  pid_t parent = 0;
  if (!(fields >> stat.state >> parent >> stat.group >> stat.session)) return std::nullopt;
  return stat;
}

// A process that has ended (a zombie) or is no longer there.
bool process_gone(pid_t pid) {
  const auto stat = read_process_stat(pid);
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

// Children of this process that the platform layer didn't start: descendants
// adopted as subreaper, or children of other code.
std::vector<pid_t> adopted_orphans_locked(const ChildRegistry& reg) {
  std::vector<pid_t> orphans;
  for (pid_t pid : list_own_children()) {
    if (!reg.children.contains(pid)) orphans.push_back(pid);
  }
  return orphans;
}

// An orphan still in a group or session that one of our children started
// descends from it. Anything else (a browser the desktop toolkit opened, a
// program that deliberately left for a session of its own) is left alone.
bool descends_from_our_children(const ChildRegistry& reg, pid_t orphan) {
  const auto stat = read_process_stat(orphan);
  return stat && (reg.started_groups.contains(stat->group) || reg.started_groups.contains(stat->session));
}

// Reaps ended orphans. A zombie is only taken when it was already a zombie at
// the previous pass: a child started by other code (a toolkit launching a
// browser) is reaped by that code within moments, and this pass must not steal
// its exit status.
void reap_orphans_forever() {
  std::set<pid_t> zombies_seen;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ChildRegistry& reg = registry();
    std::lock_guard lock(reg.mutex);
    std::set<pid_t> zombies_now;
    for (pid_t pid : adopted_orphans_locked(reg)) {
      if (!process_gone(pid)) continue;
      if (zombies_seen.contains(pid)) {
        ::waitpid(pid, nullptr, WNOHANG);
      } else {
        zombies_now.insert(pid);
      }
    }
    zombies_seen = std::move(zombies_now);
  }
}

}  // namespace

Result<void> make_child_subreaper() {
  static std::once_flag once;
  static int failure = 0;
  std::call_once(once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      failure = errno;
      return;
    }
    std::thread(reap_orphans_forever).detach();
  });
  if (failure != 0) {
    return fail(AppError::io(fmt::format("Failed to make the application a child subreaper: {}",
                                         std::strerror(failure))));
  }
  return {};
}

pid_t start_registered_child(const std::function<pid_t()>& start, bool leads_group) {
  ChildRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const pid_t pid = start();
  if (pid > 0) {
    reg.children[pid] = leads_group;
    if (leads_group) reg.remember_group(pid);
  }
  return pid;
}

void forget_child(pid_t pid) {
  ChildRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.children.erase(pid);
}

void signal_child(pid_t pid, bool leads_group, int signal) {
  if (pid <= 0) return;
  if (leads_group) {
    // The leader may have set up a group of its own already or not yet;
    // signal the group and the leader both.
    ::kill(-pid, signal);
  }
  ::kill(pid, signal);
}

std::size_t live_child_count() {
  ChildRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.children.size();
}

TerminateReport terminate_all_children(std::chrono::milliseconds grace) {
  std::map<pid_t, bool> targets;
  {
    ChildRegistry& reg = registry();
    std::lock_guard lock(reg.mutex);
    targets = reg.children;
    for (pid_t orphan : adopted_orphans_locked(reg)) {
      if (descends_from_our_children(reg, orphan)) targets.emplace(orphan, false);
    }
  }
  TerminateReport report;
  for (const auto& [pid, leads_group] : targets) {
    signal_child(pid, leads_group, SIGTERM);
    ++report.signalled;
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto all_gone = [&] {
    for (const auto& [pid, leads_group] : targets) {
      if (!process_gone(pid)) return false;
    }
    return true;
  };
  while (!all_gone() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (const auto& [pid, leads_group] : targets) {
    if (!process_gone(pid)) ++report.killed;
    // Members of a group can outlive its leader, so every group gets SIGKILL.
    signal_child(pid, leads_group, SIGKILL);
  }
  return report;
}

}  // namespace quaverlin::platform
