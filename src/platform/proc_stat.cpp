#include "platform/proc_stat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quaverlin::platform {
namespace {

// The next field of `text` from `at` as a number, skipping the spaces before
// it; false when there is none. Values past 64 bits are cut, not wrapped.
bool next_field(std::string_view text, std::size_t& at, std::int64_t& value) {
  while (at < text.size() && text[at] == ' ') ++at;
  bool negative = false;
  if (at < text.size() && text[at] == '-') {
    negative = true;
    ++at;
  }
  const std::size_t first = at;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kCap = static_cast<std::uint64_t>(INT64_MAX);
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    magnitude = magnitude > (kCap - digit) / 10 ? kCap : magnitude * 10 + digit;
  }
  if (at == first) return false;
  value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Reads the stat file open as `fd` (a result of open or openat) and closes
// it, keeping the reader's errno.
bool read_and_close(int fd, ProcStat& out) {
  if (fd < 0) return false;
  const bool read = read_proc_stat_file(fd, out);
  const int error = errno;
  ::close(fd);
  errno = error;
  return read;
}

}  // namespace

bool parse_proc_stat(std::string_view text, ProcStat& out) noexcept {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size() || text[close + 1] != ' ') return false;
  ProcStat stat;
  std::size_t at = 0;
  std::int64_t pid = 0;
  if (!next_field(text.substr(0, close), at, pid) || pid <= 0) return false;
  stat.pid = static_cast<pid_t>(pid);
  stat.state = text[close + 2];
  // After the state: parent, group, session, terminal, terminal group, flags,
  // four fault counts, four times, priority, nice, threads, the unused
  // interval timer, and the start time.
  at = close + 3;
  constexpr int kFields = 19;
  std::int64_t fields[kFields] = {};
  for (std::int64_t& field : fields) {
    if (at >= text.size() || text[at] != ' ' || !next_field(text, at, field)) return false;
  }
  stat.parent = static_cast<pid_t>(fields[0]);
  stat.group = static_cast<pid_t>(fields[1]);
  stat.session = static_cast<pid_t>(fields[2]);
  stat.flags = static_cast<std::uint64_t>(fields[5]);
  stat.threads = fields[16];
  stat.start_time = static_cast<std::uint64_t>(fields[18]);
  out = stat;
  return true;
}

bool read_proc_stat_file(int stat_fd, ProcStat& out) noexcept {
  char text[kProcStatReadLimit];
  ssize_t got;
  do {
    got = ::pread(stat_fd, text, sizeof text, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return false;
  if (got == 0) {
    errno = EIO;
    return false;
  }
  if (!parse_proc_stat(std::string_view(text, static_cast<std::size_t>(got)), out)) {
    errno = EINVAL;
    return false;
  }
  return true;
}

bool read_proc_stat(int process_dir, ProcStat& out) noexcept {
  return read_and_close(::openat(process_dir, "stat", O_RDONLY | O_CLOEXEC), out);
}

bool read_proc_stat_of(pid_t pid, ProcStat& out) noexcept {
  if (pid <= 0) {
    errno = ENOENT;
    return false;
  }
  // "/proc/" and the digits of the pid, without allocating.
  char path[32] = "/proc/";
  char digits[12];
  int count = 0;
  for (auto value = static_cast<unsigned long>(pid); value != 0; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  std::size_t length = 6;
  while (count > 0) path[length++] = digits[--count];
  for (const char c : {'/', 's', 't', 'a', 't', '\0'}) path[length++] = c;
  return read_and_close(::open(path, O_RDONLY | O_CLOEXEC), out);
}

}  // namespace quaverlin::platform
