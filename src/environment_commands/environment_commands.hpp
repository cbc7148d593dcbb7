#pragma once
// The rows of the command table for dev environments, the logs of a
// session's managed commands, the local domain system, and the machine's
// network and sandbox status.

namespace quaverlin::commands {
class CommandTable;
}

namespace quaverlin::environment_commands {

void register_environment_commands(commands::CommandTable& table);

}  // namespace quaverlin::environment_commands
