#pragma once
// The project commands of the table: cloning, importing, the configuration
// on the configuration branch, and deleting a project.

#include "commands/command_table.hpp"

namespace quaverlin::project_commands {

void register_project_commands(commands::CommandTable& table);
// Pushing a project branch and the commits pushed to a session's branch from
// outside; part of the project commands.
void register_session_publish_commands(commands::CommandTable& table);

}  // namespace quaverlin::project_commands
