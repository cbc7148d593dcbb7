#include "session_commands/session_deletion_commands.hpp"

#include <filesystem>
#include <mutex>
#include <optional>

#include <git2.h>

#include "commands/git_commands.hpp"
#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "projects/file_sync_manager.hpp"
#include "db/sessions.hpp"
#include "environment/branch_names.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/sessions.hpp"
#include "paths/paths.hpp"
#include "runtime/runtime.hpp"
#include "session_commands/session_launch.hpp"
#include "session_commands/session_teardown.hpp"
#include "session_registry/session_restore.hpp"
#include "session_registry/session_visibility.hpp"
#include "substrate/ids.hpp"
#include "substrate/zorv/payload_tree.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/recording_format.hpp"
#include "terminal/terminal_history.hpp"

namespace quaverlin::session_commands {

namespace fs = std::filesystem;
using session_registry::SessionManager;

namespace {

void announce_deleted(app::AppState& state, const std::string& session_id, std::optional<std::string> project_id) {
  events::emit_event(state.events(), events::names::sessions_deleted,
                     events::payloads::SessionDeletedPayload{session_id, std::move(project_id)});
}

std::optional<environment::ForgeTokenLookup> credentials_for(app::AppState& state, const std::string& project_id) {
  auto tokens = commands::project_account(state, project_id);
  if (!tokens) return std::nullopt;
  return std::move(*tokens);
}

// Stops the project's file watch once none of its sessions is open.
void unwatch_project_if_unused(app::AppState& state, const std::string& project_id) {
  projects::unwatch_project_if_unused(state, project_id);
}

}  // namespace

Result<session_registry::DeletionOutcome> delete_session(app::AppState& state, const std::string& session_id,
                                                         bool delete_remote_branch) {
  std::optional<std::string> project_id;
  if (auto sessions = state.sessions()) {
    if (auto record = sessions->get_session_state(session_id)) project_id = record->project_id;
  }
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  auto removed = session_registry::soft_delete_session(**sessions, session_id);
  // A refused deletion leaves the agent and everything else running.
  if (!removed) return fail(removed.error());
  end_session_activity(state, session_id, *removed);
  announce_deleted(state, session_id, project_id);
  if (project_id) unwatch_project_if_unused(state, *project_id);
  // A session closed before (out of the registry) is cleaned up from its
  // row all the same: its worktree, and its branch on origin when asked.
  if (!*removed) {
    if (auto db = (*sessions)->try_database()) {
      if (auto row = session_registry::load_session_row_for_deletion(*db->pool, session_id)) *removed = std::move(*row);
    }
  }
  if (!*removed) return session_registry::DeletionOutcome{};
  auto manager = *sessions;
  const auto options_for = [&state, delete_remote_branch](const db::SessionRecord& record, std::stop_token stop) {
    session_registry::UserDeleteOptions options;
    options.remove_remote_branch = delete_remote_branch;
    options.stop = std::move(stop);
    options.credentials = credentials_for(state, record.project_id);
    options.home = paths::quaverlin_home_dir();
    options.worktree_locks = &state.worktree_locks();
    return options;
  };
  if (delete_remote_branch) {
    // The user asked for the branch to go from origin too: the answer waits
    // for that (a minute at most, or the program's stop) and tells what kept
    // the branch there, as nothing tries again.
    const db::SessionRecord& record = **removed;
    return session_registry::user_delete_session(*manager, record.id, record,
                                                 options_for(record, state.runtime().stop_token()));
  }
  // Only local clean-up and the marker's push are left: they run after the answer.
  state.runtime().spawn_detached("user delete " + session_id,
                                 [manager, record = **removed, options_for](std::stop_token stop) {
                                   (void)session_registry::user_delete_session(*manager, record.id, record,
                                                                               options_for(record, std::move(stop)));
                                 });
  return session_registry::DeletionOutcome{};
}

Result<session_registry::DeletionOutcome> permanently_delete_session(app::AppState& state,
                                                                     const std::string& session_id,
                                                                     bool delete_remote_branch) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  SessionManager& manager = **sessions;
  // Held to the end, pushes included: a restore, which takes the same turn,
  // comes wholly before (the check below then refuses) or after (and finds
  // the session gone), never between the tombstone and the rows' removal,
  // where the queued deletion of the session's refs would outlive it.
  const auto turn = session_registry::wait_for_deletion_turn(session_id);
  auto db = manager.database();
  if (!db) return fail(db.error());
  // Only a soft-deleted session goes for good, and that is checked before
  // anything is stamped, pushed or removed.
  auto deleted = db->pool->fetch_optional(
      "SELECT project_id FROM sessions_v2 WHERE id = ? AND deleted_at IS NOT NULL", {session_id},
      [](db::Row& r) { return r.text("project_id"); });
  if (!deleted) return fail(deleted.error());
  if (!*deleted) return fail(AppError::not_found("Deleted session not found: " + session_id));
  const std::string project_id = **deleted;
  end_session_activity(state, session_id, manager.get_session_state(session_id));

  auto credentials = credentials_for(state, project_id);
  if (auto project = db::fetch_project(*db->pool, project_id); project && !project->path.empty()) {
    session_registry::permanently_delete_substrate_session(manager, session_id, project->path, credentials,
                                                           state.runtime().stop_token());
  }
  session_registry::PermanentDeleteOptions options;
  options.remove_remote_branch = delete_remote_branch;
  options.stop = state.runtime().stop_token();
  options.credentials = credentials;
  options.home = paths::quaverlin_home_dir();
  options.recordings = recordings_folder(state);
  auto done = session_registry::permanently_delete_session_rows(manager, session_id, options);
  if (!done) return fail(done.error());
  announce_deleted(state, session_id, project_id);
  return done;
}

Result<void> safe_delete_quarantined_session(app::AppState& state, const std::string& session_id) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  SessionManager& manager = **sessions;
  // Held from the soft delete to the rows' removal: a restore waits for the
  // whole deletion and then finds nothing, rather than bringing the session
  // back between the clean-up and the removal, which would then erase it.
  const auto turn = session_registry::wait_for_deletion_turn(session_id);
  auto record = manager.get_session_state(session_id);
  if (!record) return fail(AppError::not_found("Session not found: " + session_id));
  if (!session_registry::is_session_quarantined(manager.db_slot(), *record)) {
    return fail(AppError::invalid_operation(
        "Session " + session_id +
        " is not quarantined; safe delete is only for sessions on the development or production branch. Use "
        "delete_session instead."));
  }
  auto removed = session_registry::soft_delete_session(manager, session_id);
  if (!removed) return fail(removed.error());
  end_session_activity(state, session_id, record);
  announce_deleted(state, session_id, record->project_id);
  unwatch_project_if_unused(state, record->project_id);
  session_registry::UserDeleteOptions user;
  user.keep_remote_branch = true;
  user.credentials = credentials_for(state, record->project_id);
  user.home = paths::quaverlin_home_dir();
  user.worktree_locks = &state.worktree_locks();
  user.stop = state.runtime().stop_token();
  // The branch stays on origin: there is nothing left undone to tell.
  (void)session_registry::user_delete_session_in_turn(manager, session_id, *record, user);
  session_registry::PermanentDeleteOptions permanent;
  permanent.keep_branch = true;
  permanent.home = user.home;
  permanent.recordings = recordings_folder(state);
  // The branch stays where it is (kept), so nothing is left undone to tell.
  if (auto done = session_registry::permanently_delete_session_rows(manager, session_id, permanent); !done) {
    return fail(done.error());
  }
  return {};
}

Result<session_registry::DeletionSafetyCheck> check_session_deletion_safety(app::AppState& state,
                                                                            const std::string& session_id) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  return session_registry::check_session_deletion_safety(**sessions, session_id, paths::quaverlin_home_dir());
}

Result<session_registry::SessionResponse> restore_session(app::AppState& state, const std::string& session_id) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  SessionManager& manager = **sessions;
  auto db = manager.database();
  if (!db) return fail(db.error());
  session_registry::RestorePlaces places;
  places.home = paths::quaverlin_home_dir();
  places.stop = state.runtime().stop_token();
  auto project_id = db->pool->fetch_optional("SELECT project_id FROM sessions_v2 WHERE id = ?", {session_id},
                                             [](db::Row& r) { return r.text("project_id"); });
  if (project_id && *project_id) {
    if (auto project = db::fetch_project(*db->pool, **project_id); project && !project->path.empty()) {
      places.bare = fs::path(project->path);
      places.credentials = credentials_for(state, **project_id);
    }
  }
  // Brought back as a creation makes a session: under the project's lock,
  // so that a deletion of the project that came first leaves it gone ("Project
  // not found") and one that comes later waits for it and then ends it.
  std::optional<std::unique_lock<std::mutex>> hold;
  if (project_id && *project_id) {
    auto locked = lock_project_for_creation(manager, **project_id);
    if (!locked) return fail(locked.error());
    hold = std::move(*locked);
  }
  return restore_and_set_up_session(state, manager, session_id, places);
}

Result<session_registry::SessionResponse> restore_and_set_up_session(app::AppState& state, SessionManager& manager,
                                                                     const std::string& session_id,
                                                                     const session_registry::RestorePlaces& places) {
  auto restored = session_registry::restore_deleted_session(manager, session_id, places);
  if (!restored) return fail(restored.error());
  session_registry::announce_session_restored(manager, *restored);
  // The deletion took its set-up away: the copied files with the worktree,
  // the file watch, the agents' project servers.
  if (auto record = manager.get_session_state(session_id); record && restored->working_directory) {
    after_session_created(state, *record, *restored->working_directory);
  }
  return restored;
}

namespace {

// Whether the checkpoint `checkpoint` of the session `sid` keeps a recording
// in `repo`: in its payload, else, for a checkpoint made before payloads, in
// its own tree's `.zorv` folder. Whatever cannot be read keeps none.
bool checkpoint_keeps_recording(git_repository* repo, std::string_view sid, const std::string& checkpoint) {
  namespace zorv = substrate::zorv;
  auto payload = zorv::find_payload_commit(repo, sid, checkpoint);
  if (!payload) return false;
  environment::GitPtr<git_tree> tree;
  std::string folder = "recording";
  if (*payload) {
    auto complete = zorv::complete_payload_tree(repo, payload->get());
    if (!complete) return false;
    git_tree* raw = nullptr;
    if (*complete && git_tree_lookup(&raw, repo, &**complete) == 0) tree.reset(raw);
  }
  if (!tree) {
    git_oid id{};
    git_commit* commit = nullptr;
    if (git_oid_fromstrn(&id, checkpoint.data(), checkpoint.size()) != 0 ||
        git_commit_lookup(&commit, repo, &id) != 0) {
      git_error_clear();
      return false;
    }
    const environment::GitPtr<git_commit> owned(commit);
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit) != 0) {
      git_error_clear();
      return false;
    }
    tree.reset(raw);
    folder = ".zorv/recording";
  }
  auto chunks = zorv::collect_recording_chunks(repo, tree.get(), folder);
  if (!chunks || chunks->empty()) return false;
  auto recording = zorv::join_recording_chunks(*chunks, "");
  return recording && *recording && !(*recording)->empty();
}

// A recording of the deleted session that outlived its live file: the one
// the checkpoint it stood on keeps in the project's bare repository, which a
// restore brings back.
bool current_checkpoint_keeps_recording(const db::DbHandle& db, const db::Project& project,
                                        const std::string& session_id) {
  auto state = db::fetch_session_transactional_state(*db.pool, session_id);
  if (!state || !*state || !(*state)->current_checkpoint_id) return false;
  const std::string& checkpoint = *(*state)->current_checkpoint_id;
  // Joined into a ref name on the way to the payload: a full object id only.
  git_oid id{};
  if (checkpoint.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, checkpoint.data(), checkpoint.size()) != 0) {
    git_error_clear();
    return false;
  }
  // The project's bare repository, which only a project with a clone URL has.
  if (!project.clone_url || project.clone_url->empty() || project.path.empty()) return false;
  auto repo = environment::open_repository(project.path);
  if (!repo) return false;
  return checkpoint_keeps_recording(repo->get(), substrate::short_sid_for(session_id), checkpoint);
}

}  // namespace

Result<std::vector<DeletedSessionResponse>> list_deleted_sessions(app::AppState& state,
                                                                  const std::string& project_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, project_id);
  if (!project) return fail(project.error());
  auto rows = db::fetch_deleted_session_list(*db->pool, project_id);
  if (!rows) return fail(rows.error());
  auto repo = environment::open_repository(project->path);
  const fs::path data = state.data_dir();
  std::vector<DeletedSessionResponse> out;
  for (const auto& row : *rows) {
    std::string branch_status = "gone";
    if (row.branch_name && repo) {
      if (environment::local_branch_exists(repo->get(), *row.branch_name)) {
        branch_status = "local";
      } else if (environment::remote_branch_exists(repo->get(), *row.branch_name)) {
        branch_status = "remote";
      }
    }
    std::optional<std::string> branch_name;
    if (row.branch_name) {
      branch_name = environment::original_branch_from_deleted_ref(*row.branch_name).value_or(*row.branch_name);
    }
    bool has_history = false;
    bool has_recording = false;
    std::error_code ec;
    if (!data.empty()) {
      has_history = fs::exists(terminal::terminal_history_path(data, row.id), ec);
      has_recording = fs::exists(terminal::session_recording_path(data / "recordings", row.id), ec);
    }
    if (!has_recording) has_recording = current_checkpoint_keeps_recording(*db, *project, row.id);
    out.push_back(DeletedSessionResponse{row.id, row.project_id, row.agent_config_id,
                                         row.agent_type.value_or("unknown"), row.title, std::move(branch_name),
                                         row.pr_url, row.pr_number, row.pr_state, std::move(branch_status),
                                         has_history, has_recording, row.deleted_at.value_or(""), row.created_at});
  }
  return out;
}

}  // namespace quaverlin::session_commands
