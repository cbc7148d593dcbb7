#pragma once
// The desktop shell's entry for a command call: the name is matched against
// the table at once, and a known command runs as a task of its own on the
// blocking pool, answering through `respond` exactly once. The shell answers
// unknown names with its own not-found error.

#include <functional>
#include <string>

#include "commands/command_table.hpp"

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::commands {

using Responder = std::function<void(CommandAnswer)>;

// True when the command was started; false (nothing started, `respond` never
// called) when the name is not in the table. Never waits for the command.
bool handle_command_invoke(const CommandTable& table, app::AppState& state, std::string name,
                           InvokePayload payload, Responder respond);

}  // namespace quaverlin::commands
