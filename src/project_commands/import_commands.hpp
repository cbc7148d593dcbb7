#pragma once
// The rows that bring a folder on the user's disk in as a project: the
// folder's analysis before the import, and the import itself.

#include "commands/command_table.hpp"

namespace quaverlin::project_commands {

void register_import_commands(commands::CommandTable& table);

}  // namespace quaverlin::project_commands
