#include "substrate/session_lock.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quaverlin::substrate {

SessionWriteLock::~SessionWriteLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SessionWriteLock> SessionWriteLock::acquire(const std::filesystem::path& common_dir, std::string_view sid) {
  const auto dir = common_dir / "quaverlin-locks";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(AppError::io(fmt::format("session lock folder {}: {}", dir.string(), ec.message())));
  const auto file = dir / (std::string(sid) + ".lock");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(AppError::io(fmt::format("session lock {}: {}", file.string(), std::strerror(errno))));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return fail(AppError::io(fmt::format("session lock {}: {}", file.string(), std::strerror(err))));
  }
  return SessionWriteLock(fd);
}

}  // namespace quaverlin::substrate
