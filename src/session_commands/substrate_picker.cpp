/*
 * Lists the sessions recorded in a project's bare substrate repository, shows how each relates to
 * this device, and opens one of them locally. An open passes from a request check through an
 * optional ref fetch to checks on the refs, the agent config and the database, and its local
 * writes are made under the project's creation lock, which goes back to the caller with the
 * response. A session may be known here by its short id or its full session id, so local lookups
 * try both. Base-update progress is a separate read over all projects: it works on each project's
 * own path, fetches nothing and takes no creation lock.
 */
#include "session_commands/substrate_picker.hpp"

#include <git2.h>

#include <algorithm>
#include <map>
#include <set>
#include <stop_token>
#include <system_error>
#include <utility>

#include "commands/git_commands.hpp"
#include "db/agent_configs.hpp"
#include "db/app_settings.hpp"
#include "db/cli_session_ids.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "environment/remote_deadline.hpp"
#include "environment/repository.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "platform/executables.hpp"
#include "session_commands/session_launch.hpp"
#include "session_commands/launch_attach.hpp"
#include "session_commands/session_list.hpp"
#include "session_commands/substrate_repo.hpp"
#include "session_workspace/session_worktree.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/session_visibility.hpp"
#include "session_registry/transactional_state.hpp"
#include "substrate/bare_fetch.hpp"
#include "substrate/base_update/base_update.hpp"
#include "substrate/refs.hpp"
#include "substrate/ids.hpp"
#include "substrate/lifecycle/lifecycle.hpp"
#include "substrate/session_meta.hpp"
#include "substrate/worktree/materialize.hpp"
#include "runtime/runtime.hpp"
#include "time/clock.hpp"

namespace quaverlin::session_commands {

namespace fs = std::filesystem;

namespace {

auto log() { return logging::logger("quaverlin_lib::domain::substrate_picker"); }

using PickerRepo = SubstrateRepo;

// The ids a local row or registry entry of this session may carry, short id first. Callers stop at
// the first hit, so this order decides which row wins. A missing, empty or identical full id adds
// nothing, which spares a second lookup of the same id.
std::vector<std::string> id_candidates(const substrate::SessionMeta& meta) {
  std::vector<std::string> ids{meta.short_sid};
  if (meta.session_id && !meta.session_id->empty() && *meta.session_id != meta.short_sid) {
    ids.push_back(*meta.session_id);
  }
  return ids;
}

// A plain command name such as "codex" is searched for, while anything with a slash, such as
// "/usr/bin/codex", is checked as the path it is. An empty path counts as not executable.
bool executable(const std::string& path) {
  if (path.empty()) return false;
  if (path.find('/') == std::string::npos) return platform::find_executable(path).has_value();
  return platform::is_executable_file(path);
}

// Two kinds of "nothing" must be kept apart here: an error means the lookup failed, an empty
// optional means no candidate id has a deleted row in this project. Callers stop on the first and
// carry on with the second.
Result<std::optional<std::string>> find_deleted_local_session(const db::Pool& pool, const std::string& project_id,
                                                              const substrate::SessionMeta& meta) {
  for (const auto& id : id_candidates(meta)) {
    auto row = pool.fetch_optional(
        "SELECT id FROM sessions_v2 WHERE project_id = ? AND id = ? AND deleted_at IS NOT NULL LIMIT 1",
        {project_id, id}, [](db::Row& r) { return r.text("id"); });
    if (!row) {
      return fail(AppError::internal("substrate picker: lookup deleted local session " + id + ": " +
                                     row.error().text()));
    }
    if (*row) return std::optional<std::string>(**row);
  }
  return std::optional<std::string>{};
}

// The row of the session this device keeps (closed or open, not deleted):
// a session closed here has one, and is opened under it again.
Result<std::optional<db::OpenSessionRow>> find_kept_local_session(const db::Pool& pool, const std::string& project_id,
                                                                  const substrate::SessionMeta& meta) {
  for (const auto& id : id_candidates(meta)) {
    auto row = db::fetch_kept_session_row(pool, id);
    if (!row) {
      return fail(AppError::internal("substrate picker: lookup kept local session " + id + ": " +
                                     row.error().text()));
    }
    // The row was fetched by id alone, so the project is compared here. A row of another project
    // is passed over and the next candidate id is tried.
    if (*row && (*row)->project_id == project_id) return row;
  }
  return std::optional<db::OpenSessionRow>{};
}

// A failed query also answers true. The caller initializes state only on false, so a database
// error cannot lead it to initialize over state that may already exist.
bool has_transactional_state(const db::Pool& pool, const std::string& session_id) {
  auto row = pool.fetch_optional("SELECT id FROM session_transactional_state_v2 WHERE id = ?", {session_id},
                                 [](db::Row& r) { return r.text("id"); });
  return !row || row->has_value();
}

}  // namespace

// Joins three sources: session metadata from the refs, live and deleted rows from the database,
// and the agent configs whose executable is present. A project without a bare repository gives an
// empty list, not an error, while a failed ref or session lookup fails the whole list.
Result<std::vector<SubstrateSessionListItem>> list_substrate_sessions_for_project(app::AppState& state,
                                                                                  const std::string& project_id) {
  auto repo = substrate_repo_for_project(state, project_id);
  if (!repo) return fail(repo.error());
  if (!repo->bare) return std::vector<SubstrateSessionListItem>{};
  // Read under the fetch's hold: from a project a deletion has not touched.
  auto fetched = fetch_substrate_refs_best_effort(state, *repo, "substrate picker");
  if (!fetched) return fail(fetched.error());
  auto metas = substrate::list_session_metas(*repo->bare);
  if (!metas) {
    return fail(AppError::internal("substrate picker: list meta refs in " + repo->bare->string() + ": " +
                                   metas.error().message));
  }
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto rows = db->pool->fetch_all(
      "SELECT id, status FROM sessions_v2 WHERE project_id = ? AND deleted_at IS NULL", {project_id},
      [](db::Row& r) { return std::pair{r.text("id"), r.text("status") == "closed"}; });
  if (!rows) return fail(AppError::internal("substrate picker: list sessions_v2: " + rows.error().text()));
  // Ids and short ids of the live rows go into one set, so that metadata matches whether the row
  // was stored under the full id or the short one.
  std::set<std::string> local;
  // A row closed here, by its id and short id.
  std::map<std::string, std::string> closed;
  for (const auto& [id, is_closed] : *rows) {
    local.insert(id);
    local.insert(session_registry::session_short_id(id));
    if (is_closed) {
      // Both keys lead to the row's real id, which is what a reopen needs. emplace keeps the first
      // entry, so a second closed row with the same short id does not replace it.
      closed.emplace(id, id);
      closed.emplace(session_registry::session_short_id(id), id);
    }
  }
  std::set<std::string> available;
  // A failed config read does not fail the list: the set stays empty and every session shows its
  // agent as unavailable. One config with a working executable is enough to make its agent type
  // available.
  if (auto configs = db::fetch_agent_configs(*db->pool)) {
    for (const auto& config : *configs) {
      if (executable(config.executable_path)) available.insert(config.agent_type);
    }
  }
  // Opened once, ahead of the loop, and reused to look up the last activity of each session.
  auto bare = environment::open_repository(*repo->bare);
  if (!bare) {
    return fail(AppError::internal("substrate picker: open bare repo " + repo->bare->string() + ": " +
                                   bare.error().display()));
  }
  std::vector<SubstrateSessionListItem> items;
  for (const auto& meta : *metas) {
    SubstrateSessionListItem item;
    item.short_sid = meta.short_sid;
    item.branch_name = meta.branch_name;
    item.title = meta.title;
    item.agent_type = meta.agent_type;
    // The flags add up over both candidate ids. Closed rows are in `local` as well, so closed_here
    // implies already_attached, and the first closed match supplies local_session_id.
    for (const auto& id : id_candidates(meta)) {
      item.already_attached = item.already_attached || local.contains(id);
      if (const auto row = closed.find(id); row != closed.end() && !item.closed_here) {
        item.closed_here = true;
        item.local_session_id = row->second;
      }
    }
    // Deleted rows are looked up only when no live row matched, so this cannot overwrite the id of
    // a closed row. The outcomes are: open row, attached without a local id; closed row, attached
    // and closed_here with its id; deleted row, locally_deleted with its id; no row, all three
    // flags false.
    if (!item.already_attached) {
      auto deleted = find_deleted_local_session(*db->pool, project_id, meta);
      if (!deleted) return fail(deleted.error());
      item.local_session_id = *deleted;
      item.locally_deleted = deleted->has_value();
    }
    // Metadata without an agent type counts as unavailable, since there is nothing to match a
    // config against.
    item.agent_available = meta.agent_type && available.contains(*meta.agent_type);
    item.last_activity_ms = substrate_session_last_activity(bare->get(), meta.short_sid);
    items.push_back(std::move(item));
  }
  // Descending by activity. The stable sort leaves sessions with equal times in the order the
  // metadata listing gave them.
  std::ranges::stable_sort(items, [](const auto& a, const auto& b) { return a.last_activity_ms > b.last_activity_ms; });
  return items;
}

Result<std::vector<SubstrateSessionMatch>> list_substrate_sessions_for_launch_source(
    app::AppState& state, const std::string& project_id, const std::optional<std::string>& branch_name,
    const std::optional<std::string>& issue_id, const std::optional<std::int64_t>& pr_number) {
  // The callee takes its filters in another order than this function does. Branch and issue have
  // the same type, so swapping them would still compile and would search for the wrong thing.
  return find_substrate_sessions_for_launch_source(state, project_id, pr_number, issue_id, branch_name);
}

namespace {

// Missing text and text of blanks alone both become an empty string, so callers need a single
// empty() test. For two spaces, "ab" and a newline, first is 2 and last is 3, which gives a length
// of 2.
std::string trimmed(const std::optional<std::string>& text) {
  if (!text) return {};
  const auto first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text->find_last_not_of(" \t\r\n");
  return text->substr(first, last - first + 1);
}

// The agent CLI's session id of a session opened from the substrate: Codex
// keeps a stored UUID, Claude Code always uses the id every device derives
// from the short id, any other agent keeps what was stored.
std::string substrate_cli_session_id(const std::string& agent_type, const substrate::SessionMeta& meta) {
  const std::string stored = trimmed(meta.cli_session_id);
  if (agent_type == "codex") {
    // A stored Codex id that does not parse as a UUID is dropped in favour of the derived one. If
    // the derivation yields nothing, the result is an empty string, not the short id.
    if (!stored.empty() && db::parses_as_uuid(stored)) return stored;
    return db::agent_cli_session_uuid("codex", meta.short_sid).value_or("");
  }
  if (agent_type == "claude-code") {
    return db::agent_cli_session_uuid("claude-code", meta.short_sid).value_or(meta.short_sid);
  }
  return stored.empty() ? meta.short_sid : stored;
}

// This device's known marker for the opened session, pushed to origin in
// the background when the project's account has a token; without one the
// marker reaches origin with the next sync.
void mark_opened_session_known(app::AppState& state, const PickerRepo& repo, const std::string& sid) {
  auto device = db::get_substrate_device_id(state.db());
  if (!device) return;
  // The marker is written locally before any push is started. If that write fails there is nothing
  // to push, and the function ends with a warning.
  if (auto marked = substrate::lifecycle::mark_session_known(*repo.bare, sid, *device); !marked) {
    log()->warn("substrate per-device known marker write failed for opened session {}: {}", sid,
                marked.error().message);
    return;
  }
  auto tokens = commands::project_account(state, repo.project.id);
  if (!tokens) return;
  // The detached job can outlive this call, so the lambda holds its own copies of the path, ids
  // and tokens and no reference to `repo` or `state`.
  state.runtime().spawn_detached("known marker push " + sid, [bare = *repo.bare, sid, device = *device,
                                                               tokens = std::move(*tokens)](std::stop_token stop) {
    // Shutdown ends the push too; the marker waits for the next sync.
    environment::RemoteDeadline limit(substrate::lifecycle::kLifecyclePushDeadline, std::move(stop));
    if (auto pushed = substrate::lifecycle::push_known_marker(bare, sid, device, tokens); !pushed) {
      log()->debug("substrate per-device known marker push for opened session {} failed (will retry on next "
                   "sync): {}",
                   sid, pushed.error().message);
    }
  });
}

// The project of a session to open, which must have a substrate.
Result<PickerRepo> repo_to_open_in(app::AppState& state, const OpenSubstrateSessionRequest& request) {
  if (request.agent_config_id.empty()) {
    return fail(AppError::invalid_operation("open_substrate_session: agent_config_id is required."));
  }
  auto repo = substrate_repo_for_project(state, request.project_id);
  if (!repo) return fail(repo.error());
  if (!repo->bare) {
    return fail(AppError::invalid_operation(
        "This project has no remote clone URL, so substrate sessions can't be opened against it."));
  }
  return repo;
}

// A session closed here comes back under its own row, with its
// transactional state, recordings and fork links: never as a second row of
// the same substrate session. Under the project's creation lock.
Result<db::SessionRecord> reopen_kept_session(session_registry::SessionManager& manager,
                                              const session_registry::SessionGitPlaces& places,
                                              const substrate::SessionMeta& meta, const db::OpenSessionRow& kept,
                                              const std::string& agent_config_id) {
  auto db = manager.database();
  if (!db) return fail(db.error());
  db::SessionRecord record = session_registry::session_record_from_row(kept);
  record.status = db::SessionStatus::ready;
  record.agent_config_id = agent_config_id;
  // Metadata only fills a gap here; an agent type already in the row is kept. The value goes to
  // the registry and the response, as the UPDATE below does not include it.
  if (record.agent_type.empty() && meta.agent_type) record.agent_type = *meta.agent_type;
  // The deleted_at condition guards against a row that was deleted after it was read. Such a row
  // matches nothing, the count is 0, and the open is refused instead of reviving a deleted
  // session.
  auto reopened = db::execute_write(*db,
                                    "UPDATE sessions_v2 SET status = 'ready', agent_config_id = ?, updated_at = ? "
                                    "WHERE id = ? AND deleted_at IS NULL",
                                    {record.agent_config_id, time::now_rfc3339(), record.id});
  if (!reopened) return fail(reopened.error());
  if (*reopened == 0) {
    return fail(AppError::invalid_operation("Session " + record.id +
                                            " is deleted on this device. Restore it instead of opening a second "
                                            "copy."));
  }
  // As an open of the session does: the registry keeps the session's own
  // creation time from its metadata.
  record.created_at = meta.created_at.value_or(record.created_at);
  // Reached only once the UPDATE has changed a row, so a refused reopen leaves no registry entry
  // behind.
  manager.put_session(record);
  // State that survived the close is kept as it is. If it is missing and cannot be created, that
  // is logged and the session still opens.
  if (!has_transactional_state(*db->pool, record.id)) {
    if (auto init = session_registry::init_session_transactional_state(manager, record.id, places); !init) {
      logging::logger("quaverlin_lib::acp::session::creation")
          ->warn("register_substrate_session: failed to initialize tx state for {}: {}", record.id,
                 init.error().display());
    }
  }
  log()->info("substrate picker: reopened closed session {} ({})", record.id, meta.short_sid);
  return record;
}

// The open itself, from the substrate refs the project's repository holds now.
Result<HeldSessionResponse> open_from_local_refs(app::AppState& state, const PickerRepo& repo,
                                                 const OpenSubstrateSessionRequest& request) {
  const fs::path bare = *repo.bare;
  const std::string& sid = request.short_sid;
  // Only a well-formed short id may name refs and the worktree folder.
  if (!substrate::is_short_sid(sid)) {
    return fail(AppError::not_found("substrate picker: session " + sid + " not found in this project's substrate repo"));
  }
  // Absent metadata is reported as not found, any other read failure as an internal error, so a
  // damaged or unreadable record is not mistaken for a missing session.
  auto meta = substrate::read_session_meta(bare, sid);
  if (!meta) {
    if (meta.error().kind == substrate::SessionMetaError::Kind::not_found) {
      return fail(
          AppError::not_found("substrate picker: session " + sid + " not found in this project's substrate repo"));
    }
    return fail(AppError::internal("substrate picker: load meta for " + sid + ": " + meta.error().message));
  }
  {
    auto opened = environment::open_repository(bare);
    if (!opened) {
      return fail(AppError::internal("substrate picker: re-open bare repo for tombstone check: " +
                                     opened.error().text()));
    }
    // Readable metadata alone does not prove that a session still exists. The tombstone ref
    // decides, and it is tested before anything is written on this device.
    if (environment::resolve_ref_oid(opened->get(), substrate::tombstone_ref_name(sid))) {
      return fail(AppError::invalid_operation("substrate picker: session " + sid +
                                              " was deleted on another device; it can't be opened on this one."));
    }
  }
  // Everything below dereferences meta->agent_type without a further test: the config comparison,
  // the derived CLI session id and the new record.
  if (!meta->agent_type) {
    return fail(AppError::invalid_operation("open_substrate_session: session " + sid +
                                            "'s meta has no agent_type; it can't be opened on any device until the "
                                            "meta is repaired."));
  }
  std::optional<db::AgentConfig> config;
  {
    auto db = state.db().get();
    if (!db) return fail(db.error());
    // A failed read of the configs leaves `config` empty too, so it ends in the same "not found"
    // refusal as an unknown id.
    if (auto configs = db::fetch_agent_configs(*db->pool)) {
      for (auto& c : *configs) {
        if (c.id == request.agent_config_id) config = std::move(c);
      }
    }
  }
  if (!config) {
    return fail(AppError::invalid_operation("open_substrate_session: agent config " + request.agent_config_id +
                                            " not found"));
  }
  if (!executable(config->executable_path)) {
    return fail(AppError::invalid_operation("open_substrate_session: agent " + config->agent_type +
                                            "'s executable at " + config->executable_path +
                                            " is missing or not executable on this device."));
  }
  // The session's own metadata fixes the agent type. A session of type "codex" is refused with a
  // "claude-code" config even though that config exists and its executable runs.
  if (config->agent_type != *meta->agent_type) {
    return fail(AppError::invalid_operation("open_substrate_session: this session uses " + *meta->agent_type +
                                            ", but the picked config is for " + config->agent_type +
                                            ". Pick a config of type " + *meta->agent_type + "."));
  }
  auto sessions = require_sessions(state);
  if (!sessions) return fail(sessions.error());
  auto& manager = **sessions;
  // The worktree, the row, the registry entry and the known marker are a
  // creation's writes: under the project's lock, and only while the project
  // is still there.
  auto hold = lock_project_for_creation(manager, request.project_id);
  if (!hold) return fail(hold.error());
  const fs::path home = paths::quaverlin_home_dir();
  // Shared by all three routes. It captures by reference, so it may only be used within this
  // function, and the worktree serves as both the worktree path and the working directory.
  auto respond = [&](const db::SessionRecord& record,
                     const fs::path& worktree) -> Result<session_registry::SessionResponse> {
    session_registry::SessionResponseInputs inputs;
    inputs.agent_available = manager.agent_connection_available(record.agent_config_id, record.agent_type);
    inputs.pty_state = session_pty_state(state, record.id);
    inputs.pty_exit = session_pty_exit(state, record.id);
    inputs.worktree_path = worktree.string();
    inputs.working_directory = worktree.string();
    inputs.worktree_status = "isolated";
    return session_registry::build_session_response(record, &*meta, std::move(inputs), home);
  };
  // An already registered session keeps its record: the requested agent config is checked above
  // but not applied, and no row or marker is written. Only the worktree is materialized and the
  // response built from the registered record.
  for (const auto& id : id_candidates(*meta)) {
    if (auto registered = manager.get_session_state(id)) {
      auto worktree = session_workspace::materialize_substrate_worktree_locked(state, bare, sid);
      if (!worktree) return fail(worktree.error());
      auto response = respond(*registered, *worktree);
      if (!response) return fail(response.error());
      return HeldSessionResponse{std::move(*response), std::move(*hold)};
    }
  }
  std::optional<db::OpenSessionRow> kept;
  {
    auto db = state.db().get();
    if (!db) return fail(db.error());
    // A deleted row is looked for before a kept one, so if either candidate id was deleted here
    // the open is refused, even when the other id has a live row.
    auto deleted = find_deleted_local_session(*db->pool, request.project_id, *meta);
    if (!deleted) return fail(deleted.error());
    if (*deleted) {
      return fail(AppError::invalid_operation("Session " + **deleted +
                                              " is deleted on this device. Restore it instead of opening a second "
                                              "copy."));
    }
    auto found = find_kept_local_session(*db->pool, request.project_id, *meta);
    if (!found) return fail(found.error());
    kept = std::move(*found);
  }
  // Taken for any live row that the registry did not hold, whether its status is closed or not.
  if (kept) {
    // The worktree comes before the row is changed. If it cannot be materialized, the row keeps
    // its old status and can be opened again later.
    auto worktree = session_workspace::materialize_substrate_worktree_locked(state, bare, sid);
    if (!worktree) return fail(worktree.error());
    auto record = reopen_kept_session(manager, {bare, *worktree, true}, *meta, *kept, request.agent_config_id);
    if (!record) return fail(record.error());
    mark_opened_session_known(state, repo, sid);
    auto response = respond(*record, *worktree);
    if (!response) return fail(response.error());
    after_session_created(state, *record, *worktree);
    return HeldSessionResponse{std::move(*response), std::move(*hold)};
  }
  // The session runs in the project's environment, and a web app's with an
  // address of its own, as a session created here would.
  auto environment_id = resolve_session_environment(state, request.project_id);
  if (!environment_id) return fail(environment_id.error());
  auto worktree = session_workspace::materialize_substrate_worktree_locked(state, bare, sid);
  if (!worktree) return fail(worktree.error());

  db::SessionRecord record;
  record.environment_id = *environment_id;
  // The new row is stored under the short id even when the metadata has a longer session id. The
  // short id is the first candidate in later lookups, so the row is found again from the same
  // metadata.
  record.id = sid;
  record.cli_session_id = substrate_cli_session_id(*meta->agent_type, *meta);
  record.agent_config_id = request.agent_config_id;
  record.agent_type = *meta->agent_type;
  record.project_id = request.project_id;
  record.status = db::SessionStatus::ready;
  record.model = meta->model;
  record.title = meta->title;
  record.branch_strategy_name = meta->branch_strategy_name;
  record.branch_name = meta->branch_name;
  record.base_branch = meta->base_branch;
  record.pr_url = meta->pr_url;
  record.pr_number = meta->pr_number;
  record.issue_id = meta->issue_id;
  record.issue_url = meta->issue_url;
  {
    // The row is stamped with the time of opening; the registry keeps the
    // session's own creation time from its metadata.
    auto db = state.db().get();
    if (!db) return fail(db.error());
    auto project = db::fetch_project(*db->pool, request.project_id);
    if (!project) return fail(project.error());
    // A copy is inserted because row and registry record carry different creation times. The
    // insert also settles the subdomain and port on this copy, so they are copied back below;
    // otherwise the registry entry and the response would lack them.
    db::SessionRecord row = record;
    row.created_at = time::now_rfc3339();
    if (auto inserted = session_registry::insert_new_session_row(*db, row, project->web_app, project->name);
        !inserted) {
      return fail(inserted.error());
    }
    record.subdomain = row.subdomain;
    record.assigned_port = row.assigned_port;
  }
  // Metadata without a creation time falls back to the time of opening.
  record.created_at = meta->created_at.value_or(time::now_rfc3339());
  // The registry entry follows a successful insert, so a failed insert leaves no session in memory
  // without a row.
  manager.put_session(record);
  // A failure here is only logged: the row and the registry entry already exist, and the open goes
  // on.
  if (auto init = session_registry::init_session_transactional_state(manager, sid, {bare, *worktree, true}); !init) {
    logging::logger("quaverlin_lib::acp::session::creation")
        ->warn("register_substrate_session: failed to initialize tx state for {}: {}", sid, init.error().display());
  }
  mark_opened_session_known(state, repo, sid);
  auto response = respond(record, *worktree);
  if (!response) return fail(response.error());
  after_session_created(state, record, *worktree);
  return HeldSessionResponse{std::move(*response), std::move(*hold)};
}

}  // namespace

Result<HeldSessionResponse> open_substrate_session_and_hold(app::AppState& state,
                                                            const OpenSubstrateSessionRequest& request) {
  auto repo = repo_to_open_in(state, request);
  if (!repo) return fail(repo.error());
  // Let go before the creation lock is taken; the open checks the project
  // again under that lock.
  if (auto fetched = fetch_substrate_refs_best_effort(state, *repo, "substrate open"); !fetched) {
    return fail(fetched.error());
  }
  return open_from_local_refs(state, *repo, request);
}

Result<HeldSessionResponse> open_fetched_substrate_session_and_hold(app::AppState& state,
                                                                    const OpenSubstrateSessionRequest& request) {
  auto repo = repo_to_open_in(state, request);
  if (!repo) return fail(repo.error());
  return open_from_local_refs(state, *repo, request);
}

Result<session_registry::SessionResponse> open_substrate_session(app::AppState& state,
                                                                 const OpenSubstrateSessionRequest& request) {
  auto held = open_substrate_session_and_hold(state, request);
  if (!held) return fail(held.error());
  // Only the response is moved out. The project lock stays in `held` and is released as this
  // function returns, so a caller that still needs it must use the _and_hold variant.
  return std::move(held->response);
}

Result<std::vector<SubstrateBaseUpdateProgressDto>> list_substrate_base_update_progress(app::AppState& state) {
  std::vector<db::Project> projects;
  {
    auto db = state.db().get();
    if (!db) return fail(db.error());
    // A failed read of the projects leaves the list empty, and the function then returns an empty
    // result rather than an error. The enclosing block lets go of the database handle before the
    // repositories are walked.
    if (auto all = db::fetch_projects(*db->pool)) projects = std::move(*all);
  }
  constexpr std::string_view prefix = "refs/quaverlin/sessions/";
  constexpr std::string_view suffix = "/base-update-progress";
  std::vector<SubstrateBaseUpdateProgressDto> found;
  for (const auto& project : projects) {
    if (!project.clone_url || project.clone_url->empty() || project.path.empty()) continue;
    auto repo = environment::open_repository(project.path);
    if (!repo) {
      logging::logger("quaverlin_lib::domain::substrate_picker")
          ->debug("substrate base-update progress: skip project {} (open {}: {})", project.id, project.path,
                  repo.error().display());
      continue;
    }
    git_reference_iterator* raw = nullptr;
    if (git_reference_iterator_glob_new(&raw, repo->get(), "refs/quaverlin/sessions/*/base-update-progress") != 0) {
      continue;
    }
    // Takes ownership of the raw iterator, so it is freed at the end of each project's turn, also
    // when the loop moves on early.
    environment::GitPtr<git_reference_iterator> refs(raw);
    std::vector<std::string> sids;
    const char* name = nullptr;
    // Any nonzero result ends the loop, the normal end as well as an error, and the names gathered
    // so far are still used.
    while (git_reference_next_name(&name, refs.get()) == 0) {
      const std::string_view ref(name);
      // The glob alone does not fix the length of the id. With a prefix of 24 characters, an id of
      // 13 and a suffix of 21, only refs of exactly 58 characters pass, which also makes the fixed
      // substr below valid.
      if (ref.size() != prefix.size() + 13 + suffix.size() || !ref.starts_with(prefix) || !ref.ends_with(suffix)) {
        continue;
      }
      // The id is copied because `name` points to memory owned by the iterator.
      sids.emplace_back(ref.substr(prefix.size(), 13));
    }
    for (const auto& sid : sids) {
      // Progress left behind by a session that has since been deleted is not reported.
      if (environment::rev_parse_oid(repo->get(), substrate::tombstone_ref_name(sid))) continue;
      auto progress = substrate::base_update::read_base_update_progress(project.path, sid);
      // An unreadable progress document and an absent one are treated alike: the session is
      // skipped and the others are still listed.
      if (!progress || !*progress) continue;
      const auto& snapshot = **progress;
      SubstrateBaseUpdateProgressDto dto;
      dto.short_sid = snapshot.short_sid;
      dto.session_id = snapshot.short_sid;
      // The short id set above stands unless the metadata can be read and holds a full session id.
      if (auto meta = substrate::read_session_meta(project.path, sid); meta && meta->session_id) {
        dto.session_id = *meta->session_id;
      }
      dto.device_id = snapshot.device_id;
      const std::uint64_t remaining = snapshot.remaining_commit_oids.size();
      dto.phase = remaining == 0 ? "completing" : "running";
      dto.total = snapshot.total_commits;
      // With 5 commits in total and 2 remaining, 3 are completed and the phase is "running"; with
      // none remaining, 5 are completed and the phase is "completing". The counts are unsigned, so
      // the comparison matters: 2 in total with 3 remaining gives 0 instead of wrapping to a huge
      // number.
      dto.completed = snapshot.total_commits > remaining ? snapshot.total_commits - remaining : 0;
      dto.started_at_ms = static_cast<std::int64_t>(snapshot.started_at_ms);
      found.push_back(std::move(dto));
    }
  }
  return found;
}

}  // namespace quaverlin::session_commands
