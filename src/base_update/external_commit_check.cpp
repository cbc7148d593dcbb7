/*
 * Asks origin whether a session's branch carries commits from outside, after working out where the
 * session would publish. The target is resolved first from the session, then its project, then the
 * project's credentials, and any missing piece ends the check with an error. Only then is origin
 * inspected, under a deadline that can cut a silent connection.
 */
#include "base_update/external_commit_check.hpp"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "commands/git_commands.hpp"
#include "db/projects.hpp"
#include "environment/remote_deadline.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/ids.hpp"

namespace quaverlin::base_update {

namespace {

bool blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

// Where a publish of the session would go: its branch, its project's bare
// repository and the project's credentials.
struct PublishTarget {
  std::string short_sid;
  std::string branch_name;
  std::filesystem::path bare;
  environment::ForgeTokenLookup tokens;
};

Result<PublishTarget> resolve_publish_target(app::AppState& state, std::string_view session_id) {
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  auto session = sessions->get_session_state(session_id);
  if (!session) return fail(AppError::not_found(fmt::format("Session {} not found", session_id)));
  // Tested here so that the dereference of branch_name at the end can't meet an empty optional.
  if (!session->branch_name || session->branch_name->empty()) {
    return fail(AppError::invalid_operation(
        fmt::format("Session {} has no branch_name; publish needs a target branch", session_id)));
  }
  PublishTarget target;
  {
    // The database handle and the project live only in this block, so both are gone before the
    // credentials are looked up.
    auto db = state.db().get();
    if (!db) return fail(AppError::internal("Database not initialized"));
    auto project = db::fetch_project(*db->pool, session->project_id);
    if (!project) return fail(AppError::not_found(fmt::format("Project {} not found", session->project_id)));
    if (blank(project->clone_url)) {
      return fail(AppError::invalid_operation(fmt::format(
          "Project {} has no clone URL; this action requires a Git-backed repository", session->project_id)));
    }
    // The project's folder is its bare repository: the substrate lives there.
    target.bare = project->path;
  }
  auto tokens = commands::project_account(state, session->project_id);
  if (!tokens) return fail(tokens.error());
  target.tokens = std::move(*tokens);
  target.short_sid = substrate::short_sid_for(session->id);
  target.branch_name = *session->branch_name;
  return target;
}

}  // namespace

Result<std::optional<substrate::publish::ExternalBranchState>> check_session_external_commits(
    app::AppState& state, std::string_view session_id) {
  // Comes before the target is resolved, so while offline even a session without a branch name
  // gets an empty answer and no error.
  if (!state.network_online().load()) return std::optional<substrate::publish::ExternalBranchState>{};
  auto target = resolve_publish_target(state, session_id);
  if (!target) return fail(target.error());
  try {
    // It may fetch the branch's outside commits, so no total limit; a silent
    // origin ends the check with an error that says so.
    const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, state.runtime().stop_token());
    // `limits` isn't passed to this call but is asked afterwards whether it cut the work, so it
    // has to be built before the inspection and outlive it.
    auto inspected =
        substrate::publish::inspect_external_commits(target->bare, target->short_sid, target->branch_name, target->tokens);
    // Tested ahead of the general failure so that a cut connection is reported as a git error with
    // its reason. An inspection that succeeded is returned whatever the deadline says.
    if (!inspected && limits.cut()) {
      return fail(AppError::git(fmt::format("Checking origin for commits made outside Quaverlin stopped: {}",
                                            *limits.cut())));
    }
    if (!inspected) return fail(AppError::internal("external commit check failed: " + inspected.error().message));
    return std::move(*inspected);
  } catch (const std::exception& e) {
    // An exception from the inspection becomes an ordinary error result; target resolution runs
    // outside this try block.
    return fail(AppError::internal(fmt::format("external commit check task failed: {}", e.what())));
  }
}

}  // namespace quaverlin::base_update
