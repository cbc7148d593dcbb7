#include "migration_state/state_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quaverlin::migration_state {

std::filesystem::path state_lock_path(const std::filesystem::path& state_file) {
  auto lock = state_file;
  lock += ".lock";
  return lock;
}

Result<StateFileLock> StateFileLock::acquire(const std::filesystem::path& state_file) {
  const auto path = state_lock_path(state_file);
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(AppError::io("lock " + path.string() + ": " + std::strerror(errno)));
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) break;
    if (errno == EINTR) continue;
    const int saved = errno;
    ::close(fd);
    return fail(AppError::io("lock " + path.string() + ": " + std::strerror(saved)));
  }
  return StateFileLock(fd);
}

StateFileLock::StateFileLock(StateFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

StateFileLock::~StateFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace quaverlin::migration_state

namespace quaverlin::migration_state {

Result<RunLock> RunLock::try_acquire(const std::filesystem::path& home) {
  const auto path = home / ".migration-run.lock";
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(AppError::io("lock " + path.string() + ": " + std::strerror(errno)));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    const int saved = errno;
    ::close(fd);
    if (saved == EWOULDBLOCK) {
      return fail(AppError::invalid_operation("another migration run is in progress (" + path.string() + ")"));
    }
    return fail(AppError::io("lock " + path.string() + ": " + std::strerror(saved)));
  }
  return RunLock(fd);
}

RunLock::RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quaverlin::migration_state
