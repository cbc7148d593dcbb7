/*
 * Reads a session's domain details from its registry record and switches the active flag there and
 * in the database, registry first.
 */
#include "session_registry/domain_binding.hpp"

#include "db/sessions.hpp"
#include "logging/logger.hpp"

namespace quaverlin::session_registry {

std::optional<SessionDomainBinding> get_session_domain_binding(const SessionManager& manager,
                                                               std::string_view session_id) {
  auto record = manager.get_session_state(session_id);
  // A domain switched off still gives a binding: subdomain "demo", port 3000 and a false flag come
  // back as they are.
  if (!record || !record->subdomain || !record->assigned_port) return std::nullopt;
  return SessionDomainBinding{*record->subdomain, *record->assigned_port, record->domain_active};
}

Result<void> set_session_domain_active(SessionManager& manager, std::string_view session_id, bool active) {
  manager.update_session(session_id, [active](SessionRecord& r) { r.domain_active = active; });
  if (auto db = manager.try_database()) {
    // Returns before the log line, which therefore tells of a change no write refused.
    if (auto stored = db::set_session_domain_active(*db, session_id, active); !stored) return stored;
  }
  logging::logger("quaverlin_lib::acp::session::domains")
      ->info("Set session {} domain_active to: {}", session_id, active);
  return {};
}

}  // namespace quaverlin::session_registry
