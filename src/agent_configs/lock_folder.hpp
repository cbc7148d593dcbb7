#pragma once
// The lock Claude Code and Gemini CLI take around their own writes of a
// configuration file (npm's proper-lockfile form): a folder beside the file,
// `<file>.lock`, made with mkdir (which fails while another holds it) and
// removed when the write is done. A holder keeps the folder's time fresh for
// as long as it holds it, so a folder older than `stale` was left behind by a
// holder that died, and is removed and taken.

#include <chrono>
#include <filesystem>

#include "error/app_error.hpp"

namespace quaverlin::agent_configs {

struct LockFolderWait {
  // The CLIs' own rule (proper-lockfile's default).
  std::chrono::milliseconds stale = std::chrono::seconds(10);
  // A holder that keeps its lock fresh longer than this is waited for no
  // longer: the take fails.
  std::chrono::milliseconds give_up = std::chrono::seconds(20);
};

// Holds the lock folder until destroyed, then removes it.
class LockFolder {
 public:
  LockFolder(LockFolder&& other) noexcept;
  LockFolder& operator=(LockFolder&&) = delete;
  LockFolder(const LockFolder&) = delete;
  LockFolder& operator=(const LockFolder&) = delete;
  ~LockFolder();

 private:
  friend Result<LockFolder> take_lock_folder(const std::filesystem::path&, const LockFolderWait&);
  explicit LockFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

// Makes `folder` (its parent too, when missing), waiting with a short backoff
// while another holds it. Fails with "Timed out waiting for <folder>: another
// program is writing the file it locks" after `wait.give_up`, or with an io
// error naming the folder when it cannot be made at all.
Result<LockFolder> take_lock_folder(const std::filesystem::path& folder, const LockFolderWait& wait = {});

}  // namespace quaverlin::agent_configs
