#include "agent_configs/lock_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "logging/logger.hpp"

namespace quaverlin::agent_configs {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

auto log() { return logging::logger("quaverlin_lib::domain::agent_configs"); }

// When the lock folder was last made or refreshed, by the wall clock the CLIs
// compare it with; nothing when it is gone.
std::optional<std::chrono::system_clock::time_point> touched_at(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

LockFolder::LockFolder(LockFolder&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}

LockFolder::~LockFolder() {
  if (folder_.empty()) return;
  if (::rmdir(folder_.c_str()) != 0 && errno != ENOENT) {
    log()->warn("Failed to remove the lock {}: {}", folder_.string(), std::strerror(errno));
  }
}

Result<LockFolder> take_lock_folder(const fs::path& folder, const LockFolderWait& wait) {
  const auto deadline = Clock::now() + wait.give_up;
  auto pause = std::chrono::milliseconds(5);
  bool said = false;
  bool parent_made = false;
  for (;;) {
    if (::mkdir(folder.c_str(), 0777) == 0) return LockFolder(folder);
    const int error = errno;
    if (error == ENOENT && !parent_made) {
      std::error_code ec;
      fs::create_directories(folder.parent_path(), ec);
      parent_made = true;
      continue;
    }
    if (error != EEXIST) {
      return fail(AppError::io(fmt::format("Failed to create the lock {}: {}", folder.string(), std::strerror(error))));
    }
    const auto touched = touched_at(folder);
    if (!touched && Clock::now() < deadline) continue;  // released meanwhile
    if (touched && *touched < std::chrono::system_clock::now() - wait.stale) {
      // Left behind: taken over as the CLIs do. A folder holding anything is
      // not ours to empty, and stays until the wait gives up.
      std::error_code ec;
      if (fs::remove(folder, ec)) {
        log()->info("Removed the stale lock {}", folder.string());
        continue;
      }
    }
    if (Clock::now() >= deadline) {
      return fail(AppError::io(
          fmt::format("Timed out waiting for {}: another program is writing the file it locks", folder.string())));
    }
    if (!said) {
      log()->info("Waiting for {}, held by another program", folder.string());
      said = true;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace quaverlin::agent_configs
