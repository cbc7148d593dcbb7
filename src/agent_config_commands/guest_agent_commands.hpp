#pragma once
// Guest agents: further agent CLIs attached to a session beside its own
// agent, each with a terminal key and an agent-CLI session id of its own.
// Recorded, listed and removed here; their terminals are started by the
// front end through the terminal commands.

#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "db/agent_configs.hpp"
#include "error/app_error.hpp"

namespace quaverlin::agent_config_commands {

Result<std::vector<db::GuestAgentRow>> get_guest_agents(app::AppState& state, std::string parent_session_id);
Result<db::GuestAgentRow> create_guest_agent(app::AppState& state, std::string parent_session_id,
                                             std::string agent_config_id, std::string agent_type);
Result<void> delete_guest_agent(app::AppState& state, std::string id);

// The agent-CLI session id a new guest of `agent_type` with `pty_key` uses.
std::string guest_agent_cli_session_id(std::string_view agent_type, std::string_view pty_key);

void register_guest_agent_commands(commands::CommandTable& table);

}  // namespace quaverlin::agent_config_commands
