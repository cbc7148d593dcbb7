/*
 * Asks the registry first and the database only on a miss, so a registered session is known even
 * when its row cannot be read.
 */
#include "session_registry/known_session.hpp"

#include <string>

namespace quaverlin::session_registry {

Result<bool> is_known_session(const SessionManager& sessions, std::string_view session_id) {
  if (sessions.get_session_state(session_id)) return true;
  auto db = sessions.try_database();
  if (!db) return false;
  auto row = db->pool->fetch_optional("SELECT id FROM sessions_v2 WHERE id = ? AND deleted_at IS NULL",
                                      {session_id}, [](db::Row& r) { return r.text("id"); });
  // A failed query is an error, not an unknown id.
  if (!row) return fail(row.error());
  return row->has_value();
}

}  // namespace quaverlin::session_registry
