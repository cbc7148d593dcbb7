#pragma once
// Starting a project from nothing: a new empty repository on the forge of a
// connected account, the matching bare repository in the clone folder with a
// first commit on `main`, `origin` pointing at the forge, `main` and the
// chosen development and production branches pushed, the project row, and
// the chosen branches and commands committed as the project's configuration.
// The front end follows it through "import:progress". It stops at the first
// failing step. The forge repository stays (removing it would take rights the
// account may lack, and it is the user's): every failure after its creation
// says so, ending in " (the repository <clone URL> was created on the forge
// and stays there)" (a push the program's stop cut asks to clone it once the
// program started again), so the user clones it or deletes it there. The bare repository
// folder, and the empty folders on the way to it, are removed when this call
// made them and the project was not registered: they hold only the first
// commit, and a retry under the same name finds no folder in its way. A folder
// that stood there before is refused ("Directory already exists") and kept.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"
#include "projects/import_config.hpp"
#include "records/describe.hpp"

namespace quaverlin::projects {

struct CreateNewProjectRequest {
  std::string token_id;
  std::string repo_name;
  std::optional<std::string> organization;
  bool is_personal = true;
  bool is_private = true;
  std::optional<std::string> project_key;
  std::optional<std::string> description;
  std::optional<std::string> development_branch;
  std::optional<std::string> production_branch;
  std::optional<std::vector<CommandSpec>> startup_commands;
  std::optional<std::vector<CommandSpec>> init_commands;
};

constexpr auto describe(records::tag<CreateNewProjectRequest>) {
  using R = CreateNewProjectRequest;
  return records::record<R>(
      "CreateNewProjectRequest", records::field("token_id", &R::token_id), records::field("repo_name", &R::repo_name),
      records::field("organization", &R::organization), records::field("is_personal", &R::is_personal),
      records::field("private", &R::is_private), records::field("project_key", &R::project_key),
      records::field("description", &R::description), records::field("development_branch", &R::development_branch),
      records::field("production_branch", &R::production_branch),
      records::field("startup_commands", &R::startup_commands), records::field("init_commands", &R::init_commands));
}

Result<db::Project> create_new_project(app::AppState& state, const CreateNewProjectRequest& request);

// What every failure after a forge repository was made for a project ends
// with: " (the repository <clone URL> was created on the forge and stays
// there)".
std::string created_on_forge_note(std::string_view clone_url);

}  // namespace quaverlin::projects
