#include "platform/exit_sweep.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/child_owners.hpp"
#include "platform/exit_watchdog.hpp"
#include "platform/proc_stat.hpp"
#include "platform/process_children.hpp"
#include "platform/process_group.hpp"
#include "platform/process_tree.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::platform {
namespace {

// Whether the process behind the handle is still there, running.
bool still_running(int process_dir) {
  ProcStat stat;
  return read_proc_stat(process_dir, stat) && !stat.process_ended();
}

// The children to end, each as a handle on its /proc folder opened while it
// was our running child.
std::vector<UniqueFd> children_to_end() {
  std::vector<UniqueFd> ending;
  std::vector<pid_t> children;
  if (!append_own_children(children)) return ending;
  const pid_t self = ::getpid();
  for (pid_t pid : children) {
    // The platform's own children had their signals from terminate_all_children.
    if (pid == ExitWatchdog::started_pid() || is_started_child(pid)) continue;
    UniqueFd process_dir(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!process_dir) continue;
    ProcStat stat;
    if (!read_proc_stat(process_dir.get(), stat) || stat.parent != self || stat.process_ended()) continue;
    if (runs_toolkit_helper(process_dir.get()) || is_our_orphan(pid)) ending.push_back(std::move(process_dir));
  }
  return ending;
}

// Waits until every process of `running` has ended (dropping each that has)
// or `deadline` has passed.
void wait_until_ended(std::vector<UniqueFd>& running, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    std::erase_if(running, [](const UniqueFd& process_dir) { return !still_running(process_dir.get()); });
    if (running.empty() || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::size_t end_remaining_children(std::chrono::milliseconds grace) {
  auto running = children_to_end();
  const std::size_t signalled = running.size();
  for (const auto& process_dir : running) signal_process_dir(process_dir.get(), SIGTERM);
  wait_until_ended(running, std::chrono::steady_clock::now() + grace);
  for (const auto& process_dir : running) signal_process_dir(process_dir.get(), SIGKILL);
  note_signal_fallback();
  // A moment for the killed to end, so that they are reaped below too.
  wait_until_ended(running, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  // The program is about to end or replace its image: every ended child is
  // reaped here, whoever's it was.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return signalled;
}

}  // namespace quaverlin::platform
