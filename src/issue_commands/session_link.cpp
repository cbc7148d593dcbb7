#include "issue_commands/session_link.hpp"

#include <utility>

#include "db/sessions.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/sessions.hpp"
#include "issue_commands/tracker_kind_word.hpp"
#include "session_commands/session_list.hpp"
#include "session_registry/session_manager.hpp"
#include "tracker_connection/connect_issue_tracker.hpp"
#include "trackers/issue_operations.hpp"

namespace quaverlin::issue_commands {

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
  if (auto db = state.db().try_get()) {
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
  events::emit_event(state.events(), events::names::sessions_updated,
                     events::payloads::SessionIssueLinkPayload{session_id, issue_id, detail->url, detail->title, word});

  auto response = session_commands::get_session_response(state, session_id);
  if (!response) return fail(std::move(response.error()));
  if (!*response) return fail(AppError::not_found("Session " + session_id + " not found"));
  return std::move(**response);
}

}  // namespace quaverlin::issue_commands
