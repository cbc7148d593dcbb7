#pragma once
// The sessions' part of start-up: the registry filled from the database
// before any server runs, the orphan worktree clean-up once, and the
// deletion aggregation across devices on every online cycle.

#include "app/app_state.hpp"
#include "startup/startup_hooks.hpp"

namespace quaverlin::application {

void add_session_startup(startup::StartupHooks& hooks);

// Loads the open sessions and logs those anchored on a protected branch.
void load_sessions_at_startup(app::AppState& state);

}  // namespace quaverlin::application
