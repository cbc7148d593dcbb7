#include "git_shim_mark/git_shim_mark.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace quaverlin::git_shim {
namespace {

// Put together at run time, so that only the shim carries the words whole and
// a program that looks for them is not taken for a shim.
std::string shim_mark() {
  std::string mark{"quaverlin-git-shim: could not locate"};
  mark += " the real `git` binary";
  return mark;
}

}  // namespace

bool is_git_shim(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat info {};
  bool found = false;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    // Read in pieces, each after the end of the last one that could start
    // the mark.
    const std::string mark = shim_mark();
    std::vector<char> buffer(std::size_t{1} << 16);
    std::size_t kept = 0;
    while (!found) {
      const ssize_t got = ::read(fd, buffer.data() + kept, buffer.size() - kept);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      const std::size_t filled = kept + static_cast<std::size_t>(got);
      found = ::memmem(buffer.data(), filled, mark.data(), mark.size()) != nullptr;
      kept = std::min(filled, mark.size() - 1);
      std::memmove(buffer.data(), buffer.data() + filled - kept, kept);
    }
  }
  ::close(fd);
  return found;
}

}  // namespace quaverlin::git_shim
