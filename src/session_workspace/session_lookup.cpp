/*
 * Resolves a full or short session id to its record, and from there to its project.
 * find_session_project builds on find_session and reads the project id from the record found, so
 * both accept the same ids.
 */
#include "session_workspace/session_lookup.hpp"

#include "environment/repository.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/ids.hpp"

namespace quaverlin::session_workspace {

namespace {

// The short form is compared only when the wanted id is itself short, so two different full ids
// never match through it.
bool names(const std::string& id, std::string_view wanted) {
  return id == wanted || (substrate::is_short_sid(wanted) && substrate::short_sid_for(id) == wanted);
}

}  // namespace

Result<db::SessionRecord> find_session(app::AppState& state, std::string_view session_id) {
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  if (auto found = sessions->get_session_state(session_id)) return std::move(*found);
  if (substrate::is_short_sid(session_id)) {
    for (auto& record : sessions->list_session_states()) {
      if (names(record.id, session_id)) return std::move(record);
    }
  }
  // Without a database, or when the query fails, the search falls through to the same not_found as
  // for an unknown id.
  if (auto db = state.db().try_get()) {
    if (auto rows = db::fetch_open_session_rows(*db->pool)) {
      for (const auto& row : *rows) {
        if (names(row.id, session_id)) return session_registry::session_record_from_row(row);
      }
    }
  }
  return fail(AppError::not_found("Session " + std::string(session_id) + " not found"));
}

Result<SessionProject> find_session_project(app::AppState& state, std::string_view session_id,
                                            std::string_view purpose) {
  // Fetched first because the project row needs it, so a database error is told before any about
  // the session.
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto session = find_session(state, session_id);
  if (!session) return fail(session.error());
  auto project = db::fetch_project(*db->pool, session->project_id);
  if (!project) return fail(AppError::not_found("Project " + session->project_id + " not found"));
  // A project made on an existing clone has no clone URL: its own folder is
  // the repository its sessions were made in.
  if ((!project->clone_url || project->clone_url->empty()) && !environment::open_repository(project->path)) {
    return fail(AppError::invalid_operation("Project " + session->project_id + " has no clone URL; " +
                                            std::string(purpose)));
  }
  SessionProject out;
  out.bare = project->path;
  // Derived from the record's own id, so it comes out the same whichever form the caller passed.
  // It has to be read before the session is moved from below.
  out.short_sid = substrate::short_sid_for(session->id);
  out.session = std::move(*session);
  out.project = std::move(*project);
  return out;
}

}  // namespace quaverlin::session_workspace
