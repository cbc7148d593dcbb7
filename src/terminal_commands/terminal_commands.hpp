#pragma once
// The rows of the command table for terminal histories, recordings and pasted
// images whose bodies need only the application state's data folder and
// events. The terminal commands that act on running terminals need the
// terminal manager in the application state.

namespace quaverlin::commands {
class CommandTable;
}

namespace quaverlin::terminal_commands {

void register_terminal_commands(commands::CommandTable& table);

}  // namespace quaverlin::terminal_commands
