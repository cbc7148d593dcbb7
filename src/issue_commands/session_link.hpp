#pragma once
// Tying an existing session to an issue of its project's tracker: the
// issue's address and title come from the tracker, the link is stored on
// the session's row, then on its live entry and in its substrate metadata,
// and "sessions:updated" tells the front end.

#include <string>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "session_registry/session_response.hpp"

namespace quaverlin::issue_commands {

// A failure leaves the session's row and its live entry as they were.
Result<session_registry::SessionResponse> link_session_to_issue(app::AppState& state, std::string session_id,
                                                               std::string project_id, std::string issue_id);

}  // namespace quaverlin::issue_commands
