#pragma once
// A session's local domain as the registry holds it: its subdomain, the port
// of its web app and whether the domain is switched on. The flag is kept in
// step between the registry and `sessions_v2`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::session_registry {

struct SessionDomainBinding {
  std::string subdomain;
  std::int32_t assigned_port = 0;
  bool domain_active = false;
};

// None unless the session is registered with both a subdomain and a port.
std::optional<SessionDomainBinding> get_session_domain_binding(const SessionManager& manager,
                                                               std::string_view session_id);

// The registry first (an unknown session is no error), then the row when the
// database is open; a failed row write is returned and the registry keeps
// the new value.
Result<void> set_session_domain_active(SessionManager& manager, std::string_view session_id, bool active);

}  // namespace quaverlin::session_registry
