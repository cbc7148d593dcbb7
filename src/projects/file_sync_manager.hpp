#pragma once
// One file watcher per project over the worktrees of its open sessions
// (<home>/w/<short id>). Each watcher tells the front end that a session's
// workspace changed (once per burst, 250 ms after its last change; build and
// dependency folders don't count), and stores a changed file that matches
// one of the project's copy patterns in the database, copies it into the
// other open sessions' worktrees and announces "project:files_synced".

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"

namespace quaverlin::projects {

class ProjectWatcher;

// Whether a worktree-relative path ("/" separators) is one a copy pattern
// names: the pattern itself, or a file whose name equals a pattern without "/".
bool matches_copy_pattern(std::string_view relative, const std::vector<std::string>& patterns);

class FileSyncManager {
 public:
  explicit FileSyncManager(app::AppState& state);
  ~FileSyncManager();
  FileSyncManager(const FileSyncManager&) = delete;
  FileSyncManager& operator=(const FileSyncManager&) = delete;

  // Starts or replaces the project's watcher; a project without an open
  // session's worktree on this device has none. Never fails (logged).
  void watch_project_files(const std::string& project_id, const std::string& project_folder);
  void unwatch_project(const std::string& project_id);
  // Stops every watcher.
  void shutdown();
  [[nodiscard]] std::size_t watched_projects() const;

 private:
  app::AppState& state_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<ProjectWatcher>> watchers_;
};

}  // namespace quaverlin::projects
