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
//
// A folder without an origin needs a connected account: a new repository is
// created on its forge, becomes `origin`, and the current branch is pushed
// there before the folder is converted.
struct ImportPublishOptions {
  std::optional<std::string> token_id;
  std::optional<std::string> repo_name;  // default: the folder's name, else "untitled"
  std::optional<std::string> organization;
  bool is_personal = true;
  bool is_private = true;
  std::optional<std::string> description;
  std::optional<std::string> project_key;
};

Result<db::Project> import_folder(app::AppState& state, const std::filesystem::path& folder,
                                  const std::optional<std::string>& name, const ImportPublishOptions& publish = {});

}  // namespace quaverlin::projects
