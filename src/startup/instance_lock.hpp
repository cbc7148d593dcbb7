#pragma once
// One running program per data folder and per home folder: two instances
// writing one database, or one set of worktrees (each would clean up the
// other's as orphans), would undo each other's work. The lock is an advisory
// lock on "quaverlin.lock" in each folder, released by the kernel when the
// process ends however it ends, so a crash never leaves a stale lock behind.

#include <filesystem>

#include "error/app_error.hpp"
#include "paths/paths.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::startup {

class InstanceLock {
 public:
  // Creates the folders when missing and takes both locks, the data
  // folder's first. Another holder gives the invalid-operation error
  // "Another quaverlin is already running on the data folder <dir> (process
  // <pid>)" (or "the home folder"), naming QUAVERLIN_DATA_DIR and
  // QUAVERLIN_HOME as the way out.
  static Result<InstanceLock> acquire(const std::filesystem::path& data_dir, const std::filesystem::path& home_dir);

 private:
  InstanceLock(platform::UniqueFd data, platform::UniqueFd home) : data_(std::move(data)), home_(std::move(home)) {}
  platform::UniqueFd data_;
  platform::UniqueFd home_;
};

}  // namespace quaverlin::startup
