#pragma once
// The agent connection registry: which agent configurations have a usable
// program in this run (configuration id to agent type). Filled at start-up
// for every configuration whose program was found, and on creation.

#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::agent_configs {

void register_agent_connection_entry(std::string agent_config_id, std::string agent_type);
[[nodiscard]] std::optional<std::string> registered_agent_type(std::string_view agent_config_id);

}  // namespace quaverlin::agent_configs
