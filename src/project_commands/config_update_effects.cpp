/*
 * Walks the project's registered sessions, checks each branch name against the project folder and
 * emits one event per session that has a branch. Without a session registry it does nothing.
 */
#include "project_commands/config_update_effects.hpp"

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/sessions.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/session_visibility.hpp"

namespace quaverlin::project_commands {

void announce_session_quarantine(app::AppState& state, const std::string& project_id,
                                 const std::filesystem::path& project_folder) {
  auto sessions = state.sessions();
  if (!sessions) return;
  for (const auto& session : sessions->list_project_session_states(project_id)) {
    if (!session.branch_name) continue;
    // A name that fails validation means quarantined. The false result is sent as well, so a
    // session whose branch is no longer protected is released.
    const bool quarantined = !session_registry::validate_session_branch_name(project_folder, *session.branch_name);
    events::emit_event(state.events(), events::names::sessions_updated,
                       events::payloads::SessionQuarantinePayload{session.id, quarantined});
  }
}

}  // namespace quaverlin::project_commands
