/*
 * Finds the folder a session's commands run in, trying the existing directory before the costlier
 * making of a worktree.
 */
#include "environment_commands/workspace_path.hpp"

#include <system_error>

#include "logging/logger.hpp"
#include "session_workspace/session_worktree.hpp"

namespace quaverlin::environment_commands {

Result<std::filesystem::path> require_session_workspace_path(app::AppState& state, const std::string& session_id) {
  const auto folder = session_workspace::session_worktree_folder(session_id);
  std::error_code ec;
  // With the error code, a failed lookup counts as no directory and leads to the attempt below
  // instead of throwing.
  if (std::filesystem::is_directory(folder, ec)) return folder;
  auto made = session_workspace::require_session_worktree(state, session_id);
  if (made) return *made;
  // The cause is only logged; the caller gets the general message.
  logging::logger("quaverlin_lib::domain::environments")
      ->warn("No worktree for session {}: {}", session_id, made.error().display());
  return fail(AppError::internal("Workspace not found for session " + session_id));
}

}  // namespace quaverlin::environment_commands
