#pragma once
// Finding a session and its project for the workspace and checkpoint
// operations: the session registry first, then the stored open sessions (a
// session the registry has not loaded is still a session), by its id or its
// 13-character short id.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "error/app_error.hpp"

namespace quaverlin::session_workspace {

// internal "Session manager not initialized" without a registry; not_found
// "Session {} not found" (the id as given) for an id nobody knows.
Result<db::SessionRecord> find_session(app::AppState& state, std::string_view session_id);

struct SessionProject {
  db::SessionRecord session;
  db::Project project;
  std::filesystem::path bare;  // the project's bare repository
  std::string short_sid;
};

// The session and its git-backed project. `purpose` ends the no-clone-URL
// message ("restore requires a Git-backed repository").
Result<SessionProject> find_session_project(app::AppState& state, std::string_view session_id,
                                            std::string_view purpose);

}  // namespace quaverlin::session_workspace
