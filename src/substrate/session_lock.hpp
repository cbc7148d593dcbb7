#pragma once
// One writer at a time per session: every operation that reads a session's
// refs and then moves them holds this lock, across threads and processes.
// It is an advisory lock file in the project's bare repository, released
// when the holder ends, however it ends.
#include <filesystem>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::substrate {

class SessionWriteLock {
 public:
  SessionWriteLock(SessionWriteLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SessionWriteLock& operator=(SessionWriteLock&&) = delete;
  SessionWriteLock(const SessionWriteLock&) = delete;
  ~SessionWriteLock();

  // Waits for the lock of `sid` in the repository whose common folder (the
  // bare repository) is `common_dir`.
  static Result<SessionWriteLock> acquire(const std::filesystem::path& common_dir, std::string_view sid);

 private:
  explicit SessionWriteLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quaverlin::substrate
