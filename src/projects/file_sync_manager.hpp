#pragma once
// One file watcher per project over the worktrees of its open sessions
// (<home>/w/<short id>). Each watcher tells the front end that a session's
// workspace changed (once per burst, 250 ms after its last change and at
// most a second after its first; build, dependency, ignored and log folders
// don't count, and of the git folder only the worktree's index does: what
// is staged), and stores a changed file that matches
// one of the project's copy patterns in the database, copies it into the
// other open sessions' worktrees and announces "project:files_synced".

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"

namespace quaverlin::projects {

class ProjectWatcher;

// Whether a worktree-relative path ("/" separators) is one a copy pattern
// names: the pattern itself, or a file whose name equals a pattern without "/".
bool matches_copy_pattern(std::string_view relative, const std::vector<std::string>& patterns);

// What the application does when a project's env file changed: the values
// that the project's MCP server registrations carry come from its env files,
// so they are written again. Set by the application's assembly, since the
// MCP servers sit above the projects.
using EnvFileChangedHook = std::function<void(app::AppState&, const std::string& project_id)>;

class FileSyncManager {
 public:
  explicit FileSyncManager(app::AppState& state);
  ~FileSyncManager();
  FileSyncManager(const FileSyncManager&) = delete;
  FileSyncManager& operator=(const FileSyncManager&) = delete;

  // Starts or replaces the project's watcher; a project without an open
  // session's worktree on this device has none, nor has any once shutdown
  // has begun. Never fails (logged).
  void watch_project_files(const std::string& project_id, const std::string& project_folder);
  // The same for a project watched now, to follow its new configuration: a
  // project unwatched meanwhile (being deleted) is left unwatched.
  void rewatch_project_files(const std::string& project_id, const std::string& project_folder);
  void unwatch_project(const std::string& project_id);
  // Stops every watcher; no watcher is started afterwards.
  void shutdown();
  [[nodiscard]] std::size_t watched_projects() const;
  [[nodiscard]] bool is_watching(const std::string& project_id) const;

 private:
  void watch(const std::string& project_id, const std::string& project_folder, bool only_if_watched);

 public:

  void set_env_file_changed_hook(EnvFileChangedHook hook);
  // Runs the hook and waits for it; false when none is set.
  bool run_env_file_changed_hook(app::AppState& state, const std::string& project_id) const;

 private:
  app::AppState& state_;
  // Held while a watcher is replaced or stopped, so that a new watcher is
  // started only once the one it replaces has handed over its work. A
  // watcher's own thread never takes it.
  std::mutex replace_mutex_;
  mutable std::mutex mutex_;
  EnvFileChangedHook env_file_changed_;
  std::map<std::string, std::unique_ptr<ProjectWatcher>> watchers_;
  // Set as shutdown begins, under mutex_: a watch that comes later, or
  // that puts its watcher in place after the shutdown took the map, starts
  // none.
  std::atomic<bool> closed_{false};
};

// The start-up pass: every project with an open session on this device gets
// its watcher (one per project, however many rows share a folder). Does
// nothing while the database or the manager is missing, and ends before the
// next project once `stop` is requested.
void run_file_sync_startup_pass(app::AppState& state, std::stop_token stop = {});

// After the project's copy patterns changed: a watched project's watcher is
// started again (on a task of its own) so that it follows the new patterns.
void rewatch_project_if_watched(app::AppState& state, const std::string& project_id,
                                const std::string& project_folder);

// After a session of the project was closed or deleted: with no open session
// left, the project's watcher stops; else a watched project's watcher is
// started again over the worktrees still open. A failed count changes nothing.
void unwatch_project_if_unused(app::AppState& state, const std::string& project_id);

// After the worktree of an open session of the project was made: the
// project's watcher is started or started again (on a task of its own) so
// that it covers that worktree.
void watch_new_session_worktree(app::AppState& state, const std::string& project_id,
                                const std::string& project_folder);

}  // namespace quaverlin::projects
