/*
 * Looks a session up in the session manager's list, first by exact id and then by the short id
 * worked out for each listed session.
 */
#include "forge_commands/session_lookup.hpp"

#include "session_registry/session_manager.hpp"
#include "substrate/ids.hpp"

namespace quaverlin::forge_commands {

Result<db::SessionRecord> find_session(app::AppState& state, std::string_view session_id) {
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  if (auto session = sessions->get_session_state(session_id)) return std::move(*session);
  // The form check spares other unknown ids the walk through the list.
  if (substrate::is_short_sid(session_id)) {
    for (auto& session : sessions->list_session_states()) {
      if (substrate::short_sid_for(session.id) == session_id) return std::move(session);
    }
  }
  return fail(AppError::not_found("Session not found"));
}

}  // namespace quaverlin::forge_commands
