/*
 * Gives a session one writer at a time through flock on a file named after it, and clears git lock
 * files that dead writers left. The sweep runs in acquire once the lock is held, so no other
 * holder can be using those files; the age limit covers git processes that never take this lock.
 */
#include "substrate/session_lock.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quaverlin::substrate {

SessionWriteLock::~SessionWriteLock() {
  // Closing drops the flock; a moved-from lock holds -1. The file stays, since unlinking it would
  // let a waiter on the old file and a newcomer on a fresh one both hold the lock.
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
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(AppError::io(fmt::format("session lock {}: {}", file.string(), std::strerror(err))));
  }
  // Owns the descriptor before the sweep, so an exception there still releases the lock.
  SessionWriteLock lock(fd);
  clear_stale_git_locks(common_dir, sid);
  return lock;
}

std::size_t clear_stale_git_locks(const std::filesystem::path& common_dir, std::string_view sid,
                                  std::chrono::seconds age) {
  namespace fs = std::filesystem;
  const std::string id(sid);
  const fs::path places[] = {
      common_dir / "refs/quaverlin/sessions" / id, common_dir / "refs/quaverlin/wip" / id,
      common_dir / "logs/refs/quaverlin/sessions" / id, common_dir / "logs/refs/quaverlin/wip" / id,
      common_dir / "worktrees" / id,
  };
  const auto now = fs::file_time_type::clock::now();
  std::size_t removed = 0;
  auto consider = [&](const fs::directory_entry& entry) {
    std::error_code ec;
    if (entry.path().extension() != ".lock" || !entry.is_regular_file(ec)) return;
    const auto written = entry.last_write_time(ec);
    // A file time in the future gives a negative age and is kept.
    if (ec || now - written < age) return;
    if (fs::remove(entry.path(), ec)) ++removed;
  };
  for (const auto& place : places) {
    std::error_code ec;
    // Only the folder's own level is searched here, where git puts index.lock.
    if (place.filename() == id && place.parent_path().filename() == "worktrees") {
      for (fs::directory_iterator it(place, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) consider(*it);
      continue;
    }
    for (fs::recursive_directory_iterator it(place, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      consider(*it);
    }
  }
  return removed;
}

}  // namespace quaverlin::substrate
