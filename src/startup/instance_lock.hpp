#pragma once
// One running program per data folder: two instances writing one database
// and one set of worktrees would undo each other's work. The lock is an
// advisory lock on "quaverlin.lock" in the data folder, released by the
// kernel when the process ends however it ends, so a crash never leaves a
// stale lock behind.

#include <filesystem>

#include "error/app_error.hpp"
#include "paths/paths.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::startup {

class InstanceLock {
 public:
  // Creates the data folder when missing and takes the lock. Another holder
  // gives the invalid-operation error "Another quaverlin is already running
  // on the data folder <dir> (process <pid>)".
  static Result<InstanceLock> acquire(const std::filesystem::path& data_dir);

 private:
  explicit InstanceLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

}  // namespace quaverlin::startup
