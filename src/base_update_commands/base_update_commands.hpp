#pragma once
// The base-update commands of the table: the state, start, run, resume,
// cancel and lease renewal of a session's base update.
#include "commands/command_table.hpp"

namespace quaverlin::base_update_commands {

void register_base_update_commands(commands::CommandTable& table);

}  // namespace quaverlin::base_update_commands
