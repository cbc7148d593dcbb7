#include "session_registry/session_restore.hpp"

#include <git2.h>

#include <spdlog/spdlog.h>

#include "db/app_settings.hpp"
#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "db/sessions.hpp"
#include "environment/branch_names.hpp"
#include "environment/git_library.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "environments/worktree_trust.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "session_registry/code_consent.hpp"
#include "session_registry/review_sessions.hpp"
#include "session_registry/session_branch_names.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_deletion.hpp"
#include "substrate/fork.hpp"
#include "substrate/ids.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/refs.hpp"
#include "substrate/worktree/materialize.hpp"
#include "time/clock.hpp"

namespace quaverlin::session_registry {

namespace {

using environment::GitPtr;
using environment::Repository;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::optional<Repository> open_repository(const std::string& path) {
  environment::ensure_git_library();
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return std::nullopt;
  return Repository(raw);
}

bool local_branch_exists(git_repository* repo, const std::string& name) {
  git_reference* raw = nullptr;
  if (git_branch_lookup(&raw, repo, name.c_str(), GIT_BRANCH_LOCAL) != 0) return false;
  git_reference_free(raw);
  return true;
}

// The branch comes back at the commit of its deleted-name branch, which is
// removed once the copy exists.
void rename_back(git_repository* repo, const std::string& restored, const std::string& deleted_name) {
  git_reference* raw = nullptr;
  if (int rc = git_branch_lookup(&raw, repo, deleted_name.c_str(), GIT_BRANCH_LOCAL); rc != 0) {
    spdlog::warn("Failed to restore branch name {} from {}: {}", restored, deleted_name,
                 environment::git2_error_text(rc));
    return;
  }
  GitPtr<git_reference> deleted(raw);
  git_commit* commit_raw = nullptr;
  if (int rc = git_commit_lookup(&commit_raw, repo, git_reference_target(deleted.get())); rc != 0) {
    spdlog::warn("Failed to restore branch name {} from {}: {}", restored, deleted_name,
                 environment::git2_error_text(rc));
    return;
  }
  GitPtr<git_commit> commit(commit_raw);
  git_reference* created = nullptr;
  if (int rc = git_branch_create(&created, repo, restored.c_str(), commit.get(), 0); rc != 0) {
    spdlog::warn("Failed to restore branch name {} from {}: {}", restored, deleted_name,
                 environment::git2_error_text(rc));
    return;
  }
  git_reference_free(created);
  if (int rc = git_branch_delete(deleted.get()); rc != 0) {
    spdlog::warn("Could not remove branch {}: {}", deleted_name, environment::git2_error_text(rc));
  }
  spdlog::info("Restored branch {} from {}", restored, deleted_name);
}

SessionRecord record_from_deleted_row(const db::DeletedSessionRow& row, const std::optional<std::string>& branch) {
  SessionRecord r;
  r.id = row.id;
  r.cli_session_id = row.cli_session_id && !row.cli_session_id->empty()
                         ? *row.cli_session_id
                         : (row.agent_type == "opencode" ? row.id : new_cli_session_id(row.agent_type, row.id));
  r.agent_config_id = row.agent_config_id;
  r.agent_type = row.agent_type;
  r.environment_id = row.environment_id.value_or(std::string());
  r.project_id = row.project_id;
  r.status = SessionStatus::ready;
  r.model = row.model;
  r.title = row.title;
  r.branch_strategy_name = row.branch_strategy_name;
  r.subdomain = row.subdomain;
  r.assigned_port = row.assigned_port;
  // Nothing of the session runs or is routed any more: its domain comes back off.
  r.domain_active = false;
  r.branch_name = branch;
  r.base_branch = row.base_branch;
  r.pr_url = row.pr_url;
  r.pr_number = row.pr_number;
  r.pr_state = row.pr_state;
  r.issue_id = row.issue_id;
  r.issue_url = row.issue_url;
  r.issue_title = row.issue_title;
  r.issue_tracker_type = row.issue_tracker_type;
  r.sandboxed = row.sandboxed;
  r.created_at = row.created_at;
  return r;
}

// Locally first, which queues both deletions in the outbox; then on origin,
// where a push that goes through takes its queued entry back out.
void clear_substrate_marks(const SessionManager& manager, const std::filesystem::path& bare, std::string_view sid,
                           const std::optional<environment::ForgeTokenLookup>& credentials,
                           const std::stop_token& stop) {
  // A permanent deletion that did not end (its rows stayed) queued the
  // removal of every ref of the session: the restored session keeps them.
  if (auto dropped = substrate::lifecycle::drop_pending_session_ref_delete(bare, sid); !dropped) {
    spdlog::warn("Queued deletion of the refs of {} not dropped: {}", sid, dropped.error().message);
  }
  auto db = manager.try_database();
  if (!db) return;
  auto device = db::ensure_device_id(*db);
  if (!device) return;
  if (auto removed = substrate::lifecycle::remove_deleted_marker(bare, sid, *device); !removed) {
    spdlog::warn("Deleted marker of {} not removed: {}", sid, removed.error().message);
  }
  if (auto removed = substrate::lifecycle::remove_session_tombstone(bare, sid); !removed) {
    spdlog::warn("Tombstone of {} not removed: {}", sid, removed.error().message);
  }
  if (!credentials) return;
  // Two small ref deletes: a minute is plenty; what a silent origin did not
  // take stays queued in the outbox.
  const environment::RemoteDeadline limits(std::chrono::seconds(60), stop);
  substrate::lifecycle::clear_remote_deletion_markers(*credentials, bare, sid, *device, *credentials);
}

// The line the worktree stood on: the one holding the session's current
// checkpoint, found as a fork finds it. None (no current checkpoint, or no
// line holds it) leaves the choice to the worktree's build.
std::optional<std::string> current_line_id(const db::DbHandle& db, const std::filesystem::path& bare,
                                           std::string_view session_id, std::string_view sid) {
  auto state = db::fetch_session_transactional_state(*db.pool, session_id);
  if (!state || !*state || !(*state)->current_checkpoint_id) return std::nullopt;
  auto line = substrate::find_line_containing(bare, sid, *(*state)->current_checkpoint_id);
  if (!line) {
    spdlog::warn("session {}: no line holds its current checkpoint {}: {}", session_id,
                 *(*state)->current_checkpoint_id, line.error().display());
    return std::nullopt;
  }
  return line->substr(substrate::lines_prefix(sid).size());
}

}  // namespace

Result<SessionResponse> restore_deleted_session(SessionManager& manager, std::string_view session_id,
                                                const RestorePlaces& places) {
  // A clean-up of its deletion under way ends first; the restore undoes it.
  const auto turn = wait_for_deletion_turn(session_id);
  auto db = manager.database();
  if (!db) return fail(db.error());
  auto row = db::fetch_deleted_session_row(*db->pool, session_id);
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::not_found("Deleted session not found: " + std::string(session_id)));
  const db::DeletedSessionRow& deleted = **row;

  std::optional<std::string> branch = deleted.branch_name;
  bool renamed = false;
  if (deleted.branch_name) {
    if (auto original = environment::original_branch_from_deleted_ref(*deleted.branch_name)) {
      branch = *original;
      renamed = true;
    }
  }
  if (branch) {
    auto holders = open_sessions_holding_branch(*db->pool, deleted.project_id, *branch, session_id);
    if (!holders) return fail(holders.error());
    if (!holders->empty()) {
      return fail(AppError::invalid_operation("Cannot restore: branch '" + *branch +
                                              "' is used by another active session"));
    }
  }
  auto project = db::fetch_project(*db->pool, deleted.project_id);
  if (!project) return fail(project.error());

  // Checked before the row changes: a refused restore must leave the session
  // deleted rather than restored in the database but missing from the registry.
  const std::string_view agent_type = trim(deleted.agent_type);
  if (agent_type.empty() || agent_type == "unknown") {
    return fail(AppError::invalid_operation("Cannot restore session " + std::string(session_id) +
                                            ": agent_type is missing or unresolvable."));
  }
  const std::string sid = substrate::short_sid_for(deleted.id);
  const bool worktree_present = std::filesystem::is_directory(places.home / "w" / sid);
  std::optional<Repository> repo;
  if (branch && !worktree_present) repo = open_repository(project->path);
  if (renamed && repo && local_branch_exists(repo->get(), *branch)) {
    return fail(AppError::invalid_operation("Cannot restore: a branch named '" + *branch + "' already exists"));
  }

  // A review comes back only with its worktree, which nothing else can
  // build: it is built before the row changes, and a review that cannot be
  // shown again stays deleted.
  const bool review_only = places.bare && is_review_only_session(*places.bare, sid);
  if (review_only) {
    if (auto worktree = substrate::worktree::ensure_review_worktree(*places.bare, places.home, sid,
                                                                    substrate::worktree::review_ref_name(sid));
        !worktree) {
      return fail(AppError::git("Cannot restore session " + std::string(session_id) +
                                ": its review worktree could not be built again: " + worktree.error().message));
    }
  }

  auto updated = db::execute_write(*db,
                                   "UPDATE sessions_v2 SET deleted_at = NULL, status = 'ready', branch_name = ?, "
                                   "domain_active = 0, updated_at = ? WHERE id = ?",
                                   {branch, time::now_rfc3339(), session_id});
  if (!updated) {
    // The session stays deleted: a worktree built for it here goes again.
    if (review_only && !worktree_present) {
      if (auto removed = substrate::worktree::remove_session_worktree(*places.bare, places.home, sid); !removed) {
        spdlog::warn("session {}: review worktree not removed after the failed restore: {}", session_id,
                     removed.error().message);
      }
    }
    return fail(updated.error());
  }

  if (renamed && repo) rename_back(repo->get(), *branch, *deleted.branch_name);

  SessionRecord record = record_from_deleted_row(deleted, branch);
  // A session made while this one was deleted may have been given its
  // name: the restored one takes the next free one, so that no name routes
  // to two sessions.
  if (record.subdomain) {
    if (auto unique = db::rename_session_subdomain(*db, session_id, *record.subdomain)) {
      record.subdomain = std::move(*unique);
    } else {
      spdlog::warn("session {}: its local name {} was not made unique again: {}", record.id, *record.subdomain,
                   unique.error().display());
    }
  }
  manager.put_session(record);
  spdlog::info("Restored session: {}", record.id);

  if (places.bare) {
    clear_substrate_marks(manager, *places.bare, sid, places.credentials, places.stop);
    // The user delete removed the worktree: the restored session gets it
    // back, on the line and checkpoint it stood on (a review has its own).
    if (!review_only) {
      auto line = current_line_id(*db, *places.bare, record.id, sid);
      if (auto worktree =
              substrate::worktree::ensure_session_worktree(*places.bare, places.home, sid, std::move(line));
          !worktree) {
        spdlog::warn("session {}: worktree materialization during response build failed: {}", record.id,
                     worktree.error().message);
      }
    }
  }
  // A fork's files under review are trusted by no consent of the project's.
  if (session_code_may_run(record)) {
    environments::trust_worktree_version_managers(DbProjectConsent(manager.shared_db_slot()), record.project_id,
                                                  places.home / "w" / sid);
  }

  SessionResponseInputs inputs;
  inputs.agent_available = manager.agent_connection_available(record.agent_config_id, record.agent_type);
  auto response = build_session_response(record, nullptr, std::move(inputs), places.home);
  response.is_pr_only = review_only;
  return response;
}

void announce_session_restored(const SessionManager& manager, const SessionResponse& response) {
  if (auto app = manager.get_session_snapshot()) events::emit_event(*app, events::names::sessions_restored, response);
}

}  // namespace quaverlin::session_registry
