#include "session_commands/session_teardown.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "base_update/operations.hpp"
#include "db/projects.hpp"
#include "domains/domain_system.hpp"
#include "environment/git_library.hpp"
#include "environment/merge_tool_files.hpp"
#include "environment/repository.hpp"
#include "environment_commands/environment_turn.hpp"
#include "environment_commands/session_environment.hpp"
#include "environment_commands/shared_commands.hpp"
#include "environments/process_manager.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/environments.hpp"
#include "events/payloads/sessions.hpp"
#include "logging/logger.hpp"
#include "projects/file_sync_manager.hpp"
#include "paths/paths.hpp"
#include "session_registry/post_create.hpp"
#include "session_registry/session_deletion.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/session_visibility.hpp"
#include "sharing/sharing_service.hpp"
#include "substrate/session_lock.hpp"
#include "substrate/worktree/materialize.hpp"
#include "terminal_commands/agent_sandbox.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/pty_commands.hpp"

namespace quaverlin::session_commands {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger("quaverlin_lib::acp::session::deletion"); }

// Another open session may hold the same name and keep its route.
bool name_served_elsewhere(const app::AppState& state, const std::string& session_id, const std::string& subdomain) {
  auto sessions = state.sessions();
  if (!sessions) return false;
  for (const auto& other : sessions->list_session_states()) {
    if (other.id != session_id && other.domain_active && other.assigned_port && other.subdomain == subdomain) {
      return true;
    }
  }
  return false;
}

// Every folder the session's worktree may be in: <home>/w/<short id>, and
// the folders older sessions still use in the data folder,
// workspaces/<session id> and worktrees/<project id>/<session id>.
std::vector<fs::path> session_worktree_places(const app::AppState& state, const std::string& session_id,
                                              const std::optional<db::SessionRecord>& record) {
  std::vector<fs::path> places{substrate::worktree::session_worktree_dir(
      paths::quaverlin_home_dir(), session_registry::session_short_id(session_id))};
  // Each id names one folder of its own, never one above.
  const auto one_name = [](std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
  };
  const fs::path data = state.data_dir();
  if (data.empty() || !one_name(session_id)) return places;
  places.push_back(data / "workspaces" / session_id);
  if (record && one_name(record->project_id)) places.push_back(data / "worktrees" / record->project_id / session_id);
  return places;
}

}  // namespace

void end_session_activity(app::AppState& state, const std::string& session_id,
                          const std::optional<db::SessionRecord>& record, const std::set<std::string>& ending_too) {
  terminal_commands::end_session_terminals(state, session_id);
  // A share of the session ends with it: its guests are told, and its relay
  // connection and forwarders stop. One still registering fails instead.
  if (auto sharing = state.sharing()) {
    sharing->cancel_starting(session_id);
    if (sharing->is_shared(session_id)) (void)sharing->revoke_share(session_id);
  }
  session_registry::stop_session_setup_runs(session_id);
  base_update::end_session_base_update_programs(state, session_id);
  // A merge tool opened from the session's merge panel works in its worktree.
  environment::end_merge_tools_in(session_worktree_places(state, session_id, record));
  // Every command of the session ends, shared ones too: a session that is
  // gone must not keep a server on a port the next session may be given. A
  // start of its environment in progress is waited for, then ended too.
  std::optional<environment_commands::EnvironmentTurn> environment_turn(
      environment_commands::wait_for_environment_turn(session_id));
  // The shared instances it ran that other sessions still use start again
  // in one of those, once its own turn is over.
  std::vector<environment_commands::SharedHandover> handovers;
  if (auto processes = state.processes()) {
    // The shared instances it used in other sessions: it uses them no more,
    // and one that no session with its environment on uses now ends, as at a
    // stop of its environment. (A session the registry no longer held was
    // ended, and so released what it used, when it left it.)
    std::vector<environments::ProcessManager::Stopping> released;
    // Held until its own have ended: no session joins one of them meanwhile.
    std::optional<environment_commands::EnvironmentTurn> shared_turn;
    const auto runs_for_others = [&] {
      return std::ranges::any_of(processes->running_commands(session_id), [&](const std::string& name) {
        return !processes->command_users(session_id, name).empty();
      });
    };
    if (auto sessions = state.sessions();
        sessions && record && (!processes->used_by(session_id).empty() || runs_for_others())) {
      shared_turn.emplace(environment_commands::wait_for_shared_commands_turn(record->project_id));
      handovers = environment_commands::shared_instances_used_by_others(*sessions, *processes, session_id, *shared_turn);
      // Not to a session that ends with it (its whole project does).
      for (auto& handover : handovers) {
        std::erase_if(handover.users, [&](const std::string& user) { return ending_too.contains(user); });
      }
      std::erase_if(handovers, [](const auto& handover) { return handover.users.empty(); });
      released = environment_commands::release_shared_instances(*sessions, *processes, session_id, *shared_turn);
    }
    const bool running = !processes->running_commands(session_id).empty() || !released.empty();
    processes->stop_session(session_id);
    shared_turn.reset();
    for (auto& ending : released) ending.wait();
    // Its recent lines are nobody's to read any more.
    processes->forget_session(session_id);
    if (running && record) {
      events::emit_event(state.events(), events::names::environments_shared_commands_changed,
                         events::payloads::SharedCommandsChangedPayload{record->project_id});
    }
  }
  // Only a route that still leads to the session's port is its own: one the
  // user added by hand under the same name stays.
  if (record && record->subdomain && record->assigned_port && !name_served_elsewhere(state, session_id, *record->subdomain)) {
    if (auto system = state.domains()) {
      system->remove_route_to(*record->subdomain, static_cast<std::uint16_t>(*record->assigned_port));
      log()->info("Removed domain routes for session {}: {}.zorv", session_id, *record->subdomain);
    }
  }
  // The names it had before a rename while its environment ran.
  environment_commands::drop_former_session_names(state, session_id);
  environment_turn.reset();
  if (record && !handovers.empty()) environment_commands::hand_over_shared_commands(state, *record, handovers);
}

std::vector<std::string> end_project_sessions(app::AppState& state, const std::string& project_id,
                                              const fs::path& bare) {
  auto sessions = state.sessions();
  std::set<std::string> ids;
  if (auto db = state.db().try_get()) {
    if (auto rows = db::list_project_session_ids(*db->pool, project_id)) ids.insert(rows->begin(), rows->end());
  }
  if (sessions) {
    for (const auto& record : sessions->list_session_states()) {
      if (record.project_id == project_id) ids.insert(record.id);
    }
  }
  auto repo = environment::open_repository(bare);
  for (const auto& id : ids) {
    std::optional<db::SessionRecord> record;
    if (sessions) record = sessions->get_session_state(id);
    // Out of the registry first, as every other ending does: a terminal
    // start waiting for its turn then finds the session gone.
    if (record) sessions->remove_session(id);
    end_session_activity(state, id, record, ids);
    if (record) {
      events::emit_event(state.events(), events::names::sessions_deleted,
                         events::payloads::SessionDeletedPayload{id, project_id});
    }
    // A checkpoint or a restore under way ends too: the project's folder may
    // be archived next, and must hold what it wrote.
    if (repo) {
      const auto sid = session_registry::session_short_id(id);
      (void)substrate::SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo->get())), sid);
    }
  }
  // The project's file watcher (its descriptors and its thread) goes with
  // the project: nothing else stops it once the rows are gone. Stopped once
  // the sessions' set-ups have ended, so that none is left watching.
  if (auto file_sync = state.file_sync()) file_sync->unwatch_project(project_id);
  return {ids.begin(), ids.end()};
}

void remove_project_session_worktrees(const fs::path& bare, const std::vector<std::string>& session_ids) {
  const fs::path home = paths::quaverlin_home_dir();
  for (const auto& id : session_ids) {
    const std::string sid = session_registry::session_short_id(id);
    if (auto removed = substrate::worktree::remove_session_worktree(bare, home, sid); !removed) {
      log()->warn("substrate worktree cleanup failed for session {} (short_sid {}): {}", id, sid,
                  removed.error().message);
    }
  }
}

void remove_project_session_files(const app::AppState& state, const std::string& project_id,
                                  const std::vector<std::string>& session_ids) {
  const fs::path data = state.data_dir();
  if (data.empty()) return;
  const auto recordings = recordings_folder(state);
  for (const auto& id : session_ids) session_registry::delete_session_files(data, recordings, id);
  terminal_commands::remove_project_npm_cache(data, project_id);
}

std::optional<fs::path> recordings_folder(const app::AppState& state) {
  const fs::path data = state.data_dir();
  if (data.empty()) return std::nullopt;
  return data / "recordings";
}

ProjectDeletionHold hold_project_for_deletion(const app::AppState& state, const std::string& project_id) {
  auto sessions = state.sessions();
  if (!sessions) return {};
  ProjectDeletionHold hold;
  hold.mutex = session_registry::project_teardown_lock(*sessions, project_id);
  hold.lock = std::unique_lock(*hold.mutex, std::try_to_lock);
  if (!hold.lock.owns_lock()) {
    log()->info("Project {}: waiting for the set-up of its new sessions to end before deleting it", project_id);
    hold.lock.lock();
  }
  hold.creation_mutex = sessions->get_keyed_creation_lock(project_id);
  hold.creation = std::unique_lock(*hold.creation_mutex, std::try_to_lock);
  if (!hold.creation.owns_lock()) {
    log()->info("Project {}: waiting for the creation of a session to end before deleting it", project_id);
    hold.creation.lock();
  }
  hold.refs_mutex = session_registry::project_refs_fetch_lock(*sessions, project_id);
  hold.refs = std::unique_lock(*hold.refs_mutex, std::try_to_lock);
  if (!hold.refs.owns_lock()) {
    log()->info("Project {}: waiting for a fetch of its substrate refs to end before deleting it", project_id);
    hold.refs.lock();
  }
  return hold;
}

}  // namespace quaverlin::session_commands
