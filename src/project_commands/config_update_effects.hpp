#pragma once
// What a saved project configuration changes beyond its branch: the
// sessions whose branch became (or stopped being) one of the project's
// protected branches are announced with their new quarantine state.

#include <filesystem>
#include <string>

#include "app/app_state.hpp"

namespace quaverlin::project_commands {

// For each session of the project in the registry that has a branch:
// "sessions:updated" {session_id, quarantined}, quarantined when the branch
// is the project's development or production branch under the configuration
// now stored. Sessions of other projects, and sessions without a branch, get
// nothing.
void announce_session_quarantine(app::AppState& state, const std::string& project_id,
                                 const std::filesystem::path& project_folder);

}  // namespace quaverlin::project_commands
