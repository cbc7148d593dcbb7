#pragma once
// What happens to sessions whose branch vanished from origin, judged from
// the remote-tracking refs as the last fetch left them: a branch whose last
// seen commit now lives under another name was renamed, and the session
// adopts the name; otherwise it was deleted, and the session loses its
// publish pointers (never its work). Then every session of the project has
// its transactional state refreshed.

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "error/app_error.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::session_registry {

// The registry and then `sessions_v2`; the registry is written first.
Result<void> update_session_branch_name(SessionManager& manager, std::string_view session_id,
                                        const std::string& branch_name);

// Sends "session:remote_branch_renamed" / "session:remote_branch_deleted".
// A project whose repository cannot be read is nothing to do.
Result<void> prune_deleted_remote_branch_state_for_project(SessionManager& manager, std::string_view project_id);

// The prune (a failure is logged), then the refresh of every registered
// session of the project, in registry order; the first refresh failure ends
// the pass. `home` holds the worktrees under "w".
Result<std::vector<db::SessionTransactionalStateRow>> refresh_project_transactional_states(
    SessionManager& manager, std::string_view project_id, const std::filesystem::path& home);

struct ProjectRefreshFailure {
  std::string project_id;
  AppError error;
};

// The same for each of `projects` in turn, from one look at the registry, so
// that a cycle costs in proportion to the sessions, not to projects times
// sessions; a project without sessions is skipped. Stops between projects
// when `stop` is requested. Returns the projects whose pass failed.
std::vector<ProjectRefreshFailure> refresh_transactional_states(SessionManager& manager,
                                                                const std::vector<db::Project>& projects,
                                                                const std::filesystem::path& home,
                                                                std::stop_token stop = {});

}  // namespace quaverlin::session_registry
