#include "environment_commands/init_retry.hpp"

#include <stop_token>

#include "db/environments.hpp"
#include "db/projects.hpp"
#include "environment_commands/workspace_path.hpp"
#include "environments/process_manager.hpp"
#include "logging/logger.hpp"
#include "projects/config_branch.hpp"
#include "runtime/runtime.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/post_create.hpp"
#include "session_registry/review_sessions.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::environment_commands {

namespace {

auto log() { return logging::logger("quaverlin_lib::domain::environments"); }

}  // namespace

Result<void> retry_init_commands(app::AppState& state, const std::string& session_id) {
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  auto session = sessions->get_session_state(session_id);
  if (!session) return fail(AppError::not_found("Session not found"));
  auto db = state.db().get();
  if (!db) return fail(db.error());
  std::string project_id = session->project_id;
  if (!session->environment_id.empty()) {
    auto environment = db::fetch_environment(*db->pool, session->environment_id);
    if (!environment) return fail(environment.error());
    project_id = environment->project_id;
  }
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  auto worktree = require_session_workspace_path(state, session_id);
  if (!worktree) return fail(worktree.error());
  // A review of a fork's pull request runs none of the fork's code: its set-up
  // was refused at its start, and is again, whatever the project's consent.
  if (!session_registry::session_code_may_run(*session)) {
    return fail(AppError::invalid_operation(session_registry::fork_review_refusal("the fork's init commands")));
  }

  // One run of the session's set-up at a time: a second copy of the
  // commands beside one still running would work on the same files (two
  // installs filling one folder), and the first run's lines would go.
  // Found under the project's lock, as the set-up after creation is: a
  // deletion of the project ends its sessions under it.
  std::unique_lock live(*session_registry::project_teardown_lock(*sessions, project_id));
  auto setup = session_registry::begin_exclusive_session_setup_run(*sessions, session_id);
  live.unlock();
  if (!setup) return fail(setup.error());

  auto processes = state.processes();
  if (processes) processes->clear_logs(session_id);

  state.runtime().spawn_detached(
      "init commands " + session_id,
      [&state, processes, session_id, project_id, bare = project->path, folder = *worktree,
       setup = std::move(*setup)](std::stop_token stop) {
        // The commands end with the session: its end stops the run.
        const auto keep_going = [&setup, &stop] { return setup->goes_on(stop); };
        if (!keep_going()) return;
        auto config = projects::load_project_config_or_default(bare);
        if (!config) {
          log()->warn("Failed to load project config for init commands: {}", config.error().display());
          return;
        }
        auto db = state.db().try_get();
        if (!db) return;
        // The commands came with the repository: the runner runs them only
        // with the project's consent for their current content, and
        // otherwise says which setting allows them.
        auto consent = session_registry::read_project_code_consent(*db->pool, project_id, *config);
        // A fork's review was refused above: what runs here is the
        // project's own code.
        session_registry::InitCommandsRun run{folder, session_id, *config, consent && consent->granted, false,
                                              state.shared_events()};
        run.keep_line = [processes, session_id](const environments::LogLine& line) {
          if (processes) processes->append_log(session_id, line);
        };
        run.keep_going = keep_going;
        run.version_managers = {std::make_shared<session_registry::DbProjectConsent>(state.shared_db()), project_id};
        (void)session_registry::run_init_commands(run);
      });
  return {};
}

}  // namespace quaverlin::environment_commands
