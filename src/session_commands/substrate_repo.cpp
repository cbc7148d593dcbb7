#include "session_commands/substrate_repo.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "commands/git_commands.hpp"
#include "environment/remote_deadline.hpp"
#include "logging/logger.hpp"
#include "session_commands/session_launch.hpp"
#include "session_registry/post_create.hpp"
#include "substrate/bare_fetch.hpp"

namespace quaverlin::session_commands {

Result<SubstrateRepo> substrate_repo_for_project(app::AppState& state, const std::string& project_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(AppError::not_found("Project " + project_id + " not found"));
  SubstrateRepo repo{*project, std::nullopt};
  if (project->clone_url && !project->clone_url->empty() && !project->path.empty()) repo.bare = project->path;
  return repo;
}

Result<SubstrateRefsHold> fetch_substrate_refs_best_effort(app::AppState& state, const SubstrateRepo& repo,
                                                           std::string_view label) {
  auto log = logging::logger("quaverlin_lib::domain::substrate_picker");
  // The fetch writes into the project's repository (its objects, its refs,
  // its hook, its remote): under the project's fetch lock, shared with other
  // fetches and held alone by a deletion, and only while the project is
  // still there, so that it neither meets a deletion that archives or
  // removes the folder nor brings the folder back after one. A deletion
  // that waits already goes first: this fetch then finds the project gone.
  run_launch_hook(LaunchPoint::refs_fetch_planned, repo.project.id);
  SubstrateRefsHold live;
  if (auto sessions = state.sessions()) {
    live.mutex = session_registry::project_refs_fetch_lock(*sessions, repo.project.id);
    live.lock = std::shared_lock(*live.mutex, std::try_to_lock);
    if (!live.lock.owns_lock()) {
      log->info("{}: waiting for the deletion of project {} before fetching its substrate refs", label,
                repo.project.id);
      live.lock.lock();
    }
  }
  if (auto db = state.db().try_get()) {
    if (auto project = db::fetch_project(*db->pool, repo.project.id); !project) {
      log->debug("{}: skipped substrate ref fetch; {}", label, project.error().display());
      if (project.error().code() == error::ErrorCode::not_found) return fail(project.error());
      return live;
    }
  }
  if (!repo.bare) return live;
  run_launch_hook(LaunchPoint::refs_fetch, repo.project.id);
  auto tokens = commands::project_account(state, repo.project.id);
  if (!tokens) log->debug("{}: skipped substrate ref fetch; auth lookup failed: {}", label, tokens.error().display());
  const environment::ForgeTokenLookup none = [](std::string_view) {
    return std::optional<environment::GitCredentials>{};
  };
  // Best effort: a remote that stalls fails the fetch at the deadline, and
  // the program's stop ends it early; the local refs serve either way.
  environment::RemoteDeadline limit(kSubstrateRefsFetchDeadline, state.runtime().stop_token());
  if (auto fetched = substrate::fetch_substrate_refs(*repo.bare, *repo.project.clone_url, tokens ? *tokens : none);
      !fetched) {
    log->debug("{}: substrate ref fetch failed; using local refs: {}", label, fetched.error());
  } else {
    live.fetched = true;
  }
  return live;
}

double substrate_session_last_activity(git_repository* bare, const std::string& short_sid) {
  git_reference_iterator* raw = nullptr;
  const std::string glob = "refs/quaverlin/sessions/" + short_sid + "/*";
  if (git_reference_iterator_glob_new(&raw, bare, glob.c_str()) != 0) return 0;
  std::int64_t newest = 0;
  git_reference* ref = nullptr;
  while (git_reference_next(&ref, raw) == 0) {
    git_object* object = nullptr;
    if (git_reference_peel(&object, ref, GIT_OBJECT_COMMIT) == 0) {
      newest = std::max<std::int64_t>(newest, git_commit_time(reinterpret_cast<git_commit*>(object)));
      git_object_free(object);
    }
    git_reference_free(ref);
  }
  git_reference_iterator_free(raw);
  return static_cast<double>(newest) * 1000.0;
}

}  // namespace quaverlin::session_commands
