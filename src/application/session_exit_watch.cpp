#include "application/session_exit_watch.hpp"

#include <optional>

#include "db/environments.hpp"
#include "db/sessions.hpp"
#include "domains/domain_system.hpp"
#include "environment_commands/environment_turn.hpp"
#include "environment_commands/session_environment.hpp"
#include "environments/process_manager.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/sessions.hpp"
#include "logging/logger.hpp"
#include "mcp_server_commands/mcp_server_commands.hpp"
#include "runtime/runtime.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::application {

void deactivate_exited_session(app::AppState& state, const std::string& session_id) {
  auto log = logging::logger("quaverlin_lib");
  log->info("All processes exited for session {}; deactivating", session_id);
  auto sessions = state.sessions();
  if (!sessions) return;
  // After a start or stop in progress, and only while nothing of the
  // session runs: a notice can come from a quick first command of a start
  // that goes on with the next, or wait behind a start that came since.
  const auto turn = environment_commands::wait_for_environment_turn(session_id);
  if (auto processes = state.processes(); processes && !processes->running_commands(session_id).empty()) {
    log->info("Session {} runs commands again; it stays active", session_id);
    return;
  }

  if (const auto entry = sessions->get_session_state(session_id); entry && entry->subdomain && entry->assigned_port) {
    if (auto domains = state.domains()) {
      domains->remove_route_to(*entry->subdomain, static_cast<std::uint16_t>(*entry->assigned_port));
    }
  }
  // And the names it had before a rename while its commands ran.
  environment_commands::drop_former_session_names(state, session_id);

  auto db = state.db().try_get();
  Result<void> stored = db ? db::set_session_domain_active(*db, session_id, false)
                           : Result<void>(fail(AppError::internal("Database not initialized")));
  if (!stored) {
    log->error("Failed to deactivate session {}: {}", session_id, stored.error().text());
    return;
  }
  sessions->update_session(session_id, [](db::SessionRecord& record) { record.domain_active = false; });

  const auto entry = sessions->get_session_state(session_id);
  if (!entry) return;
  std::optional<std::string> project_id;
  if (entry->environment_id.empty()) {
    project_id = entry->project_id;
  } else if (auto environment = db::fetch_environment(*db->pool, entry->environment_id)) {
    project_id = environment->project_id;
  }
  events::emit_event(state.events(), events::names::sessions_updated,
                     events::payloads::SessionDomainActivePayload{session_id, false});
  if (!project_id) return;

  // The agents' MCP configuration may carry values of the environment.
  events::emit_event(state.events(), events::names::project_env_changed, *project_id);
  if (auto synced = mcp_server_commands::sync_project_mcp_servers(state, *project_id); !synced) {
    log->warn("Failed to resync project MCP servers after environment change for {}: {}", *project_id,
              synced.error().text());
  }
}

void watch_session_process_exits(app::AppState& state, std::shared_ptr<SessionExitChannel> notices) {
  state.runtime().spawn_detached_thread(
      "session process-exit watcher", [&state, notices = std::move(notices)](std::stop_token stop) {
        // Stopping the runtime closes the channel, which wakes the wait.
        std::stop_callback closing(stop, [&notices] { notices->close(); });
        while (auto notice = notices->receive()) {
          if (stop.stop_requested()) break;
          deactivate_exited_session(state, *notice);
        }
      });
}

}  // namespace quaverlin::application
