#pragma once
// The session a pull-request command names, from the registry of open
// sessions: by its id, or by its 13-character short id (the name of its
// worktree folder and of its refs), which a caller may have at hand instead.

#include <string_view>

#include "app/app_state.hpp"
#include "db/sessions.hpp"
#include "error/app_error.hpp"

namespace quaverlin::forge_commands {

// The session whose id is `session_id`; failing that, when `session_id` is a
// short id, the first open session whose short id it is (a session whose id
// is itself a short id only by that id). Fails with "Session manager not
// initialized" or "Session not found".
Result<db::SessionRecord> find_session(app::AppState& state, std::string_view session_id);

}  // namespace quaverlin::forge_commands
