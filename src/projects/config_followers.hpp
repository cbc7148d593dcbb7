#pragma once
// What a project follows of the configuration a save of this device wrote
// on its configuration branch, beyond the branch: the stored files of its
// copy patterns and the watcher that stores them. A configuration the
// background sync takes from origin only restarts the watcher: this
// device's stored files stay.

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "app/app_state.hpp"
#include "project_config/project_config.hpp"

namespace quaverlin::projects {

// Once `written` stands on the branch: the stored files of the patterns of
// `before` it no longer lists go (with their copies in the open sessions'
// worktrees; a pattern that only changes its folder flag is kept), and a
// watched project's watcher starts again on the new patterns.
void follow_written_config(app::AppState& state, const std::string& project_id, const std::string& project_folder,
                           const std::set<std::string, std::less<>>& before,
                           const project_config::ProjectConfig& written);

}  // namespace quaverlin::projects
