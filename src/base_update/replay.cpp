// The replay task: the line's checkpoints re-applied one by one onto the
// new base, stopping at the first conflict, finishing by moving the line,
// pushing it and releasing the claim. The run's lock is taken only to read
// and record; every git step runs without it and the run is checked afresh
// after each.
#include <functional>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base_update/context.hpp"
#include "base_update/final_checkout.hpp"
#include "base_update/line_push.hpp"
#include "base_update/operations.hpp"
#include "base_update/resolver_agent.hpp"
#include "db/session_state.hpp"
#include "environment/remote_deadline.hpp"
#include "logging/logger.hpp"
#include "runtime/runtime.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/base_update/base_update.hpp"
#include "substrate/refs.hpp"

namespace quaverlin::base_update {

namespace fs = std::filesystem;
namespace bu = substrate::base_update;

namespace {

// Deletes the claim this device pushed to origin for the update, within the
// runs' push limit (and until `stop` asks): a stalled origin must not hold
// the task that ends the update, nor the cancel that asked for it. Origin
// loses the claim only while it still holds the one pushed from here: a
// claim another device pushed since stays, and a run that never pushed one
// (refused by another device's claim) sends nothing. A claim of this device
// left on origin keeps the other devices out until it goes stale: a
// cancelled run says so.
// Called once the run's phase has ended, in the claim's turn: a renewal
// waiting for the turn then finds the run ended and writes nothing, and a
// run's claim pushed before the turn came is the one released.
void release_remote_base_update_claim(app::AppState& state, RunCell& cell, std::string_view session_id,
                                      const fs::path& repo_path, const std::string& sid, std::stop_token stop,
                                      bool cancelled) {
  const OriginAccess access = origin_access(state, session_id);
  if (!access.clone_url) return;
  std::string why;
  {
    std::unique_lock turn(cell.claim_mutex);
    if (!cell.claim_on_origin) return;
    if (!access.tokens) {
      why = access.account_error.value_or("no account");
    } else {
      environment::RemoteDeadline limit(runs_of(state).line_push_limit.load(), std::move(stop));
      auto released = bu::release_base_update_claim_on_origin(repo_path, sid, *cell.claim_on_origin, *access.tokens);
      if (released) {
        // Released, or no longer this device's to release.
        cell.claim_on_origin.reset();
        if (*released == bu::OriginClaimRelease::held_other) {
          logging::logger(kLogTarget)->info("base update: origin holds another device's claim on session {}; left there",
                                            sid);
        }
        return;
      }
      why = released.error().message;
    }
  }
  logging::logger(kLogTarget)->warn("substrate base-update: claim-ref release on origin failed: {}", why);
  if (!cancelled) return;
  auto run = lookup_base_update_run(state, session_id);
  if (!run) return;
  std::unique_lock lock(run->mutex);
  push_activity_entry(run->run, "blocked",
                      fmt::format("The update's claim on origin could not be released ({}); other devices may wait up "
                                  "to {} minutes before they can update this session from base.",
                                  why, bu::kClaimStaleAfterMs / 60000),
                      std::nullopt);
  emit_state_and_unlock(state, *run, lock, session_id);
}

// The run is locked: the cancel of a running task.
void cancel_locked(BaseUpdateRun& r) {
  set_phase_cancelled(r, "Cancelled by user");
  r.blocked.reset();
  r.agent_active_for.reset();
  push_activity_entry(r, "done", "Update cancelled.", std::nullopt);
  (void)bu::clear_base_update_progress(r.repo_path, r.short_sid);
}

// The run is locked: a replay its session's end stopped between two
// checkpoints. What it has done stays (the queue, the rewritten tip, the
// progress and the claim), and the run waits as it did before its first
// replay, for a run command at the session's next opening to go on from
// there. The pre-start phase counts only the checkpoints still to replay.
void pause_locked(BaseUpdateRun& r, const bu::ReplayPlan& plan) {
  r.pause_requested = false;
  if (!r.remaining.empty()) {
    auto& front = r.per_checkpoint[r.remaining.front()];
    if (front == CheckpointUpdateStatus::processing) front = CheckpointUpdateStatus::pending;
  }
  r.agent_active_for.reset();
  r.phase = pre_start_phase(plan);
  r.phase.value.as_object().insert_or_assign("totalCheckpoints",
                                             json::Value(static_cast<std::uint64_t>(r.remaining.size())));
  push_activity_entry(
      r, "done",
      fmt::format("Update paused as the session closed, with {} left to replay.", plural(r.remaining.size(), "commit")),
      std::nullopt);
}

// What a resume the session's end overtook answers.
constexpr std::string_view kClosedBeforeResume =
    "The session closed before the update went on; your decisions were not used.";

struct ReplayStepHook {
  std::mutex mutex;
  std::function<void(ReplayStep)> hook;
};

ReplayStepHook& replay_step_hook() {
  static ReplayStepHook slot;
  return slot;
}

void replay_step_reached(ReplayStep step) {
  std::function<void(ReplayStep)> hook;
  {
    auto& slot = replay_step_hook();
    std::lock_guard lock(slot.mutex);
    hook = slot.hook;
  }
  if (hook) hook(step);
}

// The run is locked: saves its progress, moving the ref only from the
// commit the run wrote last. A ref that moved under the run means another
// writer took the update over; the run is then superseded and answers why.
// Other failed writes are passed over: the progress only helps a resume.
Result<void> save_progress(BaseUpdateRun& r, const bu::ProgressSnapshot& snapshot) {
  auto written = bu::write_base_update_progress(r.repo_path, snapshot, r.progress_commit);
  if (written) {
    r.progress_commit = *written;
    return {};
  }
  if (written.error().kind != bu::BaseUpdateError::Kind::ref_changed) return {};
  r.superseded = true;
  return fail(AppError::invalid_operation(fmt::format(
      "Another base update of this session is running; this one stopped without moving the line ({}).",
      written.error().message)));
}

// What a step of the update answers when the session saved a checkpoint on
// the line since the update planned it: the rewrite would leave it out, and
// the last step would refuse the line after every decision had been made.
constexpr std::string_view kSavedWhileRunning =
    "The session saved a checkpoint while the base update was running: run the update again to take it in.";
constexpr std::string_view kSavedWhileWaiting =
    "The session saved a checkpoint while the base update was waiting: cancel it and run it again.";

bu::BaseUpdateResult<void> line_stands_as_planned(const fs::path& repo_path, const bu::ReplayPlan& plan,
                                                  std::string_view moved_reason) {
  auto moved = bu::line_moved_since_plan(repo_path, plan);
  if (!moved) return std::unexpected(moved.error());
  if (*moved) {
    return std::unexpected(bu::BaseUpdateError{bu::BaseUpdateError::Kind::line_ref_moved, std::string(moved_reason)});
  }
  return {};
}

enum class Pass { next, done };

// One pass of the loop; the run is unlocked on return.
Result<Pass> replay_pass(app::AppState& state, RunCell& cell, const std::string& session_id, std::stop_token stop) {
  // Each pass first looks at the line, without the run's lock: one that moved
  // ends the run now, before it stops on a conflict and asks for decisions.
  // A cancel or a pause asked meanwhile is seen below.
  {
    std::unique_lock lock(cell.mutex);
    const BaseUpdateRun& r = cell.run;
    if (r.plan && !r.cancel_requested && !r.pause_requested) {
      const bu::ReplayPlan plan = *r.plan;
      const fs::path repo_path = r.repo_path;
      lock.unlock();
      if (auto stands = line_stands_as_planned(repo_path, plan, kSavedWhileRunning); !stands) {
        return fail(base_update_error_to_app_error(stands.error()));
      }
    }
  }
  std::unique_lock lock(cell.mutex);
  BaseUpdateRun& r = cell.run;
  if (r.cancel_requested) {
    cancel_locked(r);
    emit_state_and_unlock(state, cell, lock, session_id);
    return Pass::done;
  }
  if (!r.plan) return fail(AppError::internal("orchestrator lost plan mid-walk"));
  if (!r.rewritten_tip) return fail(AppError::internal("orchestrator lost rewritten_tip mid-walk"));
  const bu::ReplayPlan plan = *r.plan;
  if (r.pause_requested) {
    pause_locked(r, plan);
    emit_state_and_unlock(state, cell, lock, session_id);
    return Pass::done;
  }

  if (r.remaining.empty()) {
    // Finishing: from here on a cancel is too late.
    r.finishing = true;
    const fs::path repo_path = r.repo_path;
    const fs::path worktree = r.worktree_path;
    const std::string tip = *r.rewritten_tip;
    const std::string sid = r.short_sid;
    const std::uint64_t now = now_unix_ms();
    const std::uint64_t duration = now > r.started_at_ms ? now - r.started_at_ms : 0;
    lock.unlock();
    auto finalized = finalize_marked(session_id, repo_path, worktree, sid, plan, tip);
    if (!finalized) return fail(base_update_error_to_app_error(finalized.error()));
    if (auto db = state.db().try_get()) {
      (void)db::write_session_upstream_base_tip(*db, session_id, plan.new_base);
    }
    push_rewritten_line(state, {session_id, repo_path, plan.line_refname, plan.planned_tip, tip}, stop);
    lock.lock();
    r.agent_active_for.reset();
    set_phase_completed(r, plan, duration);
    push_activity_entry(r, "done", "Base update complete.", std::nullopt);
    // As a restore does: ignored files the new base tracks were moved, and
    // the user is told where.
    if (const auto& folder = finalized->recovery_folder) {
      r.phase.value.as_object().insert_or_assign("recoveryFolder", json::Value(folder->string()));
      push_activity_entry(
          r, "done", fmt::format("Ignored files in the way of the new base's files were moved to {}", folder->string()),
          std::nullopt);
    }
    emit_state_and_unlock(state, cell, lock, session_id);
    return Pass::done;
  }

  const std::string source = r.remaining.front();
  r.per_checkpoint[source] = CheckpointUpdateStatus::processing;
  set_phase_running(r, plan);
  bu::RewriteRequest request;
  request.rewritten_tip = *r.rewritten_tip;
  request.source_commit = source;
  request.started_at_ms = r.started_at_ms;
  request.later_commits.assign(std::next(r.remaining.begin()), r.remaining.end());
  request.total_commits = r.planned.size();
  request.device_id = r.device_id;
  const fs::path repo_path = r.repo_path;
  emit_state_and_unlock(state, cell, lock, session_id);

  auto outcome = bu::rewrite_line_commit(repo_path, plan, request);
  replay_step_reached(ReplayStep::checkpoint_rewritten);
  if (!outcome) return fail(base_update_error_to_app_error(outcome.error()));

  if (auto* clean = std::get_if<bu::Rewritten>(&*outcome)) {
    lock.lock();
    if (r.cancel_requested) {
      cancel_locked(r);
      emit_state_and_unlock(state, cell, lock, session_id);
      return Pass::done;
    }
    // The new commit is dropped as a cancel drops it: the queue and the
    // rewritten tip stay as the progress has them.
    if (r.pause_requested) {
      pause_locked(r, plan);
      emit_state_and_unlock(state, cell, lock, session_id);
      return Pass::done;
    }
    r.rewritten_tip = clean->rewritten_commit;
    if (!r.remaining.empty() && r.remaining.front() == source) r.remaining.pop_front();
    r.per_checkpoint[source] = CheckpointUpdateStatus::done;
    push_activity_entry(r, "auto", fmt::format("Replayed {} cleanly", short_commit_label(source)), source);
    if (auto saved = save_progress(r, build_progress_snapshot(plan, clean->rewritten_commit, r)); !saved) {
      return fail(saved.error());
    }
    set_phase_running(r, plan);
    emit_state_and_unlock(state, cell, lock, session_id);
    return Pass::next;
  }

  auto& conflict = std::get<bu::BlockedCommit>(*outcome);
  auto sides = read_blocked_sides(repo_path, source, request.rewritten_tip, conflict.merge.files);
  if (!sides) return fail(sides.error());
  std::map<std::string, std::string> proposals;
  auto file_merges = build_owned_file_merges(conflict.merge.files, *sides, proposals, conflict.merged_clean);

  lock.lock();
  if (r.cancel_requested) {
    cancel_locked(r);
    emit_state_and_unlock(state, cell, lock, session_id);
    return Pass::done;
  }
  // A session that ended meanwhile finds its update blocked here at its
  // next opening, as it would have been had it stayed open.
  r.pause_requested = false;
  r.per_checkpoint[source] = CheckpointUpdateStatus::blocked;
  BlockedState blocked;
  blocked.parent_id = conflict.merge.lca_checkpoint_id;
  blocked.checkpoint_id = source;
  blocked.sides = std::move(*sides);
  blocked.file_merges = std::move(file_merges);
  blocked.proposals = std::move(proposals);
  const std::size_t conflicted = conflict.merge.conflict_paths.size();
  blocked.prepared = std::move(conflict.merge);
  r.blocked = std::move(blocked);
  r.agent_active_for.reset();
  if (auto saved = save_progress(r, conflict.snapshot); !saved) {
    r.blocked.reset();
    return fail(saved.error());
  }
  set_phase_blocked(r, plan);
  push_activity_entry(r, "blocked",
                      fmt::format("Conflict on {} - {} need your decision", short_commit_label(source),
                                  plural(conflicted, "file")),
                      source);
  emit_state_and_unlock(state, cell, lock, session_id);
  return Pass::done;
}

Result<void> run_base_update_replay(app::AppState& state, RunCell& cell, const std::string& session_id,
                                    const std::stop_token& stop) {
  {
    std::unique_lock lock(cell.mutex);
    BaseUpdateRun& r = cell.run;
    if (!r.plan) return fail(AppError::internal("orchestrator started with no plan"));
    const bool resuming = r.started_at_ms != 0;
    if (!resuming) r.started_at_ms = now_unix_ms();
    r.finishing = false;
    if (!r.remaining.empty()) r.per_checkpoint[r.remaining.front()] = CheckpointUpdateStatus::processing;
    set_phase_running(r, *r.plan);
    push_activity_entry(r, "processing",
                        resuming ? fmt::format("Resuming with {} remaining.", plural(r.remaining.size(), "commit"))
                                 : fmt::format("Starting base update on {}.", plural(r.remaining.size(), "commit")),
                        std::nullopt);
    emit_state_and_unlock(state, cell, lock, session_id);
  }
  while (true) {
    auto pass = replay_pass(state, cell, session_id, stop);
    if (!pass) return fail(pass.error());
    if (*pass == Pass::done) return {};
  }
}

void base_update_replay_task(app::AppState& state, const RunHandle& run, const std::string& session_id,
                             const std::stop_token& stop) {
  Result<void> outcome = fail(AppError::internal("base update replay task did not run"));
  try {
    outcome = run_base_update_replay(state, *run, session_id, stop);
  } catch (const std::exception& e) {
    outcome = fail(AppError::internal(fmt::format("base update replay task panicked: {}", e.what())));
  }
  std::unique_lock lock(run->mutex);
  BaseUpdateRun& r = run->run;
  // A pause asked after the task's last look is done with: the run waits on
  // the user, or has ended.
  r.pause_requested = false;
  if (!outcome) {
    const std::string reason = fmt::format("Base update failed: {}", outcome.error().display());
    set_phase_cancelled(r, reason);
    push_activity_entry(r, "blocked", reason, std::nullopt);
    if (!r.superseded) (void)bu::clear_base_update_progress(r.repo_path, r.short_sid);
  }
  // A superseded run leaves the claim to the run that took over.
  const bool ended = (r.phase.kind == PhaseKind::completed || r.phase.kind == PhaseKind::cancelled) && !r.superseded;
  if (ended) (void)bu::delete_base_update_claim(r.repo_path, r.short_sid, r.device_id);
  // The task ends once origin's claim is released too: a run started
  // meanwhile would have its own claim deleted by that release.
  if (!ended) r.task_running = false;
  const bool cancelled = r.phase.kind == PhaseKind::cancelled;
  const fs::path repo_path = r.repo_path;
  const std::string sid = r.short_sid;
  if (!outcome) {
    emit_state_and_unlock(state, *run, lock, session_id);
  } else {
    lock.unlock();
  }
  if (!ended) return;
  release_remote_base_update_claim(state, *run, session_id, repo_path, sid, stop, cancelled);
  lock.lock();
  r.task_running = false;
}

}  // namespace

void set_replay_step_hook_for_testing(std::function<void(ReplayStep)> hook) {
  auto& slot = replay_step_hook();
  std::lock_guard lock(slot.mutex);
  slot.hook = std::move(hook);
}

void spawn_base_update_replay(app::AppState& state, RunHandle run, std::string session_id) {
  state.runtime().spawn_detached("base update replay " + session_id,
                                 [&state, run = std::move(run), session_id = std::move(session_id)](
                                     const std::stop_token& stop) { base_update_replay_task(state, run, session_id, stop); });
}

void end_session_base_update_programs(app::AppState& state, std::string_view session_id) {
  auto run = lookup_base_update_run(state, session_id);
  if (run) {
    std::lock_guard lock(run->mutex);
    BaseUpdateRun& r = run->run;
    ++run->session_ends;
    // What runs is asked to stop. The resolver agent, while it works, by the
    // cancel flag it looks for (its files are then not used). A replay or a
    // resume under way, and the resume the agent's turn goes on to once its
    // files are settled, pause: the update keeps what it has done for the
    // session's next opening. A run that waits on the user is not touched.
    if (r.agent_running) r.cancel_requested = true;
    if ((r.task_running && !r.finishing) || run->agent_turn) r.pause_requested = true;
  }
  // Not left to the agent's turn, which looks for the cancel only now and
  // then: the agent and what it started end with the session, now.
  end_session_resolver_agents(session_id);
  if (!run) return;
  end_resolver_agent_turn(*run, session_id);
  const bool deleted = session_deleted(state, session_id);
  std::lock_guard lock(run->mutex);
  BaseUpdateRun& r = run->run;
  // A replay or a resume still under way pauses by itself.
  if (r.task_running) return;
  // Nothing the pause was asked of runs any more.
  r.pause_requested = false;
  const bool waiting = r.phase.kind == PhaseKind::blocked || r.phase.kind == PhaseKind::pre_start;
  if (!waiting) return;
  if (deleted) {
    // Its refs go with it: nothing is left to resume, and its claim must not
    // be renewed. Origin cannot be reached for a session that is gone.
    set_phase_cancelled(r, "The session was deleted");
    r.blocked.reset();
    r.agent_active_for.reset();
    push_activity_entry(r, "done", "Update cancelled: the session was deleted.", std::nullopt);
    (void)bu::clear_base_update_progress(r.repo_path, r.short_sid);
    (void)bu::delete_base_update_claim(r.repo_path, r.short_sid, r.device_id);
    return;
  }
  // A closed session keeps its update where it stands (its progress, its
  // conflict and its claim), to be resumed once it is open again: the stop
  // asked of its agent is no cancel of the update.
  r.cancel_requested = false;
  if (r.agent_active_for) {
    r.agent_active_for.reset();
    set_agent_active_for(r, std::nullopt);
    std::optional<std::string> checkpoint;
    if (r.blocked) checkpoint = r.blocked->checkpoint_id;
    push_activity_entry(r, "agent", "The agent was stopped as the session closed; its files were not used.",
                        checkpoint);
  }
}

Result<void> cancel_session_base_update(app::AppState& state, std::string_view session_id) {
  auto run = lookup_base_update_run(state, session_id);
  if (!run) {
    auto sessions = state.sessions();
    if (sessions && !sessions->get_session_state(session_id)) {
      return fail(AppError::not_found(fmt::format("Session {} not found", session_id)));
    }
    return fail(AppError::invalid_operation("No base update in progress for this session."));
  }
  std::unique_lock lock(run->mutex);
  BaseUpdateRun& r = run->run;
  // Only an update under way can be cancelled: one that has ended, or is
  // past its last look for a cancel, goes on as it is and says so.
  if (r.phase.kind == PhaseKind::running && r.finishing) {
    return fail(AppError::invalid_operation("The update is finishing and can no longer be cancelled."));
  }
  if (r.phase.kind == PhaseKind::completed) {
    return fail(AppError::invalid_operation("The update has finished and can no longer be cancelled."));
  }
  const bool under_way = r.phase.kind == PhaseKind::running || r.phase.kind == PhaseKind::blocked ||
                         r.phase.kind == PhaseKind::pre_start;
  if (!under_way) return fail(AppError::invalid_operation("No base update in progress for this session."));
  r.cancel_requested = true;
  const bool at_once = r.phase.kind == PhaseKind::blocked || r.phase.kind == PhaseKind::pre_start;
  if (at_once) {
    r.blocked.reset();
    r.agent_active_for.reset();
    set_phase_cancelled(r, "Cancelled by user");
    push_activity_entry(r, "done", "Update cancelled.", std::nullopt);
    (void)bu::clear_base_update_progress(r.repo_path, r.short_sid);
    // Only this device's claim goes, here and (below) on origin: a run that
    // another device's claim refused leaves that claim where it is.
    (void)bu::delete_base_update_claim(r.repo_path, r.short_sid, r.device_id);
  }
  const fs::path repo_path = r.repo_path;
  const std::string sid = r.short_sid;
  // The state goes out first: the release talks to origin, and nothing of
  // the run (its lock or its event order) is held meanwhile.
  emit_state_and_unlock(state, *run, lock, session_id);
  // The run counts as cancelled to its caller once its agent is gone.
  end_resolver_agent_turn(*run, session_id);
  if (at_once) {
    release_remote_base_update_claim(state, *run, session_id, repo_path, sid, state.runtime().stop_token(), true);
  }
  return {};
}

Result<void> apply_base_update_resolutions(app::AppState& state, std::string_view session_id,
                                           const std::vector<FileResolutionChoice>& choices,
                                           const std::vector<std::string>& keep_conflict_markers,
                                           std::optional<std::string_view> for_checkpoint) {
  auto run = lookup_base_update_run(state, session_id);
  if (!run) return fail(AppError::invalid_operation("No base update in progress for this session."));
  std::unique_lock lock(run->mutex);
  BaseUpdateRun& r = run->run;
  if (r.task_running) {
    return fail(AppError::invalid_operation(
        "An update task is already running for this session - wait for it to pause or cancel before resuming."));
  }
  // The agent's files would otherwise land on whichever checkpoint the run
  // is blocked on by the time it finishes.
  if (r.agent_running) {
    return fail(AppError::invalid_operation(
        "The agent is still resolving this conflict - wait for it to finish, or cancel the update."));
  }
  // The agent's turn handing its files on as its session ends.
  if (r.pause_requested) return fail(AppError::invalid_operation(std::string(kClosedBeforeResume)));
  if (!r.blocked) return fail(AppError::invalid_operation("This session isn't blocked - nothing to resume from."));
  if (for_checkpoint && !same_blocked(r, *for_checkpoint)) {
    return fail(AppError::invalid_operation(fmt::format(
        "The update is no longer blocked on {}; its decisions were not used.", short_commit_label(*for_checkpoint))));
  }
  if (!r.plan) return fail(AppError::internal("base update run is blocked but has no plan"));
  if (!r.rewritten_tip) return fail(AppError::internal("base update run is blocked but has no rewritten_tip"));
  auto resolved = resolve_file_choices(*r.blocked, choices, keep_conflict_markers);
  if (!resolved) return fail(resolved.error());
  // The rewrite runs without the lock; the task flag keeps a second resume
  // (or a run) off the run meanwhile, and the blocked state is put back
  // when the rewrite refuses, so a refused set of decisions loses nothing.
  BlockedState blocked = std::move(*r.blocked);
  r.blocked.reset();
  r.agent_active_for.reset();
  r.task_running = true;
  const bu::ReplayPlan plan = *r.plan;
  const fs::path repo_path = r.repo_path;
  const std::string tip = *r.rewritten_tip;
  lock.unlock();

  // A checkpoint saved on the line meanwhile is said now, at the first
  // decision after it; the stop is put back below as it is, for a cancel.
  auto written = [&]() -> bu::BaseUpdateResult<bu::Rewritten> {
    if (auto stands = line_stands_as_planned(repo_path, plan, kSavedWhileWaiting); !stands) {
      return std::unexpected(stands.error());
    }
    return bu::write_resolved_commit(repo_path, substrate::sid_of_session_ref(plan.line_refname), tip,
                                     blocked.checkpoint_id, blocked.prepared, *resolved);
  }();
  replay_step_reached(ReplayStep::decisions_written);

  lock.lock();
  // A cancel that came in meanwhile wins, whether or not the rewrite
  // worked: the decisions go nowhere, and the caller is told so.
  const AppError cancelled =
      AppError::invalid_operation("The update was cancelled; your decisions were not used.");
  if (r.cancel_requested) {
    r.task_running = false;
    // A cancel of the blocked run has ended it already, claim and all.
    if (r.phase.kind == PhaseKind::cancelled) return fail(cancelled);
    set_phase_cancelled(r, "Cancelled by user");
    r.agent_active_for.reset();
    push_activity_entry(r, "done", "Update cancelled.", std::nullopt);
    (void)bu::clear_base_update_progress(r.repo_path, r.short_sid);
    (void)bu::delete_base_update_claim(r.repo_path, r.short_sid, r.device_id);
    emit_state_and_unlock(state, *run, lock, session_id);
    release_remote_base_update_claim(state, *run, session_id, repo_path, run_key(session_id),
                                     state.runtime().stop_token(), true);
    return fail(cancelled);
  }
  // The session ended meanwhile: the run waits on the same checkpoint for
  // its next opening, as it does when the rewrite refuses; the commit just
  // written is dropped.
  if (r.pause_requested || !written) {
    const bool paused = r.pause_requested;
    r.pause_requested = false;
    r.blocked = std::move(blocked);
    r.task_running = false;
    if (!paused) return fail(base_update_error_to_app_error(written.error()));
    push_activity_entry(r, "done",
                        fmt::format("The session closed before the update went on; it waits on {} for your decisions.",
                                    short_commit_label(r.blocked->checkpoint_id)),
                        r.blocked->checkpoint_id);
    emit_state_and_unlock(state, *run, lock, session_id);
    return fail(AppError::invalid_operation(std::string(kClosedBeforeResume)));
  }
  if (!r.remaining.empty() && r.remaining.front() == blocked.checkpoint_id) r.remaining.pop_front();
  r.rewritten_tip = written->rewritten_commit;
  r.per_checkpoint[blocked.checkpoint_id] = CheckpointUpdateStatus::done;
  push_activity_entry(r, "done", fmt::format("Resolved {} with your decisions", short_commit_label(blocked.checkpoint_id)),
                      blocked.checkpoint_id);
  if (auto saved = save_progress(r, build_progress_snapshot(plan, written->rewritten_commit, r)); !saved) {
    r.task_running = false;
    const std::string reason = fmt::format("Base update failed: {}", saved.error().display());
    set_phase_cancelled(r, reason);
    push_activity_entry(r, "blocked", reason, std::nullopt);
    emit_state_and_unlock(state, *run, lock, session_id);
    return fail(saved.error());
  }
  set_phase_running(r, plan);
  emit_state_and_unlock(state, *run, lock, session_id);
  spawn_base_update_replay(state, run, std::string(session_id));
  return {};
}

Result<void> resume_session_base_update(app::AppState& state, const ResumePayload& payload) {
  std::optional<std::string_view> for_checkpoint;
  if (payload.checkpoint_id) for_checkpoint = *payload.checkpoint_id;
  return apply_base_update_resolutions(state, payload.session_id, payload.resolutions, payload.keep_conflict_markers,
                                       for_checkpoint);
}

}  // namespace quaverlin::base_update
