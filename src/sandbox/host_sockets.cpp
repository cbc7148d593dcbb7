/*
 * Extracts socket paths from the kernel's text table of Unix sockets. host_bound_socket_paths
 * reads the table whole and passes it to bound_socket_paths, which works on any such text.
 */
#include "sandbox/host_sockets.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quaverlin::sandbox {

std::vector<std::filesystem::path> bound_socket_paths(std::string_view listing) {
  std::vector<std::filesystem::path> out;
  std::size_t start = listing.find('\n');  // the header line
  while (start != std::string_view::npos && start + 1 < listing.size()) {
    const std::size_t end = listing.find('\n', start + 1);
    std::string_view line = listing.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    // `start` stays on the newline before the next line; after a last line without one it becomes
    // npos and ends the loop.
    start = end;
    // Seven columns (Num RefCount Protocol Flags Type St Inode), then the path.
    for (int column = 0; column < 7 && !line.empty(); ++column) {
      // A failed find gives npos, which min turns into the rest of the line, so a short line ends
      // up empty and is skipped.
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      line.remove_prefix(std::min(line.find(' '), line.size()));
    }
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    if (line.empty() || line.front() != '/') continue;
    std::filesystem::path path(line);
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::filesystem::path> host_bound_socket_paths() {
  std::ifstream in("/proc/net/unix");
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return bound_socket_paths(text.str());
}

}  // namespace quaverlin::sandbox
