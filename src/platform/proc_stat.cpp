#include "platform/proc_stat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quaverlin::platform {

bool read_proc_stat(int process_dir, ProcStat& out) noexcept {
  const int fd = ::openat(process_dir, "stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t got;
  do {
    got = ::read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  // The command name in parentheses may hold anything, ')' included: the
  // fields start after the last one. They are: state ppid pgrp session.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr || p[1] != ' ' || p[2] == '\0') return false;
  out.state = p[2];
  p += 3;
  long fields[3] = {0, 0, 0};
  for (long& field : fields) {
    while (*p == ' ') ++p;
    bool negative = false;
    if (*p == '-') {
      negative = true;
      ++p;
    }
    if (*p < '0' || *p > '9') return false;
    long value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
    field = negative ? -value : value;
  }
  out.parent = static_cast<pid_t>(fields[0]);
  out.group = static_cast<pid_t>(fields[1]);
  out.session = static_cast<pid_t>(fields[2]);
  return true;
}

}  // namespace quaverlin::platform
