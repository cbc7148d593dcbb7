/*
 * Finds sessions whose branch has vanished from the origin refs in the local repository, and
 * decides whether it was renamed or deleted. The evidence is the commit last seen on the remote:
 * another eligible origin branch at that commit is taken as the new name; without one, the
 * published state is cleared. Either outcome is written to the database before its event is sent.
 * The refresh functions run this prune ahead of refreshing the sessions, so that the refresh works
 * from the corrected state.
 */
#include "session_registry/remote_branch_prune.hpp"

#include <algorithm>
#include <unordered_map>

#include <git2.h>

#include "db/projects.hpp"
#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "session_registry/session_branch_names.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_registry/state_refresh.hpp"
#include "substrate/line_queries.hpp"
#include "substrate/refs.hpp"
#include "substrate/session_meta.hpp"
#include "time/clock.hpp"

namespace quaverlin::session_registry {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger("quaverlin_lib::acp::session::transactional_state"); }

void announce(const SessionManager& manager, std::string_view event, json::Object payload) {
  // With no emitter the event is dropped; callers have written their state by then, so nothing but
  // the notice is lost.
  if (auto app = manager.get_session_snapshot()) {
    app->emit_json(std::string(event), json::to_string(json::Value(std::move(payload))));
  }
}

// Names that are never taken for a rename: a fast-forward merge into one of
// these followed by deleting the session branch leaves it at the same commit.
std::vector<std::string> excluded_names(const fs::path& repository, const SessionRecord& record) {
  std::vector<std::string> names;
  if (record.base_branch && !record.base_branch->empty()) names.push_back(*record.base_branch);
  const auto branches = project_protected_branches(repository);
  names.push_back(branches.development);
  if (branches.production) names.push_back(*branches.production);
  // Sorting brings equal names together, which std::unique needs: base "main", development "main"
  // and production "release" leave "main" and "release".
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A missing and an empty clone URL count alike: such a project gets neither the meta update nor
// the removal of the published ref.
bool has_substrate(const db::Project& project) { return project.clone_url && !project.clone_url->empty(); }

// The origin branch at `commit` the session's vanished branch was renamed
// to, if any. A branch another session of the project holds is that
// session's, not a new name of this one; nor is a name no session may take.
// Taking either would have this session's next publish force-push over it.
std::optional<std::string> renamed_branch(const db::DbHandle& db, const db::Project& project,
                                          const SessionRecord& record, const std::string& commit) {
  const fs::path& repository = project.path;
  std::vector<std::string> leave_out = excluded_names(repository, record);
  for (const auto& held : project_session_branch_names(db, project, record.id)) leave_out.push_back(held);
  // Each rejected candidate joins the names to leave out, so the next search moves on to another
  // branch at the same commit, and the loop ends when none is left.
  while (auto candidate =
             substrate::find_remote_branches_at_commit(repository, commit, *record.branch_name, leave_out)) {
    if (validate_session_branch_name(repository, *candidate)) return candidate;
    leave_out.push_back(std::move(*candidate));
  }
  return std::nullopt;
}

void adopt_rename(SessionManager& manager, const SessionRecord& record, const std::optional<db::Project>& project,
                  const std::string& renamed) {
  const std::string& old_name = *record.branch_name;
  // Everything after this depends on the new name being stored: on failure no event goes out, so
  // listeners never hear of a rename the database lacks.
  if (auto adopted = update_session_branch_name(manager, record.id, renamed); !adopted) {
    log()->warn("prune_deleted_remote_branch_state_for_project: failed to adopt renamed branch '{}' for session {}: {}",
                renamed, record.id, adopted.error().display());
    return;
  }
  if (project && has_substrate(*project)) {
    // A failure here is only logged. The session already carries the new name, so the rename is
    // still announced.
    if (auto meta = substrate::update_session_meta_branch_name(project->path, session_short_id(record.id), renamed);
        !meta) {
      log()->warn("prune_deleted_remote_branch_state_for_project: failed to update substrate meta branch for session {}: {}",
                  record.id, meta.error().message);
    }
  }
  log()->info("prune_deleted_remote_branch_state_for_project: detected upstream rename of branch '{}' -> '{}' for session {}",
              old_name, renamed, record.id);
  json::Object payload;
  payload.insert_or_assign("sessionId", json::Value(record.id));
  payload.insert_or_assign("oldBranchName", json::Value(old_name));
  payload.insert_or_assign("newBranchName", json::Value(renamed));
  announce(manager, events::names::session_remote_branch_renamed, std::move(payload));
}

// Best effort: a repository that does not open or a ref that is already gone ends it quietly,
// other errors are logged, and none reaches the caller.
void drop_published_ref(const fs::path& bare, const std::string& sid, const std::string& session_id) {
  auto repo = environment::open_repository(bare);
  if (!repo) return;
  const std::string name = substrate::published_ref_name(sid);
  git_reference* ref = nullptr;
  const int rc = git_reference_lookup(&ref, repo->get(), name.c_str());
  if (rc == GIT_ENOTFOUND) return;
  if (rc != 0) {
    log()->warn("prune_deleted_remote_branch_state_for_project: failed to inspect local published ref {} for session {}: {}",
                name, session_id, environment::git2_error_text(rc));
    return;
  }
  // Deleting a reference in libgit2 removes it from the repository but does not free the object,
  // so the owner is needed on both the success and the failure path.
  environment::GitPtr<git_reference> owned(ref);
  if (int deleted = git_reference_delete(ref); deleted != 0) {
    log()->warn("prune_deleted_remote_branch_state_for_project: failed to delete local published ref {} for session {}: {}",
                name, session_id, environment::git2_error_text(deleted));
  }
}

Result<void> handle_deletion(SessionManager& manager, const SessionRecord& record,
                             const db::SessionTransactionalStateRow& row, const std::optional<db::Project>& project) {
  auto db = manager.database();
  if (!db) return fail(db.error());
  // Kept aside because the log line and the event both report the checkpoint after it has been
  // cleared.
  const std::optional<std::string> cleared = row.last_published_checkpoint_id;
  db::PublishState state;
  // The publish state is written as a whole, so the fields that must survive are carried over from
  // the row; only the last seen remote commit is emptied. That also keeps the deletion from being
  // handled again, as the prune skips rows without that commit.
  state.publish_anchor_oid = row.publish_anchor_oid;
  state.last_seen_remote_oid = std::nullopt;
  state.rewrite_state = row.rewrite_state;
  state.current_checkpoint_id = row.current_checkpoint_id;
  if (auto written = db::write_session_publish_state(*db, record.id, state); !written) return written;
  if (cleared) {
    if (auto written = db::write_session_last_published_checkpoint(*db, record.id, std::nullopt); !written) {
      return written;
    }
  }
  if (project && has_substrate(*project)) drop_published_ref(project->path, session_short_id(record.id), record.id);
  log()->info("prune_deleted_remote_branch_state_for_project: detected upstream deletion of branch '{}' for session {}; "
              "cleared publish pointers (was last_published_checkpoint_id={})",
              *record.branch_name, record.id, cleared ? "Some(\"" + *cleared + "\")" : std::string("None"));
  json::Object payload;
  payload.insert_or_assign("sessionId", json::Value(record.id));
  payload.insert_or_assign("branchName", json::Value(*record.branch_name));
  // Null when the session had no published checkpoint to clear.
  payload.insert_or_assign("clearedPublishedCheckpointId", cleared ? json::Value(*cleared) : json::Value());
  announce(manager, events::names::session_remote_branch_deleted, std::move(payload));
  return {};
}

}  // namespace

// Changes the registry's record first and the stored row second; a returned error comes from the
// database steps.
Result<void> update_session_branch_name(SessionManager& manager, std::string_view session_id,
                                        const std::string& branch_name) {
  manager.update_session(session_id, [&](SessionRecord& r) { r.branch_name = branch_name; });
  auto db = manager.database();
  if (!db) return fail(db.error());
  auto done = db::execute_write(*db, "UPDATE sessions_v2 SET branch_name = ?, updated_at = ? WHERE id = ?",
                                {branch_name, time::now_rfc3339(), std::string(session_id)});
  if (!done) return fail(done.error());
  return {};
}

namespace {

// The prune over the project's registered sessions, `records`.
Result<void> prune_sessions(SessionManager& manager, std::string_view project_id,
                            const std::vector<SessionRecord>& records) {
  if (records.empty()) return {};
  auto db = manager.try_database();
  // No database, no project or no repository that opens means there is nothing to compare, which
  // counts as success and not as an error.
  if (!db) return {};
  auto found = db::fetch_project(*db->pool, std::string(project_id));
  if (!found) return {};
  const std::optional<db::Project> project = std::move(*found);
  const fs::path repository = project->path;
  auto repo = environment::open_repository(repository);
  if (!repo) return {};
  for (const auto& record : records) {
    if (!record.branch_name) continue;
    // A branch "topic" is looked up as "refs/remotes/origin/topic"; while that resolves, the
    // session needs no pruning.
    if (environment::rev_parse_oid(repo->get(), "refs/remotes/origin/" + *record.branch_name)) continue;
    auto row = db::fetch_session_transactional_state(*db->pool, record.id);
    if (!row) return fail(row.error());
    // Without a last seen commit, a missing origin ref is no sign of a deletion: the branch may
    // never have been published, or its deletion was handled by an earlier prune.
    if (!*row || !(*row)->last_seen_remote_oid) continue;
    const auto renamed = renamed_branch(*db, *project, record, *(*row)->last_seen_remote_oid);
    if (renamed) {
      adopt_rename(manager, record, project, *renamed);
    } else if (auto handled = handle_deletion(manager, record, **row, project); !handled) {
      // A database error ends the prune and leaves the remaining sessions untouched, whereas a
      // rename that could not be adopted is logged and the loop goes on.
      return handled;
    }
  }
  return {};
}

// The prune, then the refresh of each of the project's sessions `records`.
Result<std::vector<db::SessionTransactionalStateRow>> refresh_sessions(SessionManager& manager,
                                                                       std::string_view project_id,
                                                                       const std::vector<SessionRecord>& records,
                                                                       const fs::path& home) {
  // A failed prune is logged and does not keep the sessions from being refreshed.
  if (auto pruned = prune_sessions(manager, project_id, records); !pruned) {
    log()->warn("refresh_project_transactional_states: deletion-prune failed for project {}: {}", project_id,
                pruned.error().display());
  }
  std::vector<db::SessionTransactionalStateRow> rows;
  for (const auto& record : records) {
    // A session deleted since the registry was read is no failure.
    if (!manager.get_session_state(record.id)) continue;
    // Goes by id, since the prune may have changed the branch name in the registry while `records`
    // still holds the old one.
    auto row = refresh_session_transactional_state(manager, record.id, home);
    // The first failure discards the rows gathered so far; the caller gets either the full list or
    // an error.
    if (!row) return fail(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

Result<void> prune_deleted_remote_branch_state_for_project(SessionManager& manager, std::string_view project_id) {
  return prune_sessions(manager, project_id, manager.list_project_session_states(project_id));
}

Result<std::vector<db::SessionTransactionalStateRow>> refresh_project_transactional_states(
    SessionManager& manager, std::string_view project_id, const fs::path& home) {
  return refresh_sessions(manager, project_id, manager.list_project_session_states(project_id), home);
}

// Refreshes project by project and collects failures instead of stopping: if the second of three
// projects fails, the third is still refreshed and the result holds one entry, with the second's
// id.
std::vector<ProjectRefreshFailure> refresh_transactional_states(SessionManager& manager,
                                                                const std::vector<db::Project>& projects,
                                                                const fs::path& home, std::stop_token stop) {
  // One copy of the registry, in its order, split by project.
  std::unordered_map<std::string, std::vector<SessionRecord>> by_project;
  // The map copies the project id as its key before the record is moved into the list.
  for (auto& record : manager.list_session_states()) by_project[record.project_id].push_back(std::move(record));
  std::vector<ProjectRefreshFailure> failures;
  for (const auto& project : projects) {
    // Asked between projects only: one already begun is finished, and the failures found up to
    // then are returned.
    if (stop.stop_requested()) break;
    auto sessions = by_project.find(project.id);
    // A project without registered sessions is passed over and is no failure.
    if (sessions == by_project.end()) continue;
    if (auto refreshed = refresh_sessions(manager, project.id, sessions->second, home); !refreshed) {
      failures.push_back({project.id, refreshed.error()});
    }
  }
  return failures;
}

}  // namespace quaverlin::session_registry
