#pragma once
// Registering a folder that holds a git repository as a project: its history
// goes to origin (a new forge repository when it has none), the folder
// becomes the project's bare repository, and the request's branches and
// commands are committed as the project's configuration.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"
#include "projects/import_config.hpp"
#include "records/describe.hpp"

namespace quaverlin::projects {

struct ImportProjectRequest {
  std::string path;
  // The account whose credentials the pushes carry, and on whose forge a
  // folder without origin gets its new repository.
  std::optional<std::string> token_id;
  std::optional<std::string> repo_name;  // default: the folder's name, else "untitled"
  std::optional<std::string> organization;
  std::optional<bool> is_personal;  // default true
  std::optional<bool> is_private;   // default true
  std::optional<std::string> description;
  std::optional<std::string> project_key;
  std::optional<std::string> development_branch;
  std::optional<std::string> production_branch;
  std::optional<std::vector<CommandSpec>> startup_commands;
  std::optional<std::vector<CommandSpec>> init_commands;
  // The project's name as the user typed it; default: the folder's name.
  std::optional<std::string> name;
};

constexpr auto describe(records::tag<ImportProjectRequest>) {
  using R = ImportProjectRequest;
  return records::record<R>(
      "ImportProjectRequest", records::field("path", &R::path), records::field("token_id", &R::token_id),
      records::field("repo_name", &R::repo_name), records::field("organization", &R::organization),
      records::field("is_personal", &R::is_personal), records::field("private", &R::is_private),
      records::field("description", &R::description), records::field("project_key", &R::project_key),
      records::field("development_branch", &R::development_branch),
      records::field("production_branch", &R::production_branch),
      records::field("startup_commands", &R::startup_commands), records::field("init_commands", &R::init_commands),
      records::field("name", &R::name));
}

// Sends "import:progress" as it goes and "projects:created" at the end
// ("projects:updated" when an already registered folder gets an account).
//
// Nothing the user has is deleted: a folder that is a bare repository, lies
// inside another repository, holds uncommitted, untracked or ignored
// content, or has files but no repository is refused before anything
// changes, and so is a folder without origin when no account is named. An
// empty folder becomes a repository with a first commit. Pushes are never
// forced: a branch that origin refuses fails the import before the folder
// is converted.
Result<db::Project> import_folder(app::AppState& state, const ImportProjectRequest& request);

}  // namespace quaverlin::projects
