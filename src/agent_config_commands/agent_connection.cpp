#include "agent_config_commands/agent_connection.hpp"

#include "session_registry/session_manager.hpp"

namespace quaverlin::agent_config_commands {

void register_agent_connection(app::AppState& state, const std::string& agent_config_id, const std::string& agent_type) {
  if (auto sessions = state.sessions()) sessions->register_agent_connection(agent_config_id, agent_type);
}

}  // namespace quaverlin::agent_config_commands
