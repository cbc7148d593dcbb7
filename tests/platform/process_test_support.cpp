/*
 * Helpers for process tests: they make a system call fail, read process states from /proc, wait
 * for processes to end, kill daemons, and change the subreaper role or the descriptor limit. The
 * state queries rest on read_proc_stat_of, and the waiting functions poll them until a deadline.
 * AdoptingOrphans and NoFreeDescriptors save a process-wide setting when made and put it back when
 * destroyed, so they should be nested, not overlapped. A filter set by refuse_system_call cannot
 * be removed, so it belongs in a process that is given up afterwards.
 */
#include "process_test_support.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <thread>

#include "platform/proc_stat.hpp"
#include "platform/process_group.hpp"
#include "platform/process_tree.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::platform::test {
namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
// Zero marks an architecture without a filter; refuse_system_call() then returns false and changes
// nothing.
constexpr unsigned kArch = 0;
#endif

}  // namespace

bool system_call_filters_written() { return kArch != 0; }

bool refuse_system_call(long number, int refusal) {
  if (kArch == 0) return false;
  // Call numbers differ between architectures, so a foreign one is allowed before the number is
  // looked at. Jumps count the instructions to skip: a matching architecture skips 1, the allow,
  // while a number that does not match skips the refusal. The refused call fails with the given
  // value as errno.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without this flag an unprivileged process may not install a filter, so it has to come first.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// A pid that cannot be read counts as not running, as does one that has ended but is not yet
// reaped.
bool process_running(pid_t pid) {
  ProcStat stat;
  return read_proc_stat_of(pid, stat) && !stat.process_ended();
}

bool wait_until_ended(pid_t pid, std::chrono::milliseconds limit) {
  // The state is checked before the deadline, so a process that has already ended gives true even
  // with a limit of zero.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The kernel cuts this name to 15 characters. It is empty when the process is gone.
std::string command_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

pid_t parent_of(pid_t pid) {
  ProcStat stat;
  return read_proc_stat_of(pid, stat) ? stat.parent : -1;
}

namespace {

// Ended, and waiting as a zombie for this program to reap it.
bool zombie_of_ours(pid_t pid) {
  ProcStat stat;
  return read_proc_stat_of(pid, stat) && stat.state == 'Z' && stat.parent == ::getpid();
}

}  // namespace

std::size_t zombies_left(const std::vector<pid_t>& pids) {
  // One still on its way out is no zombie yet: the count starts once none
  // runs (or the deadline has passed).
  auto running = [&] { return std::any_of(pids.begin(), pids.end(), process_running); };
  auto zombies = [&] { return static_cast<std::size_t>(std::count_if(pids.begin(), pids.end(), zombie_of_ours)); };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A pid that has been reaped is neither running nor a zombie, so the loop ends early once all
  // are. The count is taken afresh after it, so late reaping still counts.
  while ((running() || zombies() > 0) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return zombies();
}

// The old entries are forgotten, not killed.
DaemonList& DaemonList::operator=(std::initializer_list<pid_t> pids) {
  clear();
  for (const pid_t pid : pids) push_back(pid);
  return *this;
}

// The start time is read now, so the pid must still belong to the intended process. Both lists
// grow together and keep the same order.
void DaemonList::push_back(pid_t pid) {
  pids_.push_back(pid);
  ProcStat stat;
  // Never killed when it cannot be read: 0 is no process's start time here.
  identities_.push_back({pid, read_proc_stat_of(pid, stat) ? stat.start_time : 0});
}

void DaemonList::push_back(ProcessIdentity process) {
  pids_.push_back(process.pid);
  identities_.push_back(process);
}

void DaemonList::clear() {
  pids_.clear();
  identities_.clear();
}

void DaemonList::kill_running() const {
  for (const ProcessIdentity& daemon : identities_) {
    // To kill, 0 and negative pids mean whole groups, and 1 is init.
    if (daemon.pid <= 1 || daemon.start_time == 0) continue;
    // The open folder stays tied to this one process even if the pid is reused, so the check and
    // the signal reach the same one. A start time other than the saved one means the pid already
    // belongs to another process.
    const UniqueFd process(::open(("/proc/" + std::to_string(daemon.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ProcStat stat;
    if (!process || !read_proc_stat(process.get(), stat) || stat.start_time != daemon.start_time ||
        stat.process_ended()) {
      continue;
    }
    if (signal_process_dir(process.get(), SIGKILL) != 0) continue;
    // Only a child can be reaped, and after SIGKILL the wait is short.
    if (stat.parent == ::getpid()) ::waitpid(daemon.pid, nullptr, 0);
  }
}

AdoptingOrphans::AdoptingOrphans(bool adopt) {
  if (::prctl(PR_GET_CHILD_SUBREAPER, &saved_) != 0) return;
  // The platform's reaper runs once the program has asked for the role.
  if (adopt && !make_child_subreaper()) return;
  // With adopt false the role is given up, and orphans go to a subreaper further up or to init.
  ok_ = ::prctl(PR_SET_CHILD_SUBREAPER, adopt ? 1 : 0) == 0;
}

AdoptingOrphans::~AdoptingOrphans() {
  daemons.kill_running();
  ::prctl(PR_SET_CHILD_SUBREAPER, saved_ != 0 ? 1 : 0);
}

NoFreeDescriptors::NoFreeDescriptors(int spare) {
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  rlimit low = saved_;
  // Keeps the fill below short. Only the soft limit drops, so the destructor can raise it again
  // without privileges.
  if (low.rlim_cur > 512) low.rlim_cur = 512;
  ::setrlimit(RLIMIT_NOFILE, &low);
  // A descriptor of its own: the standard ones may be closed.
  const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (first < 0) return;
  held_.push_back(first);
  // Taken while the orphan reaper holds none of its own, which it would
  // close again once full.
  between_orphan_rounds([&] {
    int fd = -1;
    while ((fd = ::fcntl(first, F_DUPFD_CLOEXEC, 0)) >= 0) held_.push_back(fd);
    // EMFILE tells a full table from other errors. Holding more than spare leaves the first
    // descriptor after the release below: with spare 2, at least 3 are needed.
    full_ = errno == EMFILE && static_cast<int>(held_.size()) > spare;
  });
  for (; spare > 0 && held_.size() > 1; --spare) {
    ::close(held_.back());
    held_.pop_back();
  }
}

NoFreeDescriptors::~NoFreeDescriptors() {
  for (const int fd : held_) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved_);
}

}  // namespace quaverlin::platform::test
