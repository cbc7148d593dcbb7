#pragma once
// Pushing one branch of a project's repository to origin with the project's
// connected account, from the desktop and the web remote alike.

#include <string>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "error/app_error.hpp"

namespace quaverlin::project_commands {

// Pushes refs/heads/<branch> of the project's repository to origin and sets
// its tracking. Never forced: a push origin refuses is reported, and the
// local branch stays as it was.
Result<void> push_project_branch(app::AppState& state, const std::string& project_id, const std::string& branch);

void register_project_branch_commands(commands::CommandTable& table);

}  // namespace quaverlin::project_commands
