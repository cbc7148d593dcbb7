#pragma once
// The session commands of the table: creation, listing, deletion, restore,
// and the per-project consent to run code that comes with a repository.

#include "commands/command_table.hpp"

namespace quaverlin::session_commands {

void register_session_commands(commands::CommandTable& table);

}  // namespace quaverlin::session_commands
