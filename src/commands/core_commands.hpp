#pragma once
// Every command row of the areas below the servers. The servers add their own
// rows (the web remote's start and stop) to the same table.

#include "commands/command_table.hpp"

namespace quaverlin::commands {

void register_core_commands(CommandTable& table);

}  // namespace quaverlin::commands
