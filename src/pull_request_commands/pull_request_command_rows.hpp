#pragma once
// The rows of the pull-request lifecycle commands: opening a session's pull
// request, merging it on the forge, merging a session into its parent branch.

#include "commands/command_table.hpp"

namespace quaverlin::pull_request_commands {

void register_pull_request_commands(commands::CommandTable& table);

}  // namespace quaverlin::pull_request_commands
