#include "migration_state/state_file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

namespace {

// Whether `path` still names the file open on `fd`: a run that ended may have
// removed the lock file between our open and our lock.
bool names_open_file(const std::filesystem::path& path, int fd) {
  struct stat open_file {};
  struct stat named {};
  if (::fstat(fd, &open_file) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

std::filesystem::path run_lock_path(const std::filesystem::path& home) { return home / ".migration-run.lock"; }

Result<RunLock> RunLock::try_acquire(const std::filesystem::path& home) {
  auto path = run_lock_path(home);
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(AppError::io("lock " + path.string() + ": " + std::strerror(errno)));
    int rc = 0;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const int saved = errno;
      ::close(fd);
      if (saved == EWOULDBLOCK) {
        return fail(AppError::invalid_operation("another migration run is in progress (" + path.string() + ")"));
      }
      return fail(AppError::io("lock " + path.string() + ": " + std::strerror(saved)));
    }
    if (names_open_file(path, fd)) return RunLock(fd, std::move(path));
    ::close(fd);
  }
}

RunLock::RunLock(RunLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

// The lock file goes with the run, removed while still locked, so a run
// waiting on it sees it gone and opens a new one.
RunLock::~RunLock() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace quaverlin::migration_state
