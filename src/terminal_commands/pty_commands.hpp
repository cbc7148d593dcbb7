#pragma once
// The rows of the command table that act on running terminals through the
// terminal manager of the application state: start an agent or a shell,
// type, resize, stop, read the agent state and the scrollback.

namespace quaverlin::commands {
class CommandTable;
}

namespace quaverlin::terminal_commands {

void register_pty_commands(commands::CommandTable& table);

}  // namespace quaverlin::terminal_commands
