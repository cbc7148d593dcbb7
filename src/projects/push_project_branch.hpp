#pragma once
// Pushing one local branch of a project's repository to origin from the UI.

#include <string>

#include "app/app_state.hpp"
#include "environment/credentials.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

// Pushes refs/heads/<branch> of the project's repository to origin and makes
// origin's branch its upstream. The push only moves origin's branch forward:
// a branch there holding commits the local one lacks is refused and
// reported, never replaced (the project's branches belong to their users).
// Fails with "Invalid branch name: {}" for a name git refuses, not_found
// "Project not found: {}", "Failed to resolve local branch tip: ..." for a
// branch that does not exist locally, and with the push's error otherwise.
Result<void> push_project_branch(app::AppState& state, const std::string& project_id, const std::string& branch,
                                 const environment::ForgeTokenLookup& tokens);

}  // namespace quaverlin::projects
