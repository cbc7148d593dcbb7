#pragma once
// The desktop's repair of a project's bare repository.

#include "commands/command_table.hpp"

namespace quaverlin::project_commands {

void register_project_repair_commands(commands::CommandTable& table);

}  // namespace quaverlin::project_commands
