#include "session_commands/session_metadata_commands.hpp"

#include <mutex>
#include <optional>

#include "checkpoint_commands/session_ref_pushes.hpp"
#include "commands/git_commands.hpp"
#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "db/sessions.hpp"
#include "projects/file_sync_manager.hpp"
#include "projects/refs_fetch_lock.hpp"
#include "projects/substrate_prefetch.hpp"
#include <git2.h>

#include "environment/branch_strategies.hpp"
#include "environment/fetch.hpp"
#include "environment/branch_sync.hpp"
#include "environment/git_library.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "environment/status.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/sessions.hpp"
#include "logging/logger.hpp"
#include "substrate/session_lock.hpp"
#include "session_commands/session_launch.hpp"
#include "session_commands/session_teardown.hpp"
#include "session_commands/substrate_repo.hpp"
#include "session_registry/branch_rules.hpp"
#include "session_registry/known_session.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_registry/domain_binding.hpp"
#include "session_workspace/session_worktree.hpp"
#include "domains/domain_system.hpp"
#include "domains/session_address.hpp"
#include "environment_commands/environment_turn.hpp"
#include "environment_commands/session_environment.hpp"
#include "mcp_server_commands/mcp_server_commands.hpp"
#include "substrate/session_meta.hpp"
#include "terminal/pty_manager.hpp"
#include "time/clock.hpp"

namespace quaverlin::session_commands {

namespace {

auto log() { return logging::logger("quaverlin_lib::acp::session::metadata"); }

// One column of the session's row, with `updated_at`; nothing without a database.
Result<void> update_row(const app::AppState& state, std::string_view sql, const std::optional<std::string>& value,
                        const std::string& session_id) {
  auto db = state.db().try_get();
  if (!db) return {};
  auto done = db::execute_write(*db, sql, {value, time::now_rfc3339(), session_id});
  if (!done) return fail(done.error());
  return {};
}

// The session's substrate metadata changed by `change`, and pushed to origin
// after the caller has answered when it did change. Best effort: the row and
// the registry are the truth here.
template <class Change>
void update_substrate_meta(app::AppState& state, const std::string& session_id, std::string_view label,
                           Change change) {
  auto db = state.db().try_get();
  if (!db) return;
  auto project_id = db->pool->fetch_optional("SELECT project_id FROM sessions_v2 WHERE id = ?", {session_id},
                                             [](db::Row& r) { return r.text("project_id"); });
  if (!project_id || !*project_id) return;
  auto project = db::fetch_project(*db->pool, **project_id);
  if (!project || project->path.empty()) {
    log()->debug("{}: substrate meta update skipped for {}: no project repository", label, session_id);
    return;
  }
  const std::string sid = session_registry::session_short_id(session_id);
  auto changed = [&]() -> decltype(change(std::filesystem::path(), sid)) {
    // The fetch and the change both write into the project's repository:
    // under one share of the project's fetch lock, and only while the
    // project is still there, so that a deletion neither meets them nor sees
    // the folder come back after it.
    const projects::ProjectRefsFetchShare share(project->id, label);
    auto still = db::fetch_project(*db->pool, project->id);
    if (!still) {
      log()->debug("{}: substrate meta update skipped for {}: {}", label, session_id, still.error().display());
      return false;
    }
    {
      // The caller (a rename, a pull request's merge) waits on this fetch of
      // what other devices changed: an origin slow or out of reach costs the
      // launch's short limit, and the change then builds on the local refs.
      const environment::RemoteDeadline limit(kSubstrateRefsFetchDeadline, state.runtime().stop_token());
      projects::prefetch_session_substrate_refs_in_share(*still, session_id, label,
                                                         commands::project_account(state, **project_id),
                                                         state.runtime().stop_token());
    }
    return change(std::filesystem::path(still->path), sid);
  }();
  if (!changed) {
    log()->warn("{}: failed to update substrate metadata for {}: {}", label, session_id, changed.error().message);
    return;
  }
  if (*changed) checkpoint_commands::session_ref_pushes(state)->push_later(state, session_id, label);
}

// The changes below refuse an unknown id before a row, an event or the
// registry could claim that something changed.
Result<void> require_known_session(const app::AppState& state, const std::string& session_id) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  auto known = session_registry::is_known_session(**sessions, session_id);
  if (!known) return fail(known.error());
  if (!*known) return fail(AppError::not_found("Session not found: " + session_id));
  return {};
}

void emit_updated(app::AppState& state, const auto& payload) {
  events::emit_event(state.events(), events::names::sessions_updated, payload);
}

}  // namespace

Result<void> close_session(app::AppState& state, const std::string& session_id) {
  if (auto known = require_known_session(state, session_id); !known) return known;
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  auto record = (*sessions)->get_session_state(session_id);
  std::optional<std::string> project_id;
  if (record) project_id = record->project_id;
  (*sessions)->remove_session(session_id);
  end_session_activity(state, session_id, record);
  if (auto done = update_row(state, "UPDATE sessions_v2 SET status = ?, updated_at = ? WHERE id = ?",
                             std::string("closed"), session_id);
      !done) {
    return done;
  }
  emit_updated(state, events::payloads::SessionStatusPayload{session_id, "closed"});
  if (project_id) projects::unwatch_project_if_unused(state, *project_id);
  return {};
}

Result<void> rename_session(app::AppState& state, const std::string& session_id, const std::string& title) {
  if (auto known = require_known_session(state, session_id); !known) return known;
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  (*sessions)->update_session(session_id, [&](db::SessionRecord& r) { r.title = title; });
  if (auto done = update_row(state, "UPDATE sessions_v2 SET title = ?, updated_at = ? WHERE id = ?", title, session_id);
      !done) {
    return done;
  }
  update_substrate_meta(state, session_id, "session_renamed", [&](const std::filesystem::path& bare, const std::string& sid) {
    return substrate::update_session_meta_title(bare, sid, title);
  });
  emit_updated(state, events::payloads::SessionTitlePayload{session_id, title});
  return {};
}

Result<void> update_session_model(app::AppState& state, const std::string& session_id, const std::string& model) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  if (!(*sessions)->update_session(session_id, [&](db::SessionRecord& r) { r.model = model; })) {
    return fail(AppError::not_found("Session not found: " + session_id));
  }
  if (auto done = update_row(state, "UPDATE sessions_v2 SET model = ?, updated_at = ? WHERE id = ?", model, session_id);
      !done) {
    return done;
  }
  log()->info("Updated session {} model to: {}", session_id, model);
  emit_updated(state, events::payloads::SessionModelPayload{session_id, model});
  return {};
}

void update_substrate_pr_metadata(app::AppState& state, const std::string& session_id,
                                  std::optional<std::int64_t> pr_number, std::optional<std::string> pr_url,
                                  std::string_view label) {
  update_substrate_meta(state, session_id, label, [&](const std::filesystem::path& bare, const std::string& sid) {
    return substrate::update_session_meta_pull_request(bare, sid, pr_number, pr_url);
  });
}

Result<void> clear_session_pr(app::AppState& state, const std::string& session_id) {
  if (auto known = require_known_session(state, session_id); !known) return known;
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  (*sessions)->update_session(session_id, [](db::SessionRecord& r) {
    r.pr_url.reset();
    r.pr_number.reset();
    r.pr_state.reset();
  });
  if (auto db = state.db().try_get()) {
    auto done = db::execute_write(
        *db, "UPDATE sessions_v2 SET pr_url = NULL, pr_number = NULL, pr_state = NULL, updated_at = ? WHERE id = ?",
        {time::now_rfc3339(), session_id});
    if (!done) return fail(done.error());
  }
  update_substrate_meta(state, session_id, "pull_request_cleared",
                        [](const std::filesystem::path& bare, const std::string& sid) {
                          return substrate::update_session_meta_pull_request(bare, sid, std::nullopt, std::nullopt);
                        });
  emit_updated(state, events::payloads::SessionPrStatePayload{session_id, std::nullopt, std::nullopt, std::nullopt});
  return {};
}

namespace {

// What renaming and switching share before they change anything: the name is
// a git branch name, the session exists, is not published yet, and the name
// is neither one of the project's protected branches nor another session's.
struct BranchChange {
  std::shared_ptr<session_registry::SessionManager> sessions;
  db::SessionRecord record;
  db::Project project;
  // The project's creation turn, held from the check to the row's write: two
  // sessions renamed at once to one name would both pass the check, as
  // would a session made meanwhile under that name.
  std::shared_ptr<std::mutex> creation_mutex;
  std::unique_lock<std::mutex> creation;
};

Result<BranchChange> check_branch_change(app::AppState& state, const std::string& session_id,
                                         const std::string& branch_name, bool needs_branch,
                                         std::string_view published_message) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  auto record = (*sessions)->get_session_state(session_id);
  if (!record) return fail(AppError::not_found("Session not found: " + session_id));
  if (needs_branch && !record->branch_name) return fail(AppError::invalid_operation("Session has no branch"));
  auto creation_mutex = (*sessions)->get_keyed_creation_lock(record->project_id);
  std::unique_lock creation(*creation_mutex);
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, record->project_id);
  if (!project) return fail(project.error());
  if (project->clone_url && !project->clone_url->empty() &&
      session_workspace::read_session_published_oid(project->path, session_registry::session_short_id(session_id))) {
    return fail(AppError::invalid_operation(std::string(published_message)));
  }
  if (auto allowed = session_registry::SessionBranchRule(*db, *project, session_id).check(branch_name); !allowed) {
    return fail(allowed.error());
  }
  return BranchChange{std::move(*sessions), std::move(*record), std::move(*project), std::move(creation_mutex),
                      std::move(creation)};
}

// The registry first, then the row (a failed row write leaves the registry
// ahead, which the next load from the row puts right).
Result<void> store_branch_name(app::AppState& state, session_registry::SessionManager& sessions,
                               const std::string& session_id, const std::string& branch_name) {
  sessions.update_session(session_id, [&](db::SessionRecord& r) { r.branch_name = branch_name; });
  return update_row(state, "UPDATE sessions_v2 SET branch_name = ?, updated_at = ? WHERE id = ?", branch_name,
                    session_id);
}


// The new subdomain of an active domain gets local DNS and proxy routes to
// this machine, the proxy's to the session's port. The old one keeps its
// routes while the environment runs: its commands, and what they handed the
// address to, were given the old name; they go at the environment's next
// stop or start, or with the session.
void swap_domain_routes(app::AppState& state, const std::string& session_id, const std::string& old_subdomain,
                        const std::string& new_subdomain, std::int32_t port) {
  auto system = state.domains();
  if (!system) return;
  system->add_route(new_subdomain, "127.0.0.1", static_cast<std::uint16_t>(port));
  environment_commands::keep_former_session_name(session_id, old_subdomain, new_subdomain,
                                                 static_cast<std::uint16_t>(port));
  log()->info("Swapped domain routes: {}.zorv -> {}.zorv ({}.zorv kept while the environment runs)", old_subdomain,
              new_subdomain, old_subdomain);
}

}  // namespace

// The name the session publishes to: checked as a rename is (a git branch
// name, none of the project's protected branches, not once published),
// since a publish force-pushes the session's line to it.
Result<void> persist_session_branch(app::AppState& state, const std::string& session_id,
                                    const std::string& branch_name) {
  if (auto known = require_known_session(state, session_id); !known) return known;
  auto change = check_branch_change(state, session_id, branch_name, false,
                                    "Cannot change the branch after the session has been published");
  if (!change) return fail(change.error());
  if (auto stored = store_branch_name(state, *change->sessions, session_id, branch_name); !stored) return stored;
  emit_updated(state, events::payloads::SessionBranchPayload{session_id, branch_name});
  return {};
}

Result<BranchRenameResult> rename_session_branch(app::AppState& state, const std::string& session_id,
                                                 const std::string& branch_name) {
  auto change = check_branch_change(state, session_id, branch_name, true,
                                    "Cannot rename the branch after the session has been published");
  if (!change) return fail(change.error());
  auto& sessions = change->sessions;
  auto& project = change->project;
  if (auto stored = store_branch_name(state, *sessions, session_id, branch_name); !stored) return fail(stored.error());
  update_substrate_meta(state, session_id, "session_branch_renamed",
                        [&](const std::filesystem::path& bare, const std::string& sid) -> substrate::MetaResult<bool> {
                          auto done = substrate::update_session_meta_branch_name(bare, sid, branch_name);
                          if (!done) return std::unexpected(done.error());
                          return true;
                        });
  BranchRenameResult result;
  json::Object payload;
  payload.insert_or_assign("session_id", json::Value(session_id));
  payload.insert_or_assign("branch_name", json::Value(branch_name));
  // In the environment's turn: a start or stop under way routes or unroutes
  // the name it read, and must be done before the name and its routes move.
  std::optional<environment_commands::EnvironmentTurn> environment_turn(
      environment_commands::wait_for_environment_turn(session_id));
  if (auto binding = session_registry::get_session_domain_binding(*sessions, session_id)) {
    std::string subdomain = session_registry::session_subdomain(branch_name, session_id, project.name);
    if (subdomain != binding->subdomain) {
      // Another session may hold the name already: this one gets it with a
      // suffix instead of taking the other's address. Only a stored name is
      // routed to; without one the session keeps its old address.
      std::optional<std::string> stored_subdomain;
      if (auto db = state.db().try_get()) {
        if (auto stored = db::rename_session_subdomain(*db, session_id, subdomain)) {
          stored_subdomain = std::move(*stored);
        } else {
          log()->warn("Failed to update subdomain in DB, keeping {}: {}", binding->subdomain,
                      stored.error().display());
        }
      } else {
        log()->warn("No database to update subdomain, keeping {}", binding->subdomain);
      }
      subdomain = stored_subdomain.value_or(binding->subdomain);
    }
    if (subdomain != binding->subdomain) {
      sessions->update_session(session_id, [&](db::SessionRecord& r) { r.subdomain = subdomain; });
      if (binding->domain_active) {
        swap_domain_routes(state, session_id, binding->subdomain, subdomain, binding->assigned_port);
      }
      result.subdomain_updated = true;
      result.new_subdomain = subdomain;
      payload.insert_or_assign("subdomain", json::Value(subdomain));
      payload.insert_or_assign("domain_url", json::Value(domains::served_session_url(subdomain)));
    }
  }
  environment_turn.reset();
  state.events().emit_json(events::names::sessions_updated, json::to_string(json::Value(std::move(payload))));
  // The project's MCP servers carry the session's SESSION_URL, running
  // environment or not.
  if (result.subdomain_updated) {
    change->creation.unlock();
    mcp_server_commands::resync_mcp_servers_after_env_change(state, project.id);
  }
  return result;
}

Result<void> switch_session_branch(app::AppState& state, const std::string& session_id,
                                   const std::string& target_branch) {
  auto change = check_branch_change(state, session_id, target_branch, false,
                                    "Cannot change the branch after the session has been published");
  if (!change) return fail(change.error());
  auto& sessions = change->sessions;
  auto worktree = session_workspace::require_session_worktree(state, session_id);
  if (!worktree) return fail(worktree.error());
  if (auto switched = session_registry::switch_worktree_branch(*worktree, session_registry::session_short_id(session_id),
                                                                target_branch);
      !switched) {
    return fail(switched.error());
  }
  if (auto stored = store_branch_name(state, *sessions, session_id, target_branch); !stored) {
    return fail(stored.error());
  }
  // The metadata names the branch the session is shown and published under.
  update_substrate_meta(state, session_id, "session_branch_switched",
                        [&](const std::filesystem::path& bare, const std::string& sid) -> substrate::MetaResult<bool> {
                          auto done = substrate::update_session_meta_branch_name(bare, sid, target_branch);
                          if (!done) return std::unexpected(done.error());
                          return true;
                        });
  if (auto terminals = state.terminals()) terminals->set_branch(session_id, target_branch);
  emit_updated(state, events::payloads::SessionBranchPayload{session_id, target_branch});
  log()->info("Switched session {} to branch '{}'", session_id, target_branch);
  return {};
}

Result<session_registry::SessionBranchContext> get_session_branch_context(app::AppState& state,
                                                                          const std::string& session_id) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  auto record = (*sessions)->get_session_state(session_id);
  if (!record) return fail(AppError::not_found("Session not found: " + session_id));
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, record->project_id);
  if (!project) return fail(project.error());
  // Only what a switch would take: the rule it is refused by.
  const session_registry::SessionBranchRule rule(*db, *project, session_id);
  return session_registry::collect_branch_context(project->path, record->branch_name.value_or(""), rule);
}

Result<std::optional<std::string>> ensure_session_worktree(app::AppState& state, const std::string& session_id) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  auto record = (*sessions)->get_session_state(session_id);
  if (!record) return fail(AppError::not_found("Session " + session_id + " not found"));
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto project = db::fetch_project(*db->pool, record->project_id);
  if (!project) return fail(AppError::not_found("Project " + record->project_id + " not found"));
  // Under the session's materialisation lock; a review-only worktree is
  // answered as none rather than rebuilt onto a session line.
  auto worktree = session_workspace::materialize_session_worktree(state, session_id, *project);
  if (!worktree) return fail(worktree.error());
  if (!*worktree) return std::optional<std::string>{};
  return std::optional<std::string>((*worktree)->string());
}

Result<void> update_session_base_branch(app::AppState& state, const std::string& session_id,
                                       const std::optional<std::string>& base_branch) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  auto record = (*sessions)->get_session_state(session_id);
  if (!record) return fail(AppError::not_found("Session not found: " + session_id));
  if (base_branch) {
    auto db = state.db().get();
    if (!db) return fail(db.error());
    auto project = db::fetch_project(*db->pool, record->project_id);
    if (!project) return fail(project.error());
    if (auto repo = environment::open_repository(project->path)) {
      auto tokens = commands::project_account(state, record->project_id);
      const environment::ForgeTokenLookup none = [](std::string_view) {
        return std::optional<environment::GitCredentials>{};
      };
      // The remotes may bring much: no total limit, only silence ends it.
      const environment::RemoteDeadline limits(environment::kNoRemoteTotalLimit, state.runtime().stop_token());
      if (auto fetched = environment::fetch_all_remotes(repo->get(), tokens ? *tokens : none); !fetched) {
        log()->warn("Failed to fetch before base branch switch: {}", fetched.error().display());
      } else {
        const auto branches = session_registry::project_protected_branches(project->path);
        if (auto synced = environment::sync_local_branches_with_remote(
                repo->get(), environment::project_base_branch_candidates(branches));
            !synced) {
          log()->warn("Failed to normalize managed base refs before base branch switch: {}", synced.error().display());
        }
      }
    }
    // Only the session's own worktree is ever reset, never the project's
    // repository: built when it is missing, and a base is never recorded
    // unchecked. It is opened as every write into it opens it: what the
    // agent left in its git folder for git to write through goes first, and
    // a `.git` naming another session's git folder is refused.
    auto worktree = session_workspace::require_session_worktree(state, session_id);
    if (!worktree) return fail(worktree.error());
    auto repo = environment::open_work_tree_at(*worktree);
    if (!repo) return fail(repo.error());
    {
      // The worktree's HEAD is the session's line: its check and its reset
      // hold the session's write lock, as every move of its refs does (a
      // checkpoint taken meanwhile would be dropped from the line).
      auto lock = substrate::SessionWriteLock::acquire(environment::git_text(git_repository_commondir(repo->get())),
                                                       session_registry::session_short_id(session_id));
      if (!lock) return fail(lock.error());
      const std::string current =
          record->base_branch ? *record->base_branch : session_registry::project_protected_branches(project->path).development;
      auto head = environment::get_head_oid(repo->get());
      if (!head) return fail(AppError::git("Failed to resolve HEAD: " + head.error().text()));
      if (auto base_tip = environment::remote_branch_oid(repo->get(), current);
          base_tip && git_oid_cmp(&*base_tip, &*head) != 0) {
        return fail(AppError::invalid_operation(
            "Cannot change base branch after commits have been made. Rebase onto the new base first."));
      }
      // A reset would drop uncommitted work: the session keeps it, and the base stays.
      if (auto changed = environment::count_changed_files(repo->get()); !changed || *changed > 0) {
        return fail(AppError::invalid_operation(
            "Cannot change base branch while the session has uncommitted changes. Checkpoint or discard them first."));
      }
      auto target = environment::remote_branch_oid(repo->get(), *base_branch);
      if (!target) {
        return fail(AppError::git("Remote branch origin/" + *base_branch + " not found. Try fetching first."));
      }
      git_object* commit = nullptr;
      if (int rc = git_object_lookup(&commit, repo->get(), &*target, GIT_OBJECT_COMMIT); rc != 0) {
        return fail(AppError::git("Failed to find commit for origin/" + *base_branch + ": " +
                                  environment::git2_error_text(rc)));
      }
      git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
      checkout.checkout_strategy = GIT_CHECKOUT_SAFE;
      // The commit's bytes, unconverted, as every checkout into a session's
      // worktree writes them: a checkpoint takes the files as they lie.
      checkout.disable_filters = 1;
      const int rc = git_reset(repo->get(), commit, GIT_RESET_HARD, &checkout);
      git_object_free(commit);
      if (rc != 0) {
        return fail(AppError::git("Failed to reset branch to " + *base_branch + ": " + environment::git2_error_text(rc)));
      }
      log()->info("Reset session {} branch to origin/{}", session_id, *base_branch);
      // The session now starts from the new base's tip: what its diffs, its
      // forks and the behind-base probe measure it against.
      if (auto stamped = db::write_session_upstream_base_tip(*db, session_id, environment::oid_hex(*target));
          !stamped) {
        log()->warn("Failed to record the base tip of session {}: {}", session_id, stamped.error().display());
      }
    }
  }
  (*sessions)->update_session(session_id, [&](db::SessionRecord& r) { r.base_branch = base_branch; });
  if (auto done = update_row(state, "UPDATE sessions_v2 SET base_branch = ?, updated_at = ? WHERE id = ?", base_branch,
                             session_id);
      !done) {
    return done;
  }
  // The metadata's base is what responses show: it follows the record.
  update_substrate_meta(state, session_id, "base_branch_changed",
                        [&](const std::filesystem::path& bare, const std::string& sid) -> substrate::MetaResult<bool> {
                          auto repo = environment::open_repository(bare);
                          if (!repo) return false;
                          // Read and written under the session's lock, as every move of its refs is.
                          auto lock = substrate::SessionWriteLock::acquire(
                              environment::git_text(git_repository_commondir(repo->get())), sid);
                          if (!lock) {
                            return std::unexpected(substrate::SessionMetaError{
                                substrate::SessionMetaError::Kind::malformed, lock.error().text()});
                          }
                          auto meta = substrate::load_session_meta(repo->get(), sid);
                          if (!meta) return std::unexpected(meta.error());
                          if (meta->base_branch == base_branch) return false;
                          meta->base_branch = base_branch;
                          if (auto written = substrate::write_session_meta(repo->get(), sid, *meta, "base branch changed");
                              !written) {
                            return std::unexpected(written.error());
                          }
                          return true;
                        });
  json::Object payload;
  payload.insert_or_assign("sessionId", json::Value(session_id));
  payload.insert_or_assign("baseBranch", base_branch ? json::Value(*base_branch) : json::Value());
  state.events().emit_json(events::names::session_metadata_updated, json::to_string(json::Value(std::move(payload))));
  return {};
}

Result<bool> is_session_closed_cmd(app::AppState& state, const std::string& session_id) {
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  auto record = (*sessions)->get_session_state(session_id);
  if (!record) return false;
  return session_registry::is_session_closed((*sessions)->db_slot(), *record);
}

}  // namespace quaverlin::session_commands
