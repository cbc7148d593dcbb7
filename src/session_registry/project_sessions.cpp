/*
 * Filters a session list by project; no match gives an empty vector.
 */
#include "session_registry/project_sessions.hpp"

namespace quaverlin::session_registry {

std::vector<std::string> collect_project_session_ids(std::vector<db::SessionRecord> sessions,
                                                     std::string_view project_id) {
  std::vector<std::string> ids;
  for (auto& session : sessions) {
    // The list is this function's own copy, so ids can be moved out.
    if (session.project_id == project_id) ids.push_back(std::move(session.id));
  }
  return ids;
}

}  // namespace quaverlin::session_registry
