#pragma once
// A project's file watch runs while the project has an open session: a
// creation starts it, and closing or deleting the last open session stops it.

#include <string>

#include "app/app_state.hpp"

namespace quaverlin::session_commands {

// Starts (or refreshes, to take in a new worktree) the project's watch on a
// task of its own; nothing without a database or a file sync manager.
void watch_project_files(app::AppState& state, const std::string& project_id);

// Stops the project's watch once no session of it is open (not closed and
// not deleted). A count that cannot be made changes nothing.
void unwatch_project_if_unused(app::AppState& state, const std::string& project_id);

}  // namespace quaverlin::session_commands
