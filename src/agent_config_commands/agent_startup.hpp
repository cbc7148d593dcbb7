#pragma once
// What start-up does for the agent configurations. As one of its steps,
// before the sessions are loaded, each configured program is looked for (a
// moved program's new path is stored) and the usable configurations enter
// the agent connection registry, so that readiness means every usable agent
// is known. Then, as a pass beside start-up that readiness does not wait for,
// our MCP server's registration in each agent type's CLI is made current,
// which also repairs a registration a crash left behind (with Gemini CLI's
// auto-approval, kept in that entry).

#include <stop_token>

#include "app/app_state.hpp"
#include "error/app_error.hpp"

namespace quaverlin::agent_config_commands {

// The executable check, the start-up step: registers each usable
// configuration, storing a repaired path. A program that is found nowhere
// leaves its configuration out of the registry (a warning, not a failure).
// Fails only when the configurations cannot be listed.
Result<void> check_agent_executables(app::AppState& state);

// The pass beside start-up: the MCP registrations queued per agent type,
// with the paths the executable check stored. Skips while the database is
// not open.
Result<void> run_agent_mcp_registrations(app::AppState& state, std::stop_token stop);

}  // namespace quaverlin::agent_config_commands
