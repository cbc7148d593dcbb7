#include "process_test_support.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace quaverlin::platform::test {
namespace {

// The fields of /proc/<pid>/stat after the command name: state, ppid, ...
bool read_stat(pid_t pid, char& state, pid_t& parent) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 2));
  return static_cast<bool>(rest >> state >> parent);
}

}  // namespace

bool process_running(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  if (!read_stat(pid, state, parent)) return false;
  return state != 'Z' && state != 'X';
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
  char state = 0;
  pid_t parent = -1;
  if (!read_stat(pid, state, parent)) return -1;
  return parent;
}

}  // namespace quaverlin::platform::test
