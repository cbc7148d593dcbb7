#include "project_commands/project_deletion_commands.hpp"

#include <string>

#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "commands/git_commands.hpp"
#include "db/projects.hpp"
#include "ids/short_sid.hpp"
#include "paths/paths.hpp"
#include "projects/deletion_safety.hpp"

namespace quaverlin::project_commands {

using app::AppState;
using commands::arg;
using commands::command;

namespace {

// Only the database can fail the check; everything on disk and at origin is
// looked at as far as it can be, and what could not be is reported unsafe.
Result<projects::ProjectDeletionSafety> check_project_deletion_safety(AppState& state, const std::string& project_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  auto sessions = db::list_project_session_ids(*db->pool, project_id);
  if (!sessions) return fail(sessions.error());
  projects::DeletionSafetyInput input;
  input.project_folder = project->path;
  input.stop = state.runtime().stop_token();
  const auto home = paths::quaverlin_home_dir();
  for (const auto& id : *sessions) input.session_worktrees.push_back(home / "w" / ids::short_sid_for(id));
  // Without the account origin is still asked, as anyone may ask it.
  if (auto tokens = commands::project_account(state, project_id)) input.tokens = std::move(*tokens);
  return projects::check_deletion_safety(input);
}

}  // namespace

void register_project_deletion_commands(commands::CommandTable& t) {
  t.add(command("check_project_deletion_safety", [](AppState& s, std::string project_id) {
    return check_project_deletion_safety(s, project_id);
  }, arg<std::string>("project_id")));
}

}  // namespace quaverlin::project_commands
