#pragma once
// Removing a project, optionally archiving and deleting its folder first.

#include <filesystem>
#include <functional>
#include <string>

#include "app/app_state.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

// The folder that receives archives of deleted projects: `archives` beside
// the clone folder (inside it when it has no parent).
std::filesystem::path archives_folder(const std::filesystem::path& clone_directory);

// With `delete_files`, archives the project's folder as
// <archives>/<name>-<local time>.tar.gz and removes the folder; then deletes
// the project's rows in one transaction and sends "projects:deleted". A
// folder that could not be archived is neither removed nor are its rows.
// `before_removal` runs once the archive is made and before the folder or a
// row goes: there the caller ends what the project's sessions run. Then the
// project's MCP servers are taken out of the agents; one that may still hold
// one refuses the deletion (the archive made for it is removed again).
Result<void> delete_project_with_cleanup(app::AppState& state, const std::string& project_id, bool delete_files,
                                         const std::function<void(const db::Project&)>& before_removal = {});

}  // namespace quaverlin::projects
