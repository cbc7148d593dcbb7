#pragma once
// Keeping sessions' pull requests in step with their forges: the refresh of
// one session's pull request, the linking of listed pull requests to the
// sessions whose branches they were opened from, and the background pass
// that refreshes every session whose pull request is still open.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "db/sessions.hpp"
#include "error/app_error.hpp"
#include "forge/forge_records.hpp"

namespace quaverlin::forge_commands {

// Whether a pull request's state, as a forge gives it or as stored, is an
// open one (GitLab calls an open merge request "opened"), case aside.
bool is_open_pull_request_state(std::string_view state);

// Stores a pull request on a session (registry, database, the session's
// substrate record, pushed to origin when it changed) and, when the
// session's pull-request number or state changed, sends "sessions:updated"
// then "session:pr_updated".
Result<void> store_session_pull_request(app::AppState& state, const db::SessionRecord& session,
                                        const forge::PullRequestInfo& pr, std::string_view reason);

// As store_session_pull_request, for an answer to a question asked about the
// session as it was read (`read_as`): stored, and told, only while the
// session still carries the same pull-request number and state. False when
// it had moved on meanwhile (a merge recorded, another pull request linked):
// nothing of the answer is kept then, and nothing is told.
Result<bool> store_refreshed_pull_request(app::AppState& state, const db::SessionRecord& read_as,
                                          const forge::PullRequestInfo& pr, std::string_view reason);

// The session's pull request as its forge has it now, stored unless the
// session's pull request changed while the forge was asked; null when the
// session has none ("Session not found" for an unknown session).
Result<std::optional<forge::PullRequestInfo>> refresh_pull_request(app::AppState& state,
                                                                   const std::string& session_id);

// Links each listed pull request to the one live session of the project on
// its head branch (open ones first; a merged or closed one only to a session
// without a pull request). An ambiguous match links nothing.
Result<void> associate_pull_requests(app::AppState& state, const std::string& project_id,
                                     const std::vector<forge::PullRequestInfo>& prs);

// For a session without a pull request: holding a permit of the forge
// request queue, lists the project's open pull requests and links them.
// Returns the session as the registry now holds it (the given one when the
// registry has none). Never fails: a failure is logged.
db::SessionRecord refresh_session_pull_request_association(app::AppState& state, const db::SessionRecord& session);

// The sessions a pass refreshes: those with a pull-request number whose
// recorded state is none, exactly "open", or GitLab's "opened".
[[nodiscard]] std::vector<db::SessionRecord> sessions_to_refresh(const std::vector<db::SessionRecord>& sessions);

// One pass over those sessions: each refresh holds a permit of the forge
// request queue (so at most 4 run at once), all are started together, and
// answers are stored as they come. Returns when every refresh has ended;
// once `cancelled` is set, requests in flight end and no more start.
void run_pull_request_refresh_pass(app::AppState& state, const std::atomic<bool>* cancelled = nullptr);

// For the project's sessions that have a branch but no pull request and
// were not looked up in the last 7 days: lists every pull request of the
// repository (holding a permit of the forge request queue), links the
// matching ones, and stamps the sessions as looked up. Fails only when the
// queue is closed; everything else is logged.
Result<void> backfill_closed_pull_requests(app::AppState& state, const std::string& project_id);

// The backfill of every project, then a refresh pass, on a task of its own;
// returns at once. While one runs, another is not started (false then).
bool start_pull_request_refresh_pass(app::AppState& state);

}  // namespace quaverlin::forge_commands
