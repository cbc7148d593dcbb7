#include "project_commands/project_repair_commands.hpp"

#include <string>

#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "db/projects.hpp"
#include "environment/credentials.hpp"
#include "environment/repository.hpp"
#include "projects/bare_repair.hpp"
#include "projects/clone_url.hpp"
#include "projects/delete_project.hpp"

namespace quaverlin::project_commands {

using app::AppState;
using commands::arg;

namespace {

// The project's folder is its bare repository, the one that holds the
// substrate refs; the clone URL says where a fresh copy comes from.
Result<projects::SubstrateBareRepairResult> repair_project_substrate_bare(AppState& state, const std::string& project_id,
                                                                          bool confirm_reclone) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  const std::string url = project->clone_url.value_or("");
  if (url.empty()) {
    return fail(AppError::invalid_operation(
        "Project has no remote clone URL; cannot repair a substrate bare repo without origin."));
  }
  if (!projects::parse_clone_url(url) || project->path.empty()) {
    return fail(AppError::internal("Cannot derive substrate bare path from clone URL " +
                                   environment::redact_url_credentials(url)));
  }
  // The fresh copy comes from the repository's origin while its
  // configuration still reads: a token written into the URL is there, not in
  // the row.
  std::string from = url;
  if (auto repo = environment::open_repository(project->path)) {
    from = environment::get_origin_url(repo->get()).value_or(from);
  }
  // Asked as deletion asks it, before the folder moves: a repository the
  // user registered is never deleted by a re-clone, only kept beside it.
  const auto made_by = projects::folder_made_by_program(state, project->path)
                           ? projects::RepairedFolder::made_by_program
                           : projects::RepairedFolder::the_users;
  return projects::repair_substrate_bare(project->path, from, confirm_reclone, made_by, state.runtime().stop_token());
}

}  // namespace

void register_project_repair_commands(commands::CommandTable& t) {
  // It can delete and re-download a repository: the desktop only.
  t.add(commands::desktop_command("repair_project_substrate_bare", [](AppState& s, std::string project_id,
                                                                     bool confirm_reclone) {
    return repair_project_substrate_bare(s, project_id, confirm_reclone);
  }, arg<std::string>("project_id"), arg<bool>("confirm_reclone")));
}

}  // namespace quaverlin::project_commands
