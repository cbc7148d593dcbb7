#pragma once
// Forking a session at a moment of its terminal recording: a new session
// whose work starts at the source's newest checkpoint at or before then.

#include <cstdint>
#include <string>

#include "app/app_state.hpp"
#include "db/sessions.hpp"
#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::projects {

struct ForkedSession {
  std::string session_id;
  std::string short_sid;
  std::string project_id;
  std::string fork_commit;
  std::string worktree_path;
  // The new session's row as stored (not part of the answer).
  db::SessionRecord record;
};

constexpr auto describe(records::tag<ForkedSession>) {
  using R = ForkedSession;
  return records::record<R>("ForkedSession", records::field("sessionId", &R::session_id),
                            records::field("shortSid", &R::short_sid), records::field("projectId", &R::project_id),
                            records::field("forkCommit", &R::fork_commit),
                            records::field("worktreePath", &R::worktree_path));
}

inline constexpr std::string_view kNoCommitAtRecordingPoint =
    "No substrate commit exists at or before that recording point; the session may have had no commits captured "
    "yet at that moment.";

// Writes the new session's substrate refs, its worktree `<home>/w/<short id>`
// and its row (agent, project, base branch and strategy of the source; no
// branch of its own yet).
Result<ForkedSession> fork_session_at_recording_time(app::AppState& state, const std::string& session_id,
                                                     std::int64_t recording_abs_time_ms);

}  // namespace quaverlin::projects
