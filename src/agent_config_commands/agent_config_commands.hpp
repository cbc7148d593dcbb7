#pragma once
// The agent configuration commands: list, read, create, update and delete
// the stored configurations (one per agent type), and offer the agent CLIs
// found on this machine. Creating a configuration registers our MCP server in
// its agent CLI; an update that names `auto_approve_tools` switches tool
// auto-approval in the CLI's settings. Both happen after the command has
// answered, in the order the commands ran (see follow_up.hpp). A
// configuration of a type that had none also gets the servers installed
// here written into its CLI, with their values, before the answer. Deleting the
// last configuration of an agent type, or giving it another type, takes our
// server and the installed ones out of the old type's CLI, and the new
// type's CLI gets them, with the configuration's auto-approval.

#include <string>
#include <vector>

#include "agents/agent_discovery.hpp"
#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "db/agent_configs.hpp"
#include "error/app_error.hpp"

namespace quaverlin::agent_config_commands {

Result<std::vector<db::AgentConfig>> list_agent_configs(app::AppState& state);
Result<db::AgentConfig> get_agent_config(app::AppState& state, std::string id);
Result<db::AgentConfig> create_agent_config(app::AppState& state, db::CreateAgentConfig config);
Result<db::AgentConfig> update_agent_config(app::AppState& state, std::string id, db::UpdateAgentConfig update);
Result<void> delete_agent_config(app::AppState& state, std::string id);
std::vector<agents::AgentPreset> get_available_agents(app::AppState& state);

void register_agent_config_commands(commands::CommandTable& table);

}  // namespace quaverlin::agent_config_commands
