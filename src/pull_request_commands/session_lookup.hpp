#pragma once
// The session a pull-request command names, from the session registry.

#include <string>

#include "app/app_state.hpp"
#include "db/sessions.hpp"
#include "error/app_error.hpp"

namespace quaverlin::pull_request_commands {

// Fails with "Session manager not initialized" or "Session not found".
Result<db::SessionRecord> find_session(app::AppState& state, const std::string& session_id);

}  // namespace quaverlin::pull_request_commands
