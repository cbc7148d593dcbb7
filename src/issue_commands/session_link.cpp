#include "issue_commands/session_link.hpp"

#include <utility>

#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/sessions.hpp"
#include "issue_commands/tracker_kind_word.hpp"
#include "logging/logger.hpp"
#include "projects/refs_fetch_lock.hpp"
#include "session_commands/session_list.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/session_visibility.hpp"
#include "substrate/session_meta.hpp"
#include "tracker_connection/connect_issue_tracker.hpp"
#include "trackers/issue_operations.hpp"

namespace quaverlin::issue_commands {
namespace {

// The session's substrate metadata names the issue too (what the session
// list, another device and the re-attaching of a session for an issue read).
// Best effort: the row and the registry are the truth here, and a session
// without metadata has nothing to change. The write goes into the project's
// repository under a share of its fetch lock, and only while the project is
// still there.
void record_issue_in_meta(const db::DbHandle& db, std::string_view project_id, const std::string& session_id,
                          std::string_view issue_id, std::string_view issue_url) {
  auto log = logging::logger("quaverlin_lib::domain::issues");
  const projects::ProjectRefsFetchShare share(project_id, "link_session_to_issue");
  auto project = db::fetch_project(*db.pool, project_id);
  if (!project || project->path.empty()) {
    log->debug("link_session_to_issue: no substrate metadata to update for session {}: no project repository",
               session_id);
    return;
  }
  auto written = substrate::update_session_meta_issue(project->path, session_registry::session_short_id(session_id),
                                                      issue_id, issue_url);
  if (!written && written.error().kind != substrate::SessionMetaError::Kind::not_found) {
    log->warn("link_session_to_issue: the substrate metadata of session {} still names its former issue: {}",
              session_id, written.error().message);
  }
}

}  // namespace

Result<session_registry::SessionResponse> link_session_to_issue(app::AppState& state, std::string session_id,
                                                               std::string project_id, std::string issue_id) {
  // A session of another project is as unknown here as one that does not
  // exist: neither is touched, announced, or looked up on a tracker.
  auto existing = session_commands::get_session_response(state, session_id);
  if (!existing) return fail(std::move(existing.error()));
  if (!*existing || (*existing)->project_id != project_id) {
    return fail(AppError::not_found("Session " + session_id + " not found"));
  }
  auto tracker = tracker_connection::connect_issue_tracker(state.db(), project_id);
  if (!tracker) return fail(std::move(tracker.error()));
  auto detail = trackers::fetch_tracker_issue_detail(tracker->client, issue_id);
  if (!detail) return fail(AppError::forge("Failed to get issue detail: " + detail.error().display()));
  auto sessions = state.sessions();
  if (!sessions) return fail(AppError::internal("Session manager not initialized"));
  const std::string word = tracker_kind_word(tracker->kind);

  // The row first: when it cannot be written, the live entry keeps its link too.
  auto db = state.db().try_get();
  if (db) {
    if (auto written = db::set_session_issue_link(*db, session_id, issue_id, detail->url, detail->title, word);
        !written) {
      return fail(std::move(written.error()));
    }
  }
  sessions->update_session(session_id, [&](db::SessionRecord& record) {
    record.issue_id = issue_id;
    record.issue_url = detail->url;
    record.issue_title = detail->title;
    record.issue_tracker_type = word;
  });
  // A new link replaces the old one whole, in the metadata too: the answer
  // below and every later listing read the issue's id and address there.
  if (db) record_issue_in_meta(*db, project_id, session_id, issue_id, detail->url);
  events::emit_event(state.events(), events::names::sessions_updated,
                     events::payloads::SessionIssueLinkPayload{session_id, issue_id, detail->url, detail->title, word});

  auto response = session_commands::get_session_response(state, session_id);
  if (!response) return fail(std::move(response.error()));
  if (!*response) return fail(AppError::not_found("Session " + session_id + " not found"));
  return std::move(**response);
}

}  // namespace quaverlin::issue_commands
