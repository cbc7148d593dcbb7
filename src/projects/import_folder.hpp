#pragma once
// Registering a folder that holds a git repository as a project: its history
// is copied into the project's own bare repository and goes to origin (a new
// forge repository when it has none), and the request's branches and
// commands are committed as the project's configuration, over origin's.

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
  // Whether the folder's branches go to its origin now (default: no). A
  // folder without origin always pushes to the repository made for it.
  std::optional<bool> push_branches;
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
      records::field("name", &R::name), records::field("push_branches", &R::push_branches));
}

// Sends "import:progress" as it goes and "projects:created" at the end
// ("projects:updated" when an already registered folder gets an account).
//
// The user's folder is never changed: the project gets a bare clone of it in
// the clone URL's repository folder (`project_repository_folder`), pointed
// at the folder's origin, and sessions work there. The folder's branches are
// the copy's branches (`adopt_copied_branches`); origin is then fetched,
// best effort, for its remote-tracking branches and its configuration
// branch, which the project starts from. Only a request that gives a branch
// or a command commits a configuration (`save_import_config`), so an import
// that asks nothing publishes nothing at the next configuration sync either.
// The row's clone URL is origin's without its user information. The folder's branches go
// to origin only when the request asks for it (`push_branches`), and so does
// the first commit a folder without any gets; the account
// is the one named, else the one saved for origin's host. A folder without origin
// needs an account, on whose forge a new repository becomes the project's
// origin; an empty folder's project starts from that new repository. A
// folder that is a bare repository or lies inside another repository, a
// clone URL that names no owner and repository, and an origin that is a
// checkout on this machine, which takes no push (`check_local_origin_is_bare`),
// are refused before anything is made, and so is a project repository folder that would share a folder
// with another project or the program's own folders (`check_folder_overlap`).
// Pushes are never forced: a branch that origin refuses fails the import and
// takes back what it made. The target is registered in its turn
// (`wait_for_folder_registration`): a clone or import of it under way is
// waited for, and its row taken. A repository made on the forge stays there: every
// failure after it ends with `created_on_forge_note`.
Result<db::Project> import_folder(app::AppState& state, const ImportProjectRequest& request);

}  // namespace quaverlin::projects
