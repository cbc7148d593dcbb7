#include "platform/process_tag.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "platform/directory_entries.hpp"
#include "platform/exit_watchdog.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process_children.hpp"
#include "platform/process_group.hpp"
#include "platform/process_tree.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::platform {
namespace {

constexpr char kEntry[] = "QUAVERLIN_PROCESS_TAG=";

// Reads an environment block ("NAME=value\0...") and tells whether one entry
// sets the tag variable to `tag`, exactly or followed by ':'; `empty` tells
// whether the block had nothing to read.
bool environment_has_tag(int fd, const char* tag, std::size_t tag_length, bool& empty) {
  constexpr std::size_t entry_length = sizeof(kEntry) - 1;
  const std::size_t needed = entry_length + tag_length;
  char buffer[4096];
  std::size_t at = 0;      // bytes of the current entry seen
  bool candidate = true;   // the current entry matches so far
  empty = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    empty = false;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (candidate) {
        if (at < entry_length) {
          candidate = c == kEntry[at];
        } else if (at < needed) {
          candidate = c == tag[at - entry_length];
        } else {
          if (c == '\0' || c == ':') return true;
          candidate = false;
        }
      }
      if (c == '\0') {
        at = 0;
        candidate = true;
      } else {
        ++at;
      }
    }
  }
}

// The same for the file `name` of the open folder `directory`; `empty` also
// when it cannot be opened.
bool file_has_tag(int directory, const char* name, const char* tag, std::size_t tag_length, bool& empty) {
  empty = true;
  const int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool found = environment_has_tag(fd, tag, tag_length, empty);
  ::close(fd);
  return found;
}

// Whether `name` is all digits (a pid or thread id), as `value`.
bool parse_id(const char* name, pid_t& value) {
  long number = 0;
  std::size_t digits = 0;
  for (; name[digits] != '\0'; ++digits) {
    if (name[digits] < '0' || name[digits] > '9' || digits > 9) return false;
    number = number * 10 + (name[digits] - '0');
  }
  if (digits == 0) return false;
  value = static_cast<pid_t>(number);
  return true;
}

// "<first><second>" into `out`, cut to fit.
void join(char (&out)[64], const char* first, const char* second) {
  std::size_t length = 0;
  for (const char* part : {first, second}) {
    for (; *part != '\0' && length + 1 < sizeof out; ++part) out[length++] = *part;
  }
  out[length] = '\0';
}

// A process whose main thread called pthread_exit while its other threads
// run on shows a zombie main thread, whose environment reads empty; the
// threads left share the process's memory, and so its environment. Whether
// one of them, in the open "task" folder `tasks` of process `main`, carries
// the tag (the first whose environment reads tells for all).
bool a_thread_has_tag(int tasks, pid_t main, const char* tag, std::size_t tag_length) {
  bool found = false;
  bool answered = false;
  each_entry(tasks, [&](const char* name) {
    pid_t thread = 0;
    if (answered || !parse_id(name, thread) || thread == main) return;
    char file[64];
    join(file, name, "/environ");
    bool empty = true;
    found = file_has_tag(tasks, file, tag, tag_length, empty);
    answered = !empty;
  });
  return found;
}

// Whether a process whose own environment read empty, as `stat` tells of it,
// is one whose main thread ended while other threads are left.
bool main_thread_ended_early(const ProcStat& stat) { return stat.ended() && !stat.process_ended(); }

// Whether the process whose /proc folder `process_dir` is, its stat file
// read as `stat`, has a main thread that ended early and a thread left that
// carries the tag.
bool a_live_thread_has_tag(int process_dir, const ProcStat& stat, const char* tag, std::size_t tag_length) {
  if (!main_thread_ended_early(stat)) return false;
  const int tasks = ::openat(process_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return false;
  const bool found = a_thread_has_tag(tasks, stat.pid, tag, tag_length);
  ::close(tasks);
  return found;
}

// Whether the process whose /proc folder `process_dir` is carries the tag;
// `stat` is what its stat file said, or nullptr when it could not be read.
bool tagged(int process_dir, const ProcStat* stat, const char* tag, std::size_t tag_length) {
  bool empty = true;
  if (file_has_tag(process_dir, "environ", tag, tag_length, empty)) return true;
  return empty && stat != nullptr && a_live_thread_has_tag(process_dir, *stat, tag, tag_length);
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// `tagged` for the process `name` of the open /proc folder `directory`,
// read through paths: a descriptor fewer than through a handle on its
// folder, but a process that ends meanwhile may leave its id to another.
bool tagged_by_path(int directory, const char* name, pid_t pid, const char* tag, std::size_t tag_length) {
  char file[64];
  join(file, name, "/environ");
  bool empty = true;
  if (file_has_tag(directory, file, tag, tag_length, empty)) return true;
  ProcStat stat;
  if (!empty || !read_proc_stat_of(pid, stat) || !main_thread_ended_early(stat)) return false;
  join(file, name, "/task");
  const int tasks = ::openat(directory, file, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return false;
  const bool found = a_thread_has_tag(tasks, pid, tag, tag_length);
  ::close(tasks);
  return found;
}

// A handle on "/proc/<pid>"; -1 when the process is not there.
int open_process_dir(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Whether the running process whose /proc folder is `process_dir` cannot
// show its environment yet: one caught in the middle of an exec has none to
// read for a moment (the file cannot be opened or reads empty), and is not
// taken for untagged on that account.
bool environment_not_ready(int process_dir) {
  const int fd = ::openat(process_dir, "environ", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ESRCH;
  char byte = 0;
  ssize_t got = 0;
  do {
    got = ::read(fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got == 0 || (got < 0 && errno == ESRCH);
}

// How long a walk looks again at running processes whose environment is not
// ready yet, before it takes them for untagged.
constexpr std::chrono::milliseconds kEnvironmentWait{1000};

// Appends the children of every thread of the process whose /proc folder is
// `process_dir`; false when the lists could not be read (one that ended
// meanwhile has none left to give).
bool append_children(int process_dir, std::vector<pid_t>& out) {
  return append_thread_children(process_dir, out) != ChildrenListed::unreadable;
}


// Whether a deadly signal is on its way to the process: the kernel marks
// each thread of a process a deadly signal was sent to with a pending
// SIGKILL, before the process has had the time to run its exit.
bool kill_pending(int process_dir) {
  const UniqueFd status(::openat(process_dir, "status", O_RDONLY | O_CLOEXEC));
  if (!status) return false;
  char text[4096];
  const ssize_t length = ::pread(status.get(), text, sizeof text - 1, 0);
  if (length <= 0) return false;
  text[length] = '\0';
  const char* line = std::strstr(text, "\nSigPnd:");
  if (line == nullptr) return false;
  const unsigned long long pending = std::strtoull(line + std::strlen("\nSigPnd:"), nullptr, 16);
  return (pending & (1ULL << (SIGKILL - 1))) != 0;
}

// A look that asks processes to end (any signal but SIGKILL) leaves out
// those started after it began: what a signalled process starts in answer
// (its handler's clean-up) must get to run, and nothing started later was
// there to be asked. The kernel counts a start in clock ticks: one started
// in the tick the look began counts as later only when its parent is among
// those the look has signalled already. A look that kills leaves nothing out.
struct PoliteLook {
  explicit PoliteLook(int signal) noexcept : began(signal == SIGKILL ? 0 : start_time_clock_now()) {}
  // Whether the process `stat` tells of is left out.
  [[nodiscard]] bool leaves_out(const ProcStat& stat) const noexcept {
    if (began == 0 || stat.start_time < began) return false;
    if (stat.start_time > began) return true;
    for (std::size_t i = 0; i < asked_count; ++i) {
      if (asked[i] == stat.parent) return true;
    }
    return false;
  }
  void signalled(pid_t pid) noexcept {
    if (began != 0 && asked_count < std::size(asked)) asked[asked_count++] = pid;
  }
  std::uint64_t began;
  // Fixed room, no allocation: the scan of every process also runs in
  // forked children.
  pid_t asked[256] = {};
  std::size_t asked_count = 0;
};

// The work of signal_tagged_descendants, which see; each process signalled
// through the lists is added to `claimed`.
int signal_tagged_descendants_listed(const char* tag, std::size_t tag_length, pid_t leader, int signal,
                                     std::vector<ProcessIdentity>& claimed) {
  const pid_t self = ::getpid();
  PoliteLook look(signal);
  std::unordered_set<pid_t> seen{self};
  std::vector<pid_t> pending;
  // The group the caller has signalled, whose members are only looked
  // through: a second SIGTERM would reach a handler twice, and many programs
  // take a second one as the order to quit at once, skipping their clean-up.
  // Known signalled only while its leader is unreaped: the leader then was
  // when the caller signalled (a reap cannot be undone), and the kernel
  // gives no process a pid that still names a group, so the folder is the
  // leader's own.
  pid_t signalled_group = 0;
  // The leader's children first, whether it still lives or not (a leader
  // that is ending no longer shows its environment): a child that leaves it
  // meanwhile is then among this process's own children, read after.
  if (leader > 1) {
    const UniqueFd process(open_process_dir(leader));
    if (!process && !proc_stat_gone(errno)) return signal_tagged_processes_outside(tag, 0, signal);
    if (process) {
      signalled_group = leader;
      if (!append_children(process.get(), pending)) return signal_tagged_processes_outside(tag, leader, signal);
    }
  }
  int signalled = 0;
  int signalled_at_last_read = -1;  // none read yet
  // Running processes met with no environment to read yet, looked at again.
  std::vector<pid_t> not_ready;
  std::chrono::steady_clock::time_point not_ready_until{};
  for (;;) {
    // Whether a process met while its exit runs: it shows no environment, and
    // its children come to this process only once it is a zombie.
    bool met_exiting = false;
    while (!pending.empty()) {
      const pid_t pid = pending.back();
      pending.pop_back();
      if (pid <= 1 || !seen.insert(pid).second) continue;
      // Read and signalled through a handle on its /proc folder: once it
      // ends, that fails, whoever takes its id next.
      const UniqueFd process(open_process_dir(pid));
      if (!process) continue;
      ProcStat stat;
      const bool stat_read = read_proc_stat(process.get(), stat);
      if (!tagged(process.get(), stat_read ? &stat : nullptr, tag, tag_length)) {
        if (stat_read && !stat.exiting() && !stat.process_ended() && environment_not_ready(process.get())) {
          not_ready.push_back(pid);
          continue;
        }
        if (stat_read && stat.exiting() && !stat.process_ended()) {
          // Ending, it starts no more children: those it has are read from
          // it now, and those it handed on already are among this process's
          // own, read after this round. Nothing is waited for.
          met_exiting = true;
          if (!append_children(process.get(), pending)) {
            return signalled + signal_tagged_processes_outside(tag, signalled_group, signal);
          }
        }
        continue;
      }
      // Its children are taken before it is signalled, while they are still
      // listed under it.
      if (!append_children(process.get(), pending)) {
        return signalled + signal_tagged_processes_outside(tag, signalled_group, signal);
      }
      if (signalled_group != 0 && stat_read && stat.group == signalled_group) {
        // Ours all the same, to reap should it end as this process's child.
        claimed.push_back({pid, stat.start_time});
        continue;
      }
      if (stat_read && look.leaves_out(stat)) continue;
      if (signal_process_dir(process.get(), signal) == 0) {
        ++signalled;
        look.signalled(pid);
        // Ours to reap should it end as this process's child, whether it is
        // one already or comes to it once its parent ends.
        if (stat_read) claimed.push_back({pid, stat.start_time});
      }
    }
    // Orphans come to this process. Each process signalled, or ending, may
    // leave its children to it, so the list is read again after a round that
    // signalled or met one; a round that did neither made no orphan.
    if (met_exiting) signalled_at_last_read = -1;
    if (!not_ready.empty()) {
      const auto now = std::chrono::steady_clock::now();
      if (not_ready_until == std::chrono::steady_clock::time_point{}) not_ready_until = now + kEnvironmentWait;
      if (now < not_ready_until) {
        // Looked at again in a moment, once their exec is through.
        for (const pid_t pid : not_ready) seen.erase(pid);
        pending.swap(not_ready);
        not_ready.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      not_ready.clear();
    }
    if (signalled == signalled_at_last_read) return signalled;
    signalled_at_last_read = signalled;
    // The children this process started itself carry no command's tag but
    // their own (a leader is signalled through its group by its owner), and
    // the exit watchdog none, so only the adopted ones are read: most stops
    // read no environment at all.
    std::vector<pid_t> adopted;
    if (!append_own_children(adopted)) return signalled + signal_tagged_processes_outside(tag, signalled_group, signal);
    for (const pid_t pid : adopted) {
      if (seen.contains(pid)) continue;
      if (pid == ExitWatchdog::started_pid() || is_started_child(pid)) {
        seen.insert(pid);
      } else {
        pending.push_back(pid);
      }
    }
    if (pending.empty()) return signalled;
  }
}

}  // namespace

int signal_tagged_descendants(const char* tag, pid_t leader, int signal) {
  const std::size_t tag_length = std::strlen(tag);
  if (tag_length == 0) return 0;
  if (!adopts_orphans()) {
    // The leader's group is left out while the leader is unreaped, as in
    // the walk below it.
    const UniqueFd process(leader > 1 ? open_process_dir(leader) : -1);
    return signal_tagged_processes_outside(tag, process ? leader : 0, signal);
  }
  std::vector<ProcessIdentity> claimed;
  const int signalled = signal_tagged_descendants_listed(tag, tag_length, leader, signal, claimed);
  claim_orphans(claimed);
  note_signal_fallback();
  return signalled;
}

std::uint64_t start_time_clock_now() noexcept {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  // As the kernel turns a process's start into ticks: rounded down.
  const auto nanoseconds =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(now.tv_nsec);
  return nanoseconds / (1'000'000'000U / static_cast<std::uint64_t>(ticks_per_second));
}

void claim_children(pid_t leader, const std::vector<pid_t>& children, std::uint64_t listed_at) {
  if (children.empty() || !adopts_orphans()) return;
  const pid_t self = ::getpid();
  std::vector<ProcessIdentity> claimed;
  claimed.reserve(children.size());
  for (const pid_t pid : children) {
    // Still that child, under its parent or this process: a zombie keeps
    // its pid, and one started after the list was read is another process
    // that took the pid of a listed child reaped meanwhile.
    const UniqueFd child(open_process_dir(pid));
    ProcStat stat;
    if (!child || !read_proc_stat(child.get(), stat) || stat.start_time > listed_at) continue;
    if (stat.parent != leader && stat.parent != self) continue;
    // Ended or ending; a main thread that ended alone (pthread_exit) leaves
    // the process running.
    const bool ending = stat.process_ended() || (stat.exiting() && !main_thread_ended_early(stat));
    if (ending || kill_pending(child.get())) claimed.push_back({pid, stat.start_time});
  }
  claim_orphans(claimed);
}

const std::string& application_process_tag() {
  static const std::string tag = [] {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      random = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(::time(nullptr));
    }
    return fmt::format("{:016x}", random);
  }();
  return tag;
}

std::string next_process_tag() {
  static std::atomic<std::uint64_t> next{1};
  return fmt::format("{}:{}", application_process_tag(), next.fetch_add(1));
}

int signal_tagged_processes(const char* tag, int signal) noexcept { return signal_tagged_processes_outside(tag, 0, signal); }

int signal_tagged_processes_outside(const char* tag, pid_t group, int signal) noexcept {
  const std::size_t tag_length = std::strlen(tag);
  if (tag_length == 0) return 0;
  const int directory = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return 0;
  const pid_t self = ::getpid();
  int signalled = 0;
  PoliteLook look(signal);
  each_entry(directory, [&](const char* name) {
    pid_t pid = 0;
    if (!parse_id(name, pid) || pid == self || pid <= 1) return;
    // Read and signalled through one handle on its folder, so that what was
    // read and what is signalled are the same process, whoever takes its id
    // meanwhile.
    // This walk also runs when few descriptors are left, and the handle
    // takes one more: when it cannot be had, or leaves none for the files,
    // the process is read and signalled through its paths and id instead.
    const int process = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A member of `group` was signalled with it: left alone. One whose stat
    // cannot be read is signalled, as a process that may have left it.
    auto in_group = [&](const ProcStat* stat) {
      if (group <= 1) return false;
      ProcStat read;
      if (stat == nullptr) {
        if (!read_proc_stat_of(pid, read)) return false;
        stat = &read;
      }
      return stat->group == group;
    };
    if (process < 0) {
      if (out_of_descriptors(errno) && tagged_by_path(directory, name, pid, tag, tag_length) && !in_group(nullptr) &&
          ::kill(pid, signal) == 0) {
        ++signalled;
      }
      return;
    }
    bool empty = true;
    errno = 0;
    bool found = file_has_tag(process, "environ", tag, tag_length, empty);
    ProcStat stat;
    bool stat_read = false;
    if (!found && empty) {
      stat_read = read_proc_stat(process, stat);
      found = stat_read && a_live_thread_has_tag(process, stat, tag, tag_length);
    }
    // A file not opened for want of a descriptor: read again by path.
    if (!found && out_of_descriptors(errno)) {
      ::close(process);
      if (tagged_by_path(directory, name, pid, tag, tag_length) && !in_group(nullptr) && ::kill(pid, signal) == 0) {
        ++signalled;
      }
      return;
    }
    if (found && (group > 1 || look.began != 0) && !stat_read) stat_read = read_proc_stat(process, stat);
    if (found && !(stat_read && (in_group(&stat) || look.leaves_out(stat))) && signal_process_dir(process, signal) == 0) {
      ++signalled;
      look.signalled(pid);
    }
    ::close(process);
  });
  ::close(directory);
  return signalled;
}

}  // namespace quaverlin::platform
