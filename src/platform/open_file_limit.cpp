/*
 * Reads and raises the process's descriptor limits, reporting what the kernel holds after the
 * attempt rather than what was asked for.
 */
#include "platform/open_file_limit.hpp"

#include <sys/resource.h>

namespace quaverlin::platform {

namespace {

std::uint64_t as_count(rlim_t value) {
  return value == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

}  // namespace

OpenFileLimit open_file_limit() {
  rlimit limit{};
  // A failed query gives zero for both limits.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  return {as_count(limit.rlim_cur), as_count(limit.rlim_max)};
}

OpenFileLimit raise_open_file_limit() {
  rlimit limit{};
  // An unprivileged process may raise its soft limit this far.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  return open_file_limit();
}

}  // namespace quaverlin::platform
