#pragma once
// The advisory lock that every writer of the migration state file holds
// while it replaces the file: "<state file>.lock" beside it, locked
// exclusively, so the application and the tool never interleave their
// temporary files and renames.

#include <filesystem>

#include "error/app_error.hpp"

namespace quaverlin::migration_state {

class StateFileLock {
 public:
  // Waits for the lock; creates the lock file (and its folder) when missing.
  static Result<StateFileLock> acquire(const std::filesystem::path& state_file);
  StateFileLock(StateFileLock&& other) noexcept;
  StateFileLock& operator=(StateFileLock&&) = delete;
  StateFileLock(const StateFileLock&) = delete;
  ~StateFileLock();

 private:
  explicit StateFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

std::filesystem::path state_lock_path(const std::filesystem::path& state_file);

}  // namespace quaverlin::migration_state

namespace quaverlin::migration_state {

// ".migration-run.lock" in `home`.
std::filesystem::path run_lock_path(const std::filesystem::path& home);

// The lock one migration run holds for its whole length: a second run
// (another tool process on the same home folder) is refused at once rather
// than let interleave its ref and row writes with the first. The lock file
// is removed when the run ends.
class RunLock {
 public:
  // Fails with "another migration run is in progress (<path>)" when held.
  static Result<RunLock> try_acquire(const std::filesystem::path& home);
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  ~RunLock();

 private:
  RunLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace quaverlin::migration_state
