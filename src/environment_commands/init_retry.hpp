#pragma once
// Running a session's init commands again, in its worktree, after the user
// fixed what made them fail.

#include <string>

#include "app/app_state.hpp"
#include "error/app_error.hpp"

namespace quaverlin::environment_commands {

// Empties the session's buffer of recent lines and starts the init commands
// in the background (under the project's code consent, as after creation);
// their failures arrive as "exit" lines and "session:log" events. Refused
// (invalid_operation) while a set-up run of the session is still live: its
// lines stay, and no second copy of the commands runs beside it. Refused
// too (invalid_operation, saying why) for a review of a fork's pull request,
// whose code never runs.
Result<void> retry_init_commands(app::AppState& state, const std::string& session_id);

}  // namespace quaverlin::environment_commands
