#pragma once
// What a session runs on this machine (its terminals, its environment's
// processes, its local domain) ends when the session is deleted or closed,
// or leaves with its project. Callers run it only once the deletion or the
// close goes ahead: a refused one ends nothing.

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "db/sessions.hpp"

namespace quaverlin::session_commands {

// Ends the session's terminals (agent, shells, guest agents) and every
// process of its environment (a forked worker with them), and takes its
// name off the local domains unless another open session serves that name.
// `record` is the session as the registry held it (none when it did not).
void end_session_activity(app::AppState& state, const std::string& session_id,
                          const std::optional<db::SessionRecord>& record);

// Before a project goes: each of its sessions ends as above, leaves the
// registry (announced with "sessions:deleted") and loses its worktree, whose
// registration lives in `bare`, the project's repository.
void end_project_sessions(app::AppState& state, const std::string& project_id, const std::filesystem::path& bare);

}  // namespace quaverlin::session_commands
