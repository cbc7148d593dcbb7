/*
 * Registers the command that pushes a project's branch and carries it out. The project's account
 * comes first, then its folder from the database, then the branch name check and the repository,
 * and the push runs last; the first step to fail ends the command with its own error, before
 * anything is sent.
 */
#include "project_commands/branch_push_commands.hpp"

#include "commands/command_row.hpp"
#include "commands/git_commands.hpp"
#include "db/projects.hpp"
#include "environment/push.hpp"
#include "environment/repository.hpp"

namespace quaverlin::project_commands {

Result<void> push_project_branch(app::AppState& state, const std::string& project_id, const std::string& branch) {
  auto tokens = commands::project_account(state, project_id);
  if (!tokens) return fail(tokens.error());
  std::string folder;
  {
    // Only the path is copied out of this block, so the database handle is gone before the push,
    // which may wait on the network.
    auto db = state.db().get();
    if (!db) return fail(db.error());
    auto project = db::fetch_project(*db->pool, project_id);
    if (!project) return fail(project.error());
    folder = project->path;
  }
  // The name becomes part of a refspec: only a plain branch name may pass.
  if (auto valid = environment::check_branch_name(branch); !valid) return fail(valid.error());
  auto repo = environment::open_repository(folder);
  if (!repo) return fail(repo.error());
  return environment::push_branch(repo->get(), branch, *tokens, environment::PushMode::fast_forward);
}

void register_project_branch_commands(commands::CommandTable& t) {
  using commands::arg;
  using commands::command;
  t.add(command("push_project_branch", [](app::AppState& s, std::string project_id, std::string branch) {
    return push_project_branch(s, project_id, branch);
  }, arg<std::string>("project_id"), arg<std::string>("branch")));
}

}  // namespace quaverlin::project_commands
