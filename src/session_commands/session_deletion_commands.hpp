#pragma once
// The deletion commands of sessions: soft delete with its detached clean-up,
// permanent delete, the safe delete of a quarantined session, the safety
// check, restore and the list of deleted sessions.

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "session_commands/session_requests.hpp"
#include "session_registry/session_deletion.hpp"
#include "session_registry/session_response.hpp"
#include "session_registry/session_restore.hpp"

namespace quaverlin::session_commands {

// Soft-deletes the session and cleans up after it. Without
// `delete_remote_branch` the clean-up runs after the answer, which holds no
// warnings; with it the answer waits for the branch's deletion on origin and
// warns of a branch that stays there (see `user_delete_session`).
Result<session_registry::DeletionOutcome> delete_session(app::AppState& state, const std::string& session_id,
                                                         bool delete_remote_branch);
// What it left undone comes back as warnings (a branch still on origin).
Result<session_registry::DeletionOutcome> permanently_delete_session(app::AppState& state,
                                                                     const std::string& session_id,
                                                                     bool delete_remote_branch);
Result<void> safe_delete_quarantined_session(app::AppState& state, const std::string& session_id);
Result<session_registry::DeletionSafetyCheck> check_session_deletion_safety(app::AppState& state,
                                                                            const std::string& session_id);
Result<session_registry::SessionResponse> restore_session(app::AppState& state, const std::string& session_id);
// The restore of a deleted session, by the command or by a launch that finds
// one: restore_deleted_session, "sessions:restored", then the set-up of a new
// session (after_session_created), which the deletion had undone. The caller
// holds the project's creation lock (lock_project_for_creation).
Result<session_registry::SessionResponse> restore_and_set_up_session(app::AppState& state,
                                                                     session_registry::SessionManager& manager,
                                                                     const std::string& session_id,
                                                                     const session_registry::RestorePlaces& places);
Result<std::vector<DeletedSessionResponse>> list_deleted_sessions(app::AppState& state,
                                                                  const std::string& project_id);

}  // namespace quaverlin::session_commands
