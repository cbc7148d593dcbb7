#include "session_registry/folder_changes.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cerrno>
#include <cstring>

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

// The user's inotify watches are shared with every program they run (a dev
// server's file watcher among them): folders watched for a group take at most
// a quarter of them. Past that, groups are not watched and their callers
// look at their files instead.
std::size_t grouped_watch_budget() {
  std::size_t most = 8192;  // the kernel's smallest default
  if (std::FILE* limits = std::fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
    unsigned long long read = 0;
    if (std::fscanf(limits, "%llu", &read) == 1 && read > 0) most = static_cast<std::size_t>(read);
    std::fclose(limits);
  }
  return most / 4;
}

}  // namespace

FolderChanges::FolderChanges() : FolderChanges(grouped_watch_budget()) {}

FolderChanges::FolderChanges(std::size_t grouped_budget)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), grouped_budget_(grouped_budget) {}

FolderChanges::~FolderChanges() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderChanges::watch(std::span<const fs::path> files, std::uint64_t group) {
  if (fd_ < 0) return false;
  if (group != 0) {
    std::lock_guard lock(mutex_);
    if (groups_.size() >= grouped_budget_) return false;
  }
  for (const auto& file : files) {
    if (is_link(file)) return false;
    fs::path folder = file.parent_path();
    int wd = -1;
    for (;;) {
      if ((wd = ::inotify_add_watch(fd_, folder.c_str(), kMask | IN_ONLYDIR)) >= 0) break;
      if (errno != ENOENT || !folder.has_relative_path()) return false;
      folder = folder.parent_path();
    }
    if (group != 0) {
      // Groups are numbered as they are made: a folder watched for an older
      // group meanwhile stays with the newer one, whose copy is the one asked.
      std::lock_guard lock(mutex_);
      const auto [counted_for, added] = groups_.try_emplace(wd, group);
      if (!added) {
        if (counted_for->second >= group) continue;
        leave(counted_for->second);
        counted_for->second = group;
      }
      ++group_changes_[group].folders;
    }
  }
  return true;
}

// Counts the events queued so far, each also under the group of its folder.
void FolderChanges::read_events() {
  alignas(inotify_event) std::array<char, 16 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ++generation_;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        ++dropped_;
        continue;
      }
      if (auto found = groups_.find(event.wd); found != groups_.end()) {
        if (auto counted = group_changes_.find(found->second); counted != group_changes_.end()) {
          ++counted->second.changes;
        }
        if ((event.mask & IN_IGNORED) != 0) {
          leave(found->second);
          groups_.erase(found);
        }
      }
    }
  }
}

std::uint64_t FolderChanges::generation() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return generation_++;
  read_events();
  return generation_;
}

std::uint64_t FolderChanges::generation(std::uint64_t group) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return generation_++;
  read_events();
  auto found = group_changes_.find(group);
  // A group forgotten may have counted changes before: starting its count
  // again could give a number it gave before them.
  if (found == group_changes_.end()) return 0;
  return 1 + dropped_ + found->second.changes;
}

std::size_t FolderChanges::watched_groups() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) read_events();
  return group_changes_.size();
}

void FolderChanges::leave(std::uint64_t group) {
  auto found = group_changes_.find(group);
  if (found != group_changes_.end() && --found->second.folders == 0) group_changes_.erase(found);
}

FolderChanges& folder_changes() {
  static FolderChanges changes;
  return changes;
}

}  // namespace quaverlin::session_registry
