#pragma once
// The project commands of the table: cloning, importing, the configuration
// on the configuration branch, and deleting a project.

#include "commands/command_table.hpp"

namespace quaverlin::project_commands {

void register_project_commands(commands::CommandTable& table);

}  // namespace quaverlin::project_commands
