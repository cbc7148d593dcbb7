#pragma once
// The folder in which a session's environment commands run: its worktree
// (<home>/w/<short id>), built from the project's bare repository when it
// is missing.

#include <filesystem>
#include <string>

#include "app/app_state.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment_commands {

// "Workspace not found for session <id>" when there is none and none can be made.
Result<std::filesystem::path> require_session_workspace_path(app::AppState& state, const std::string& session_id);

}  // namespace quaverlin::environment_commands
