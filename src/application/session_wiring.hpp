#pragma once
// The sessions' part of start-up: the registry filled from the database
// before any server runs, the orphan worktree clean-up once, the behind-base
// detection on every online cycle, and the deletion aggregation across
// devices for each project group (run after the substrate sync, which
// fetches what it works on).

#include "app/app_state.hpp"
#include "startup/startup_hooks.hpp"

namespace quaverlin::application {

void add_session_startup(startup::StartupHooks& hooks);
// The deletion aggregation, one job of the worker's pass over each project
// folder (placed by the application's wiring, after the substrate sync).
[[nodiscard]] startup::GroupJob deletion_aggregation_group_job();

// Loads the open sessions; the scan that logs those anchored on a protected
// branch is one of the start-up passes `add_session_startup` adds.
void load_sessions_at_startup(app::AppState& state);

}  // namespace quaverlin::application
