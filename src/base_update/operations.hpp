#pragma once
// The base update of a session as commands drive it: prepare (start), take
// this device's claim and replay (run), decide a blocked checkpoint
// (resume), cancel, read the state, keep the claim fresh, and retry pushes
// of rewritten lines that origin did not take.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base_update/blocked_files.hpp"
#include "base_update/registry.hpp"
#include "error/app_error.hpp"

namespace quaverlin::base_update {

inline constexpr std::string_view kLogTarget = "quaverlin_lib::domain::base_update";

BaseUpdateStateDto get_session_base_update_state(app::AppState& state, std::string_view session_id);
Result<StartBaseUpdateResult> start_session_base_update(app::AppState& state, std::string_view session_id);
Result<void> run_session_base_update(app::AppState& state, std::string_view session_id);
Result<void> cancel_session_base_update(app::AppState& state, std::string_view session_id);
// For a session that ends (closed, deleted): its update asks the programs it
// started, the resolver agent and a merge tool, to end, and a replay or a
// resume under way to stop, without a word to origin or the front end about
// a session that is gone. Returns once the agent's turn has let go of the
// run. The update of a closed session stays where it waits (blocked, or not
// yet run) for the session's next opening; a deleted session's ends there.
// A replay under way pauses: it keeps what it has done and waits to be run
// again (pre-start, see run_paused), or stops on the conflict it has just
// found; a resume being written puts its blocked checkpoint back.
void end_session_base_update_programs(app::AppState& state, std::string_view session_id);
// `keep_conflict_markers`: the paths whose typed text keeps its markers on
// purpose (see resolve_file_choices). Refused while the resolver agent works
// on the run, and, with `for_checkpoint`, once the run is no longer blocked
// on that checkpoint.
Result<void> apply_base_update_resolutions(app::AppState& state, std::string_view session_id,
                                           const std::vector<FileResolutionChoice>& choices,
                                           const std::vector<std::string>& keep_conflict_markers = {},
                                           std::optional<std::string_view> for_checkpoint = std::nullopt);
Result<void> resume_session_base_update(app::AppState& state, const ResumePayload& payload);
Result<void> renew_session_base_update_lease(app::AppState& state, std::string_view session_id);
// Renews the claim of every run of this device that holds one written
// kClaimRenewEveryMs or more ago (the background worker calls this), so a
// blocked update keeps it while no front end renews it. Once `stop` asks,
// the runs not yet visited are left.
void renew_base_update_claims(app::AppState& state, std::stop_token stop = {});

// Hands the blocked checkpoint's conflicts to the session's agent; false
// when the run is no longer blocked on it.
Result<bool> send_base_update_conflict_prompt_to_agent(app::AppState& state, std::string_view session_id);

// Starts the replay task for a run whose task-running flag the caller set.
void spawn_base_update_replay(app::AppState& state, RunHandle run, std::string session_id);

// The steps of a replay or a resume after which it looks at the run again:
// a checkpoint rewritten onto the new base, the user's decisions written.
enum class ReplayStep { checkpoint_rewritten, decisions_written };
// For tests: `hook` runs on the task's own thread, without the run's lock,
// each time one of those steps is done and before the run is looked at.
// An empty hook ends it.
void set_replay_step_hook_for_testing(std::function<void(ReplayStep)> hook);

// Pushes again every rewritten line whose push failed (the background
// worker calls this); answers how many are still waiting. A line that no
// push can deliver any more (see line_push_may_succeed_later), or whose
// session is gone, leaves the queue with a note on its run. With a `limit`,
// each line gets that long of its own against a stalled origin, so the first
// lines of the queue cannot use up the time of the ones after them. Once
// `stop` asks, the lines not yet tried stay queued untouched.
std::size_t retry_pending_line_pushes(app::AppState& state, std::stop_token stop = {},
                                      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);

}  // namespace quaverlin::base_update
