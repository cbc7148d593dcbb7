#include "session_registry/session_read_only.hpp"

#include "session_registry/session_visibility.hpp"

namespace quaverlin::session_registry {

bool is_session_read_only(const SessionManager& sessions, std::string_view session_id) {
  const auto record = sessions.get_session_state(session_id);
  if (!record) return false;
  return is_session_closed(sessions.db_slot(), *record);
}

}  // namespace quaverlin::session_registry
