#pragma once
// Opening sessions: the plain creation in an environment, the launch on an
// existing branch, and what follows every creation (the substrate mirror and
// the worktree's preparation).

#include <functional>
#include <mutex>
#include <string>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "session_commands/session_requests.hpp"
#include "session_registry/session_creation.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/session_response.hpp"

namespace quaverlin::session_commands {

// The registry, or internal "Session manager not initialized".
Result<std::shared_ptr<session_registry::SessionManager>> require_sessions(const app::AppState& state);

Result<session_registry::SessionResponse> create_session(app::AppState& state, const CreateSessionRequest& request);
Result<session_registry::SessionResponse> create_session_for_branch(app::AppState& state,
                                                                    const CreateSessionForBranchRequest& request);

// A session for one issue of the project's tracker: its branch named from the
// issue, the issue linked, assigned and moved to the project's start status.
Result<session_registry::SessionResponse> create_session_for_issue(app::AppState& state,
                                                                   const CreateSessionForIssueRequest& request);

// A review session for a pull request: its head checked out in a review
// worktree of its own; a review session of the same request is reused.
Result<session_registry::SessionResponse> create_session_for_pr(app::AppState& state,
                                                                const CreateSessionForPrRequest& request);

// The project's environment for a new session: the one whose name sorts
// first, else a new "Session <ms>".
// A new session continuing `session_id`'s work as it stood at a moment of its
// recording, with its worktree and post-creation set-up; "sessions:created".
Result<session_registry::SessionResponse> fork_session_from_recording_time(app::AppState& state,
                                                                         const std::string& session_id,
                                                                         std::int64_t recording_abs_time_ms);
// A new session starting at checkpoint `checkpoint_id` of `session_id` (on
// any of its lines), on a branch of its own named by the project's branch
// strategy, with its worktree and post-creation set-up; "sessions:created".
Result<session_registry::SessionResponse> fork_session_from_checkpoint(app::AppState& state,
                                                                     const std::string& session_id,
                                                                     const std::string& checkpoint_id);
Result<std::string> resolve_session_environment(app::AppState& state, const std::string& project_id);

// The project's creation lock, for the part of a creation that writes (the
// branch, the refs, the worktree, the rows, the registry), with the project
// read again under it: not_found "Project not found: <id>" when it is gone.
// Every path that makes a session of the project live here takes it (a new
// session, a fork, a restore, a session opened from the substrate). A
// deletion of the project holds the same lock while it ends the project's
// sessions and deletes its rows, so a creation that read the project before
// finds it gone here, and one that got here first is done before the
// deletion ends its session.
Result<std::unique_lock<std::mutex>> lock_project_for_creation(session_registry::SessionManager& manager,
                                                               const std::string& project_id);

// After a session exists: the project's stored copy-pattern files written
// into its worktree before this returns; then, detached and not waited for,
// this device's known marker and the push of its refs to origin, and the
// worktree's init commands and skills under the project's code consent,
// which end with the session. A creation calls it still holding the
// project's creation lock, so that the seeding is done before a deletion of
// the project removes the worktree.
void after_session_created(app::AppState& state, const session_registry::SessionRecord& record,
                           const std::filesystem::path& worktree);

// Where a creation and a new session's background set-up (and the readers
// beside them: the substrate ref fetch, the session list) call the launch
// hook. Tests hold them there to order them against other work.
enum class LaunchPoint {
  creation_planned,     // a creation has read its project, before it takes the project's lock (project id)
  creation_locked,      // it holds that lock and found the project there, before it writes (project id)
  setup_watch,          // the set-up, before it watches the project's files (session id)
  setup_init,           // the set-up, the project's lock let go, before the init commands (session id)
  refs_fetch_planned,   // a fetch of the substrate refs, before it takes the project's fetch lock (project id)
  refs_fetch,           // a fetch of the substrate refs, the project found live under its lock (project id)
  announcing,           // a launch, before it sends "sessions:created" for the session it opened (project id)
  listing_read,         // the session list, an answer it keeps just read, not yet kept (the answer's key)
};
// None by default.
void set_launch_hook(std::function<void(LaunchPoint point, const std::string& id)> hook);
// What each of those places calls: the hook, when one is set.
void run_launch_hook(LaunchPoint point, const std::string& id);

// Sends "sessions:created" with the response.
void announce_session_created(app::AppState& state, const session_registry::SessionResponse& response);

}  // namespace quaverlin::session_commands
