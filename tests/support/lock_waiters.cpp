#include "support/lock_waiters.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace quaverlin::testing {

namespace {

// A line of /proc/locks for a waiter reads "N: -> FLOCK ADVISORY WRITE pid
// maj:min:inode start end", the device numbers in hexadecimal.
bool listed_as_waiting(const std::string& device_and_inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find(" -> ") == std::string::npos) continue;
    if (line.find(" " + device_and_inode + " ") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool wait_for_lock_waiter(const std::filesystem::path& file, const std::function<bool()>& finished) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string key = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  while (true) {
    if (listed_as_waiting(key)) return true;
    if (finished()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace quaverlin::testing
