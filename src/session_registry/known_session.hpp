#pragma once
// Whether an id names a session this machine knows, for the commands that
// must refuse an unknown id rather than answer as if it had changed or read
// something.

#include <string_view>

#include "error/app_error.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::session_registry {

// True for a registered session and for a stored one that is not deleted (a
// closed session leaves the registry and keeps its row). Without a database
// only the registry decides.
Result<bool> is_known_session(const SessionManager& sessions, std::string_view session_id);

}  // namespace quaverlin::session_registry
