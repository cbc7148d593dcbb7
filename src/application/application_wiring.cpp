#include "application/application_wiring.hpp"

#include "issue_commands/session_tracker.hpp"
#include "projects/file_sync_manager.hpp"

#include <memory>
#include <utility>

#include "agent_config_commands/agent_startup.hpp"
#include "agents/agent_start.hpp"
#include "application/environment_wiring.hpp"
#include "application/mcp_wiring.hpp"
#include "base_update/line_push_store.hpp"
#include "base_update/operations.hpp"
#include "base_update/resolver_sandbox.hpp"
#include "checkpoint_commands/session_ref_pushes.hpp"
#include "forge_commands/pull_request_refresh.hpp"
#include "forge_commands/session_forge_connector.hpp"
#include "application/session_wiring.hpp"
#include "application/project_jobs.hpp"
#include "mcp_server_commands/mcp_server_commands.hpp"
#include "projects/file_sync_manager.hpp"
#include "environment/git_code_policy.hpp"
#include "session_registry/repository_code_check.hpp"
#include "session_registry/session_manager.hpp"
#include "startup_migration/startup_migration_commands.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/agent_sandbox.hpp"
#include "terminal_commands/pty_commands.hpp"
#include "terminal_commands/scrollback.hpp"
#include "web_remote/remote_commands.hpp"

namespace quaverlin::application {
namespace {

// The terminal manager's hooks: the agent runtime's, and the end of an
// agent's terminal revoking the MCP token its start issued and taking what a
// sandboxed agent staged into the repository's store.
terminal::PtyManagerHooks terminal_hooks(app::AppState& state) {
  auto hooks = agents::agent_pty_hooks(&state.db());
  hooks.terminal_ended = terminal_commands::agent_terminal_ended;
  hooks.keep_scrollback = terminal_commands::scrollback_keeper(state);
  return hooks;
}

}  // namespace

void install_application_slots(app::AppState& state, const std::filesystem::path& data_dir) {
  // git runs the code a repository's configuration names only for projects
  // whose code the user allowed.
  environment::set_repository_code_check(session_registry::project_repository_code_check(state.shared_db()));
  auto sessions = std::make_shared<session_registry::SessionManager>(data_dir, state.shared_db());
  sessions->set_app_handle(state.shared_events());
  state.publish_sessions(std::move(sessions));
  mcp_server_commands::give_new_sessions_their_mcp_values(state);

  auto terminals = std::make_shared<terminal::PtyManager>();
  terminals->set_app(&state.events());
  terminals->set_hooks(terminal_hooks(state));
  state.publish_terminals(std::move(terminals));

  auto file_sync = std::make_shared<projects::FileSyncManager>(state);
  file_sync->set_env_file_changed_hook(mcp_server_commands::resync_mcp_servers_after_env_change);
  state.publish_file_sync(std::move(file_sync));

  install_process_manager(state);
  // A sandboxed session's resolver agent runs in the sandbox its agents run in.
  base_update::set_resolver_sandbox({terminal_commands::wrap_in_sandbox, terminal_commands::unregister_sandbox_session});
  forge_commands::install_session_forge_connector();
  issue_commands::connect_trackers_to_session_creation();
}

startup::StartupHooks application_startup_hooks(bool headless, HeadlessAccessAnnounce announce) {
  startup::StartupHooks hooks;
  // The window's front end does not answer the migration preflight either:
  // the program settles it itself.
  hooks.settle_startup_migration = startup_migration::settle_startup_migration_without_front_end;
  if (headless) {
    // Headless, the web remote is the front end: it starts before the
    // migration gate so that a failed migration can be settled through it.
    hooks.early_front_ends.push_back(
        [announce = std::move(announce)](app::AppState& state) { start_headless_front_end(state, announce); });
  }
  hooks.auto_start_web_remote = web_remote::start_web_remote_if_enabled;
  // The agents are known before the sessions load and before "ready"; only
  // their MCP registrations are made current beside start-up.
  hooks.check_agent_executables = agent_config_commands::check_agent_executables;
  hooks.startup_passes.push_back(
      {"agent MCP registrations", std::chrono::minutes(5), agent_config_commands::run_agent_mcp_registrations});
  hooks.servers.push_back(mcp_server_starter());
  // A stalled origin fails each retry at the session push's own bound (and
  // shutdown at once) instead of holding a session's push turn for good; an
  // entry cut short stays queued for the next pass.
  hooks.worker_jobs.push_back({"rewritten line pushes", std::chrono::minutes(5),
                               [](app::AppState& state, std::stop_token stop) {
                                 (void)base_update::retry_pending_line_pushes(
                                     state, std::move(stop), checkpoint_commands::SessionRefPushes::kDefaultDeadline);
                                 return Result<void>{};
                               }});
  // A blocked update keeps its claim on origin while no Base pane renews it,
  // so no other device takes the session over meanwhile.
  hooks.worker_jobs.push_back({"base-update claim renewals", std::chrono::minutes(5),
                               [](app::AppState& state, std::stop_token stop) {
                                 base_update::renew_base_update_claims(state, std::move(stop));
                                 return Result<void>{};
                               }});
  // The pass runs on a task of its own: a slow forge never holds up the loop.
  hooks.worker_jobs.push_back({"pull-request refresh", std::chrono::seconds(5), [](app::AppState& state, std::stop_token) {
                                 (void)forge_commands::start_pull_request_refresh_pass(state);
                                 return Result<void>{};
                               }});
  add_environment_hooks(hooks);
  add_project_jobs(hooks);
  // The session load is among these start-up steps, and the restore below
  // must stay after it: the steps run in the order they are added, and a
  // stored push whose session is not registered yet is not queued.
  add_session_startup(hooks);
  // After the sessions are registered, before any command can start an
  // update: the pushes origin had not taken when the program last ended go
  // back into the retry's queue, where an update of the same line finds them.
  hooks.before_servers.push_back([](app::AppState& state) { (void)base_update::restore_line_pushes(state); });
  // Each project folder's steps, in order: the substrate sync fetches what
  // the deletion aggregation works on; the configuration branch comes last.
  hooks.group_jobs = {substrate_sync_job(), deletion_aggregation_group_job(), config_sync_job(), git_wiki_fetch_job()};
  return hooks;
}

}  // namespace quaverlin::application
