#pragma once
// The git commands of the table: repository identity, merging, rebasing,
// conflicts, branches, promotion, releases, history and file reading. Every
// `path` is first confined to a known repository folder (repository_scope.hpp).

#include <filesystem>
#include <string>

#include "commands/command_table.hpp"
#include "environment/commands/session_line_step.hpp"
#include "environment/credentials.hpp"
#include "error/app_error.hpp"

namespace quaverlin::app {
class AppState;
}

namespace quaverlin::commands {

void register_git_commands(CommandTable& table);

// The credentials of the project's connected forge account (an empty lookup
// when it has none); fails when the project is unknown or the database is not
// open.
Result<environment::ForgeTokenLookup> project_account(app::AppState& state, const std::string& project_id);

// The session store's write lock, which a step that moves a session's line
// holds, as a checkpoint does (see with_session_line_step).
Result<environment::commands::SessionLineHold> lock_session_line(const std::filesystem::path& common_dir,
                                                                 const std::string& sid);

}  // namespace quaverlin::commands
