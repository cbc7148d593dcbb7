/*
 * Ties a project's file watch to its open sessions: starting is handed to a detached task, while
 * stopping happens in the call itself after counting the sessions in the database.
 */
#include "session_commands/project_file_watch.hpp"

#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "logging/logger.hpp"
#include "projects/file_sync_manager.hpp"
#include "runtime/runtime.hpp"

namespace quaverlin::session_commands {

void watch_project_files(app::AppState& state, const std::string& project_id) {
  auto file_sync = state.file_sync();
  auto db = state.db().try_get();
  if (!file_sync || !db) return;
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return;
  // The task may outlive this call, so it captures the manager, the id and the folder by value and
  // keeps no reference to `state`.
  state.runtime().spawn_detached("file watch " + project_id,
                                 [file_sync, project_id, folder = project->path](std::stop_token stop) {
                                   // A stop can be requested before the task gets to run; no watch
                                   // is started then.
                                   if (stop.stop_requested()) return;
                                   file_sync->watch_project_files(project_id, folder);
                                 });
}

void unwatch_project_if_unused(app::AppState& state, const std::string& project_id) {
  auto file_sync = state.file_sync();
  auto db = state.db().try_get();
  if (!file_sync || !db) return;
  auto open = db::count_open_project_sessions(*db->pool, project_id);
  if (!open || *open > 0) return;
  file_sync->unwatch_project(project_id);
}

}  // namespace quaverlin::session_commands
