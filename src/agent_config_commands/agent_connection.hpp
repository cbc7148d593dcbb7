#pragma once
// Entering a usable agent configuration in the agent connection registry
// that the session registry keeps (nothing while it is not published yet).

#include <string>

#include "app/app_state.hpp"

namespace quaverlin::agent_config_commands {

void register_agent_connection(app::AppState& state, const std::string& agent_config_id, const std::string& agent_type);

}  // namespace quaverlin::agent_config_commands
