#pragma once
// The rows of the message proposals: pull-request autofill, squash message
// and publish commit message.

#include "commands/command_table.hpp"

namespace quaverlin::git_messages {

void register_git_message_commands(commands::CommandTable& table);

}  // namespace quaverlin::git_messages
