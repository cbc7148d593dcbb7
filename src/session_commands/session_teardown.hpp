#pragma once
// What a session runs on this machine (its terminals, its environment's
// processes, its local domain) ends when the session is deleted or closed,
// or leaves with its project. Callers run it only once the deletion or the
// close goes ahead: a refused one ends nothing.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "db/sessions.hpp"
#include "session_registry/session_manager.hpp"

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

// The project's lock between its deletion and the background set-up of its
// new sessions. The deletion holds it from before its sessions end until its
// rows are gone; a set-up holds it while it watches the project's files and
// writes to the project's repository, having found under it that its session
// and project are still there. So a set-up either ends before the deletion
// removes anything, or finds nothing left and does nothing.
std::shared_ptr<std::mutex> project_teardown_lock(session_registry::SessionManager& manager,
                                                  std::string_view project_id);

// The deletion's hold on that lock (none without a session registry, when
// no set-up can run), taken once the set-ups running for the project end.
struct ProjectDeletionHold {
  std::shared_ptr<std::mutex> mutex;
  std::unique_lock<std::mutex> lock;
};
ProjectDeletionHold hold_project_for_deletion(const app::AppState& state, const std::string& project_id);

}  // namespace quaverlin::session_commands
