#pragma once
// One writer at a time per session: every operation that reads a session's
// refs and then moves them holds this lock, across threads and processes.
// It is an advisory lock file in the project's bare repository, released
// when the holder ends, however it ends.
#include <chrono>
#include <filesystem>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::substrate {

// Git's own lock files live for milliseconds while a ref or an index is
// written; one this old belongs to a writer that died.
inline constexpr std::chrono::seconds kStaleGitLockAge{30};

class SessionWriteLock {
 public:
  SessionWriteLock(SessionWriteLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SessionWriteLock& operator=(SessionWriteLock&&) = delete;
  SessionWriteLock(const SessionWriteLock&) = delete;
  ~SessionWriteLock();

  // Waits for the lock of `sid` in the repository whose common folder (the
  // bare repository) is `common_dir`. Holding it, clears the git lock files
  // of the session's refs and worktree that a writer left when it was
  // killed: any older than `kStaleGitLockAge`.
  static Result<SessionWriteLock> acquire(const std::filesystem::path& common_dir, std::string_view sid);

 private:
  explicit SessionWriteLock(int fd) : fd_(fd) {}
  int fd_;
};

// Removes git lock files ("*.lock") older than `age` under the session's ref
// folders, reflogs and worktree administration folder; returns how many.
std::size_t clear_stale_git_locks(const std::filesystem::path& common_dir, std::string_view sid,
                                  std::chrono::seconds age = kStaleGitLockAge);

}  // namespace quaverlin::substrate
