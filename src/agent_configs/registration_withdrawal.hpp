#pragma once
// Our MCP server's registration leaves the agents' configurations when the
// program ends, so that agents run outside it are not sent to a port nobody
// serves.

#include <chrono>
#include <vector>

#include "db/agent_configs.hpp"
#include "runtime/runtime.hpp"

namespace quaverlin::agent_configs {

// For the first configuration of each agent type in `configs`, withdraws the
// registration when it still names this process's server
// (withdraw_agent_mcp_config), queued behind the agent type's other
// follow-up work (follow_up.hpp), so that a registration still being written
// is withdrawn after it. Waits up to `limit` for all of them; what is not
// done by then goes on while the program ends. Nothing while no server of
// this process listens.
void withdraw_agent_mcp_registrations(runtime::Runtime& runtime, const std::vector<db::AgentConfig>& configs,
                                      std::chrono::milliseconds limit);

}  // namespace quaverlin::agent_configs
