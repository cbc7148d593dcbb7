/*
 * Serves a session's side data: window layouts from the database, the stored pull request from the
 * session manager, and per-project fetch status from the application state. The layout functions
 * first take the database handle and return its error when there is none. Saving goes on to check
 * that the session exists, write the row, and only then announce it.
 */
#include "checkpoint_commands/session_side_reads.hpp"

#include <map>

#include "checkpoint_commands/session_services.hpp"
#include "db/app_settings.hpp"
#include "events/event_names.hpp"
#include "records/codec.hpp"
#include "session_registry/session_manager.hpp"
#include "session_workspace/session_lookup.hpp"

namespace quaverlin::checkpoint_commands {

// The switch has no default, so a compiler can warn when a new enumerator is left out. The names
// must stay equal to those the enum's description in the header gives.
std::string_view dot_zorv_policy_name(DotZorvPolicy policy) {
  switch (policy) {
    case DotZorvPolicy::theirs: return "theirs";
    case DotZorvPolicy::fresh: return "fresh";
    case DotZorvPolicy::ours: break;
  }
  return "ours";
}

Result<void> save_wm_layout_state(app::AppState& state, const std::string& session_id,
                                  const WMLayoutStateUpdate& layout) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  // The layout belongs to a stored session; for any other id the update
  // would change no row, and the event would announce a layout nobody keeps.
  auto stored = db::fetch_wm_layout_state(*db->pool, session_id);
  if (!stored) return fail(stored.error());
  // A failed result is a database error, while an empty optional inside a good result means there
  // is no such session.
  if (!*stored) return fail(AppError::not_found("Session " + session_id + " not found"));
  // The values are positional and the five states share one type, so two swapped arguments would
  // still compile.
  db::WMLayoutStateRow row{session_id,          layout.active_mode, layout.tabs_state, layout.htile_state,
                           layout.vtile_state, layout.slide_state, layout.split_state};
  // The event follows a successful write and carries the same row, so listeners never hear of a
  // layout that failed to save.
  if (auto saved = db::save_wm_layout_state(*db, row); !saved) return fail(saved.error());
  emit_json_event(state, events::names::sessions_wm_layout_updated, records::write(row));
  return {};
}

Result<std::optional<db::WMLayoutStateRow>> load_wm_layout_state(app::AppState& state, const std::string& session_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  return db::fetch_wm_layout_state(*db->pool, session_id);
}

Result<std::optional<db::WMLayoutStateRow>> load_latest_wm_layout_state(app::AppState& state) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  return db::fetch_latest_wm_layout_state(*db->pool);
}

Result<std::optional<PullRequestInfo>> get_session_pull_request(app::AppState& state, const std::string& session_id) {
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  auto session = sessions->get_session_state(session_id);
  if (!session) return fail(AppError::not_found("Session not found"));
  // An empty optional here is a normal answer, distinct from the not-found error for an unknown
  // session.
  if (!session->pr_number || !session->pr_url || !session->pr_state) return std::optional<PullRequestInfo>{};
  PullRequestInfo info;
  info.number = *session->pr_number;
  info.url = *session->pr_url;
  info.state = *session->pr_state;
  // The title, draft flag and base branch keep their defaults; an unknown branch becomes an empty
  // string.
  info.head_branch = session->branch_name.value_or("");
  return std::optional<PullRequestInfo>{std::move(info)};
}

// Merges two maps into one row per project, ordered by project id. With an error for b and fetch
// times for a and b, the result is a with a time and no error, then b with both.
std::vector<ProjectFetchStatusDto> list_project_fetch_status(app::AppState& state) {
  std::map<std::string, ProjectFetchStatusDto> by_project;
  for (auto& [project, error] : state.fetch_status()) by_project[project] = {project, std::move(error), std::nullopt};
  for (auto& [project, at] : state.last_fetched()) {
    // Indexing creates the row when the project had no status entry, so its id is set here too. An
    // existing row keeps its error.
    auto& row = by_project[project];
    row.project_id = project;
    row.fetched_at = std::move(at);
  }
  std::vector<ProjectFetchStatusDto> out;
  for (auto& [project, row] : by_project) out.push_back(std::move(row));
  return out;
}

}  // namespace quaverlin::checkpoint_commands
