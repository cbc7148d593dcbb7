#pragma once
// What start-up does for the agent configurations, as a background pass so
// readiness never waits for it: each configured program is looked for (a
// moved program's new path is stored), the usable configurations enter the
// agent connection registry, and then our MCP server's registration in each
// agent type's CLI is made current, which also repairs a registration a crash
// left behind (with Gemini CLI's auto-approval, kept in that entry).

#include <stop_token>

#include "app/app_state.hpp"
#include "error/app_error.hpp"

namespace quaverlin::agent_config_commands {

// The executable check: registers each usable configuration, storing a
// repaired path. Fails only when the configurations cannot be listed.
Result<void> check_agent_executables(app::AppState& state);

// The whole pass: the executable check, then the registrations queued per
// agent type. Skips while the database is not open.
Result<void> run_agent_startup(app::AppState& state, std::stop_token stop);

}  // namespace quaverlin::agent_config_commands
