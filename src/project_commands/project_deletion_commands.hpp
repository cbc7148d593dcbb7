#pragma once
// The project commands around deletion: the safety check run before it.

#include "commands/command_table.hpp"

namespace quaverlin::project_commands {

void register_project_deletion_commands(commands::CommandTable& table);

}  // namespace quaverlin::project_commands
