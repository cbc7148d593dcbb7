#pragma once
// Counting this program's open descriptors that stand for given files or
// pipes: a way to see whether the code under test still holds them.

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace quaverlin::testing {

// The descriptors of this program that stand for `targets` (what links in
// /proc/self/fd name: a file's path or "pipe:[<inode>]").
inline std::size_t descriptors_naming(const std::set<std::string>& targets) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && targets.contains(target.string())) ++count;
  }
  return count;
}

}  // namespace quaverlin::testing
