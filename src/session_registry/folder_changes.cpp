#include "session_registry/folder_changes.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quaverlin::session_registry {

namespace fs = std::filesystem;

namespace {

// What a ref's rewrite (a lock file renamed over it), its removal or a
// folder's creation does to the folder that holds it.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

bool is_link(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

FolderChanges::FolderChanges() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderChanges::~FolderChanges() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderChanges::watch(std::span<const fs::path> files) {
  if (fd_ < 0) return false;
  for (const auto& file : files) {
    if (is_link(file)) return false;
    fs::path folder = file.parent_path();
    for (;;) {
      if (::inotify_add_watch(fd_, folder.c_str(), kMask | IN_ONLYDIR) >= 0) break;
      if (errno != ENOENT || !folder.has_relative_path()) return false;
      folder = folder.parent_path();
    }
  }
  return true;
}

std::uint64_t FolderChanges::generation() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return generation_++;
  alignas(inotify_event) std::array<char, 16 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got > 0) {
      ++generation_;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  return generation_;
}

FolderChanges& folder_changes() {
  static FolderChanges changes;
  return changes;
}

}  // namespace quaverlin::session_registry
