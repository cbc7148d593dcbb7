#pragma once
// The storage and upload rows of the command table.

#include "commands/command_table.hpp"

namespace quaverlin::storage_commands {

void register_storage_commands(commands::CommandTable& table);

}  // namespace quaverlin::storage_commands
