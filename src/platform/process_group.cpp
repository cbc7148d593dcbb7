#include "platform/process_group.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "platform/child_owners.hpp"
#include "platform/child_status.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process_children.hpp"

namespace quaverlin::platform {
namespace {

// Group and session ids of children that led their own, kept after they are
// reaped so that orphans they left behind are still known as ours. Bounded:
// the oldest are forgotten first.
constexpr std::size_t kStartedGroupsKept = 4096;

// Processes claimed by stops and not yet reaped or forgotten, at most.
constexpr std::size_t kClaimedKept = 65536;

struct ChildRegistry {
  std::mutex mutex;
  std::map<pid_t, std::shared_ptr<ChildRecord>> children;
  std::set<pid_t> started_groups;
  std::deque<pid_t> started_order;
  // Adopted orphans seen in a group or session of ours: still ours to reap
  // once they have moved elsewhere.
  std::set<pid_t> known_orphans;
  // Processes a stop signalled through a command's tag (claim_orphans): pid
  // and start time.
  std::map<pid_t, std::uint64_t> claimed;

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

// Whether `pid`, a child of this process, has ended (or has been reaped),
// asked of the kernel's wait: that needs no descriptor, so a shut-down with
// none to spare still waits its grace rather than take every child for gone,
// and a child not yet reaped keeps its pid from any other process. A zombie
// main thread whose other threads run on is not an ended child either (the
// wait does not report it until they end).
bool child_ended(pid_t pid) {
  if (ended_child_status(pid)) return true;
  if (errno == 0) return false;      // still running
  if (errno == ECHILD) return true;  // reaped already: no child of ours by that pid
  ProcStat stat;
  return !read_proc_stat_of(pid, stat) ? proc_stat_gone(errno) : stat.process_ended();
}

// Children of this process that the platform layer didn't start: descendants
// adopted as subreaper, or children of other code. Nothing when the children
// could not be listed.
std::optional<std::vector<pid_t>> adopted_orphans_locked(const ChildRegistry& reg) {
  std::vector<pid_t> children;
  if (!append_own_children(children)) return std::nullopt;
  std::erase_if(children, [&](pid_t pid) { return reg.children.contains(pid); });
  return children;
}

// An orphan still in a group or session that one of our children started
// descends from it. Anything else (a browser the desktop toolkit opened, a
// program that deliberately left for a session of its own) is left alone.
bool descends_from_our_children(const ChildRegistry& reg, pid_t orphan) {
  ProcStat stat;
  return read_proc_stat_of(orphan, stat) &&
         (reg.started_groups.contains(stat.group) || reg.started_groups.contains(stat.session));
}

// Whether `pid`, a child of ours, has ended; leaves it a zombie (WNOWAIT), so
// the status stays for whoever owns it.
bool ended_unreaped(pid_t pid) { return ended_child_status(pid).has_value(); }

// Whether `pid` is a child of ours not yet reaped (running or ended), so that
// its id cannot have gone to another process. Needs no descriptor.
bool unreaped_child(pid_t pid) { return ended_child_status(pid) || errno == 0; }

// Whether `pid` is the very process a stop claimed, not one that took its
// id later.
bool claimed_locked(const ChildRegistry& reg, pid_t pid) {
  const auto it = reg.claimed.find(pid);
  if (it == reg.claimed.end()) return false;
  ProcStat stat;
  return read_proc_stat_of(pid, stat) && stat.start_time == it->second;
}

// What shut-down knows of an adopted child of this process.
enum class Kinship {
  ours,     // seen as ours before, or its stat file says so now
  other,    // not ours, or gone
  unknown,  // its stat file cannot be read for now (no descriptor or memory to spare)
  unreadable,  // its stat file cannot be read, and will not be (a /proc that hides it, EIO)
};

// Whether the adopted child `pid` is ours: known as ours already (it is
// still our child, so its pid has gone to no other process), claimed by a
// stop under the start time it has now, or in a group or session one of our
// children started. Without its stat file none of the last two can be told,
// and its pid may belong to a process that took it since the claim: that is
// no reason to signal it. Undecided only while the reader lacks room that a
// later look may have; any other failure (a /proc that hides the process,
// EIO) will not clear up during a shut-down, and waiting for it would hold
// the shut-down for its whole grace. `error` takes the reader's errno when
// the file cannot be read; a child that is gone is another's.
Kinship kinship_locked(const ChildRegistry& reg, pid_t pid, int& error) {
  if (reg.known_orphans.contains(pid)) return Kinship::ours;
  ProcStat stat;
  errno = 0;
  if (!read_proc_stat_of(pid, stat)) {
    if (proc_stat_gone(errno)) return Kinship::other;
    error = errno;
    return proc_stat_wants_room(error) ? Kinship::unknown : Kinship::unreadable;
  }
  const auto claim = reg.claimed.find(pid);
  if (claim != reg.claimed.end() && claim->second == stat.start_time) return Kinship::ours;
  const bool in_our_groups = reg.started_groups.contains(stat.group) || reg.started_groups.contains(stat.session);
  return in_our_groups ? Kinship::ours : Kinship::other;
}

// Whether the ended child `pid`, not ours, belongs to nobody (child_owners.hpp),
// read through a handle on its /proc folder: one that is gone was reaped
// by its owner meanwhile.
bool ended_child_of_nobody(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  const int process_dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (process_dir < 0) return false;
  const bool nobodys = ended_child_belongs_to_nobody(process_dir, pid);
  ::close(process_dir);
  return nobodys;
}

// Reaps ended orphans that are known to be ours: adopted descendants still in
// a group or session one of our children started, or seen there before, and
// those a stop claimed. A child of other code (the toolkit's web view
// helpers, a library running a program) is none of those, and its exit
// status is left to that code; one that belongs to nobody (a program handed
// to the desktop, which came back to us as its subreaper) is reaped too, or
// it would stay a zombie for as long as this program runs.
void reap_ended_orphans_locked(ChildRegistry& reg) {
  // Without the list, what is known stays known until a round that has it.
  const auto orphans = adopted_orphans_locked(reg);
  if (!orphans) return;
  std::set<pid_t> still_there;
  for (pid_t pid : *orphans) {
    const bool ours =
        reg.known_orphans.contains(pid) || claimed_locked(reg, pid) || descends_from_our_children(reg, pid);
    if (!ours) {
      // Still our child and ended: its pid has gone to no other process.
      if (ended_unreaped(pid) && ended_child_of_nobody(pid)) ::waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    if (ended_unreaped(pid)) {
      ::waitpid(pid, nullptr, WNOHANG);
      reg.claimed.erase(pid);
    } else {
      still_there.insert(pid);
    }
  }
  reg.known_orphans = std::move(still_there);
  // A claimed process that is no longer there under the same identity, and
  // was not reaped here, was reaped by its parent: forgotten. One whose stat
  // file could not be read for want of room (descriptors, memory) is kept:
  // forgotten, it would stay a zombie for as long as this program runs.
  for (auto it = reg.claimed.begin(); it != reg.claimed.end();) {
    const bool gone = !reg.known_orphans.contains(it->first) && claim_gone(it->first, it->second);
    it = gone ? reg.claimed.erase(it) : std::next(it);
  }
}

// What wakes the orphan reaper before its next round.
struct ReaperWake {
  std::mutex mutex;
  std::condition_variable wake;
  bool soon = false;  // under mutex
};

ReaperWake& reaper_wake() {
  static auto* instance = new ReaperWake;
  return *instance;
}

void reap_orphans_forever() {
  ReaperWake& wake = reaper_wake();
  while (true) {
    {
      std::unique_lock lock(wake.mutex);
      wake.wake.wait_for(lock, std::chrono::milliseconds(500), [&] { return wake.soon; });
      wake.soon = false;
    }
    reap_ended_orphans();
  }
}

}  // namespace

bool claim_gone(pid_t pid, std::uint64_t start_time) {
  ProcStat stat;
  if (read_proc_stat_of(pid, stat)) return stat.start_time != start_time;
  return proc_stat_gone(errno);
}

void reap_ended_orphans() {
  ChildRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reap_ended_orphans_locked(reg);
}

void between_orphan_rounds(const std::function<void()>& step) {
  ChildRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  step();
}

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

void ChildRecord::signal_locked(int signal) const {
  if (!reaped) signal_child(pid, leads_group, signal);
}

std::shared_ptr<ChildRecord> start_registered_child(const std::function<pid_t()>& start, bool leads_group) {
  auto record = std::make_shared<ChildRecord>();
  record->leads_group = leads_group;
  ChildRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const pid_t pid = start();
  if (pid <= 0) return nullptr;
  record->pid = pid;
  reg.children[pid] = record;
  if (leads_group) reg.remember_group(pid);
  return record;
}

void forget_child(const ChildRecord& record) {
  ChildRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const auto it = reg.children.find(record.pid);
  if (it != reg.children.end() && it->second.get() == &record) reg.children.erase(it);
}

void signal_child(pid_t pid, bool leads_group, int signal) {
  if (pid <= 0) return;
  // The leader may have set up a group of its own already or not yet. Once
  // the group has reached it, it is not signalled again: a second SIGTERM
  // would run its handler twice, and many programs take it as the order to
  // quit at once.
  if (leads_group && ::kill(-pid, signal) == 0 && ::getpgid(pid) == pid) return;
  ::kill(pid, signal);
}

bool adopts_orphans() {
  int adopts = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &adopts) == 0 && adopts != 0;
}

void claim_orphans(const std::vector<ProcessIdentity>& processes) {
  // Orphans go elsewhere, and no reaper forgets what is claimed.
  if (processes.empty() || !adopts_orphans()) return;
  ChildRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (const ProcessIdentity& process : processes) {
    if (reg.claimed.size() >= kClaimedKept && !reg.claimed.contains(process.pid)) break;
    reg.claimed[process.pid] = process.start_time;
    // One that is our child already, as claimed, stays that process until
    // this program reaps it: known as ours from now on, even at a shut-down
    // that has no descriptor to read it with.
    if (unreaped_child(process.pid) && !reg.children.contains(process.pid) && claimed_locked(reg, process.pid)) {
      reg.known_orphans.insert(process.pid);
    }
  }
}

void reap_orphans_soon() {
  ReaperWake& wake = reaper_wake();
  {
    std::lock_guard lock(wake.mutex);
    wake.soon = true;
  }
  wake.wake.notify_one();
}

std::size_t live_child_count() {
  ChildRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.children.size();
}

bool is_started_child(pid_t pid) {
  ChildRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.children.contains(pid);
}

bool is_our_orphan(pid_t pid) {
  ChildRegistry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.children.contains(pid)) return false;
  int error = 0;
  return kinship_locked(reg, pid, error) == Kinship::ours;
}

TerminateReport terminate_all_children(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<ChildRecord>> children;
  std::vector<pid_t> orphans;
  // Adopted children not known to be ours, their stat file unread: looked
  // at again at each step of the shut-down, and signalled only once known.
  std::vector<pid_t> undecided;
  // Adopted children whose state cannot be read at all: left alone, and told of.
  std::vector<pid_t> unreadable;
  int unread_error = 0;
  ChildRegistry& reg = registry();
  // Orphans are reaped only under the registry's lock, so they are signalled
  // under it; children under their own record's lock (taken without the
  // registry's, which reaping takes after the record's).
  auto signal_orphans = [&](int signal) {
    std::lock_guard lock(reg.mutex);
    // Still our child, so not reaped: its pid cannot have been reused.
    for (pid_t orphan : orphans) {
      if (unreaped_child(orphan)) ::kill(orphan, signal);
    }
  };
  auto signal_children = [&](int signal) {
    for (const auto& child : children) {
      std::lock_guard lock(child->mutex);
      child->signal_locked(signal);
    }
  };
  // Sorts one adopted child, under the registry's lock: true once decided.
  // One that is ours joins the orphans; an undecided one that has ended needs
  // no signal.
  auto decide_locked = [&](pid_t pid) {
    if (!unreaped_child(pid) || reg.children.contains(pid)) return true;
    const Kinship kinship = kinship_locked(reg, pid, unread_error);
    if (kinship == Kinship::unknown) return ended_unreaped(pid);
    if (kinship == Kinship::unreadable && !ended_unreaped(pid)) unreadable.push_back(pid);
    if (kinship == Kinship::ours) {
      reg.known_orphans.insert(pid);
      orphans.push_back(pid);
    }
    return true;
  };
  // Signals the undecided that can now be told for ours with `signal`: how
  // many of them were still running (looked at before the signal).
  auto decide_late = [&](int signal) -> std::size_t {
    if (undecided.empty()) return 0;
    std::lock_guard lock(reg.mutex);
    const std::size_t before = orphans.size();
    std::erase_if(undecided, decide_locked);
    std::size_t running = 0;
    for (std::size_t i = before; i < orphans.size(); ++i) {
      running += ended_unreaped(orphans[i]) ? 0 : 1;
      ::kill(orphans[i], signal);
    }
    return running;
  };
  {
    std::lock_guard lock(reg.mutex);
    for (const auto& [pid, record] : reg.children) children.push_back(record);
    const auto adopted = adopted_orphans_locked(reg);
    const int list_error = errno;
    std::vector<pid_t> candidates;
    if (adopted) {
      candidates = *adopted;
    } else {
      // Without the list (no descriptor or memory to spare), the orphans
      // known or claimed as ours that are still our children still end.
      std::set<pid_t> ours = reg.known_orphans;
      for (const auto& [pid, start_time] : reg.claimed) ours.insert(pid);
      candidates.assign(ours.begin(), ours.end());
    }
    for (pid_t pid : candidates) {
      if (!decide_locked(pid)) undecided.push_back(pid);
    }
    if (!adopted) {
      logging::logger("quaverlin_lib::platform")
          ->warn("Could not list this program's children at shutdown ({}): ending the {} orphans known as ours",
                 std::strerror(list_error), orphans.size());
    }
  }
  TerminateReport report;
  report.signalled = children.size() + orphans.size();
  signal_children(SIGTERM);
  signal_orphans(SIGTERM);

  auto child_gone = [](ChildRecord& child) {
    std::lock_guard lock(child.mutex);
    return child.reaped || child_ended(child.pid);
  };
  auto count_running = [&] {
    std::size_t running = 0;
    for (const auto& child : children) running += child_gone(*child) ? 0 : 1;
    std::lock_guard lock(reg.mutex);
    for (pid_t orphan : orphans) running += child_ended(orphan) ? 0 : 1;
    return running;
  };
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    const std::size_t known = orphans.size();
    decide_late(SIGTERM);
    report.signalled += orphans.size() - known;
    if ((count_running() == 0 && undecided.empty()) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  report.killed = count_running();
  // Members of a group can outlive its leader, so every group gets SIGKILL.
  signal_children(SIGKILL);
  signal_orphans(SIGKILL);
  // Told for ours only now: no grace is left.
  // Counted as killed only if still running: none of them had a SIGTERM.
  report.killed += decide_late(SIGKILL);
  report.left_alone = undecided.size() + unreadable.size();
  if (report.left_alone > 0) {
    logging::logger("quaverlin_lib::platform")
        ->warn("Left {} of this program's children running at shutdown: their state could not be read ({}), so "
               "they are not known to be its own",
               report.left_alone, std::strerror(unread_error));
  }
  return report;
}

}  // namespace quaverlin::platform
