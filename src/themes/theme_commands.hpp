#pragma once
// The theme registry and theme installation commands.

#include "commands/command_table.hpp"

namespace quaverlin::themes {

void register_theme_commands(commands::CommandTable& table);

}  // namespace quaverlin::themes
