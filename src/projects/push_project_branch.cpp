#include "projects/push_project_branch.hpp"

#include "db/projects.hpp"
#include "environment/branch_turn.hpp"
#include "environment/push.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/remote_stop.hpp"
#include "environment/repository.hpp"

namespace quaverlin::projects {

namespace {

// A short branch name as git accepts it; also keeps the name from reading as
// a refspec of its own (":", "*", a leading "+").
bool valid_branch_name(const std::string& branch) {
  if (branch.empty() || branch.starts_with('-') || branch.starts_with('+')) return false;
  environment::ensure_git_library();
  int valid = 0;
  if (git_reference_name_is_valid(&valid, ("refs/heads/" + branch).c_str()) != 0) return false;
  return valid != 0;
}

}  // namespace

Result<void> push_project_branch(app::AppState& state, const std::string& project_id, const std::string& branch,
                                 const environment::ForgeTokenLookup& tokens) {
  if (!valid_branch_name(branch)) return fail(AppError::invalid_operation("Invalid branch name: " + branch));
  std::string path;
  {
    auto db = state.db().get();
    if (!db) return fail(db.error());
    auto project = db::fetch_project(*db->pool, project_id);
    if (!project) return fail(project.error());
    path = project->path;
  }
  auto repo = environment::open_repository(path);
  if (!repo) return fail(repo.error());
  // A branch of any size may take long to go out; an origin gone silent
  // ends the push with an error the user sees instead of a push that never
  // returns, and so does the program's stop.
  const std::stop_token stop = state.runtime().stop_token();
  const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, stop);
  const auto turn = environment::wait_for_branch_turn(repo->get(), branch, stop);
  if (!turn) return fail(environment::closing_error("Pushing '" + branch + "'", "Push it again"));
  auto pushed = environment::push_branch(repo->get(), branch, tokens, environment::PushMode::fast_forward);
  if (!pushed && environment::stopped_by(limits, stop)) {
    return fail(environment::closing_error("Pushing '" + branch + "'", "Push it again"));
  }
  return pushed;
}

}  // namespace quaverlin::projects
