#pragma once
// Registering a folder that holds a git repository as a project.

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

// Converts the folder's repository into a bare repository in place, gives it
// a first commit when it has none, writes the project row and sends
// "projects:created" (the row of an already registered folder is returned
// as it is). A folder that is not a repository, is a bare repository, or
// holds uncommitted, untracked or ignored content is refused before anything
// changes: converting deletes the work tree, and that content exists nowhere
// else.
Result<db::Project> import_folder(app::AppState& state, const std::filesystem::path& folder,
                                  const std::optional<std::string>& name);

}  // namespace quaverlin::projects
