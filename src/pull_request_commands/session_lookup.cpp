/*
 * Looks a session up by id in the registry, turning an absent manager or an unknown id into an
 * error.
 */
#include "pull_request_commands/session_lookup.hpp"

#include "session_registry/session_manager.hpp"

namespace quaverlin::pull_request_commands {

Result<db::SessionRecord> find_session(app::AppState& state, const std::string& session_id) {
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  auto session = sessions->get_session_state(session_id);
  if (!session) return fail(AppError::not_found("Session not found"));
  // The record is returned by value: a caller that needs newer state looks the session up again.
  return std::move(*session);
}

}  // namespace quaverlin::pull_request_commands
