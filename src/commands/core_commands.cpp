/*
 * Fills the table with the git rows, then the settings rows, in one call.
 */
#include "commands/core_commands.hpp"

#include "commands/git_commands.hpp"
#include "commands/settings_commands.hpp"

namespace quaverlin::commands {

void register_core_commands(CommandTable& table) {
  register_git_commands(table);
  register_settings_commands(table);
}

}  // namespace quaverlin::commands
