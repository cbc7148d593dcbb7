#include "process_test_support.hpp"

#include <fstream>
#include <thread>

#include "platform/proc_stat.hpp"

namespace quaverlin::platform::test {

bool process_running(pid_t pid) {
  ProcStat stat;
  return read_proc_stat_of(pid, stat) && !stat.ended();
}

bool wait_until_ended(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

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

}  // namespace quaverlin::platform::test
