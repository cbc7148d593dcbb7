#pragma once
// The command rows of a session's checkpoints and workspace: saving,
// listing, restoring and merging checkpoints, the views of the worktree and
// of one checkpoint, the session's window layout, and the small reads kept
// beside them (device id, fetch status, pull request).

#include "commands/command_table.hpp"

namespace quaverlin::checkpoint_commands {

void register_checkpoint_commands(commands::CommandTable& table);

}  // namespace quaverlin::checkpoint_commands
