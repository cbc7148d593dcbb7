/*
 * Turns a run record into what the front end is shown and what is stored as progress. Each
 * set_phase function replaces the run's tag and its JSON object together, copying counts and
 * statuses out of the record as they stand, so a later change to the record shows only once a
 * phase is set again. The predicates decide from the tag and the record's fields, never from the
 * JSON. Nothing here takes a lock: a caller sharing the run between threads must hold its mutex.
 */
#include "base_update/run_state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "records/record.hpp"
#include "time/clock.hpp"

namespace quaverlin::base_update {

namespace {

json::Value per_checkpoint_value(const BaseUpdateRun& run) {
  json::Object map;
  for (const auto& [id, status] : run.per_checkpoint) map.insert_or_assign(id, json::Value(records::enum_name(status)));
  return json::Value(std::move(map));
}

// Blocked, processing and pending checkpoints do not count: of five with two done and one blocked,
// the answer is 2.
std::uint64_t completed_count(const BaseUpdateRun& run) {
  return static_cast<std::uint64_t>(std::count_if(run.per_checkpoint.begin(), run.per_checkpoint.end(), [](const auto& e) {
    return e.second == CheckpointUpdateStatus::done;
  }));
}

// An absent text still yields a value, so the key stays in the phase object instead of
// disappearing.
json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

// The run starts idle with a start time of 0, so it neither holds a claim nor counts as paused.
// The session and device ids stay empty until start_session_base_update fills them.
BaseUpdateRun new_base_update_run(std::filesystem::path repo_path, std::filesystem::path worktree_path,
                                  std::string short_sid) {
  BaseUpdateRun run;
  run.repo_path = std::move(repo_path);
  run.worktree_path = std::move(worktree_path);
  run.short_sid = std::move(short_sid);
  return run;
}

std::uint64_t now_unix_ms() {
  const auto ms = time::now_unix_millis();
  // Casting a negative time would wrap to a huge unsigned number and spoil every age computed from
  // it.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool run_holds_claim(const BaseUpdateRun& run) {
  // The task flag is tested by itself because run_session_base_update raises it while the phase is
  // still pre-start and the start time may be 0, a state the other tests miss.
  return run.task_running || run.phase.kind == PhaseKind::running || run.phase.kind == PhaseKind::blocked ||
         run_paused(run);
}

// A freshly prepared run is pre-start too, but start_session_base_update sets its start time to 0,
// which tells the two apart.
bool run_paused(const BaseUpdateRun& run) { return run.phase.kind == PhaseKind::pre_start && run.started_at_ms != 0; }

void push_activity_entry(BaseUpdateRun& run, std::string kind, std::string summary,
                         std::optional<std::string> checkpoint_id) {
  const std::uint64_t now = now_unix_ms();
  // The clock can go back, and the unsigned subtraction would then wrap: started at 5000 and now
  // at 4200 gives 0.
  run.activity.push_back(
      {now > run.started_at_ms ? now - run.started_at_ms : 0, std::move(kind), std::move(summary), std::move(checkpoint_id)});
}

// Needs only the plan, so a caller can build the phase before it locks a run.
BaseUpdatePhase pre_start_phase(const substrate::base_update::ReplayPlan& plan) {
  return {PhaseKind::pre_start, json::Object{{"phase", json::Value("pre-start")},
                                             {"oldBaseOid", json::Value(plan.old_base)},
                                             {"newBaseOid", json::Value(plan.new_base)},
                                             {"totalCheckpoints", json::Value(static_cast<std::uint64_t>(plan.replay_commits.size()))},
                                             {"droppedBaseCommits", json::Value(static_cast<std::uint64_t>(plan.dropped_base_commits.size()))}}};
}

void set_phase_running(BaseUpdateRun& run, const substrate::base_update::ReplayPlan& plan) {
  run.phase = {PhaseKind::running, json::Object{{"phase", json::Value("running")},
                                                {"oldBaseOid", json::Value(plan.old_base)},
                                                {"newBaseOid", json::Value(plan.new_base)},
                                                {"perCheckpoint", per_checkpoint_value(run)},
                                                {"completed", json::Value(completed_count(run))},
                                                {"total", json::Value(static_cast<std::uint64_t>(run.planned.size()))},
                                                {"startedAtMs", json::Value(run.started_at_ms)},
                                                {"agentActiveFor", optional_text(run.agent_active_for)}}};
}

void set_phase_blocked(BaseUpdateRun& run, const substrate::base_update::ReplayPlan& plan) {
  json::Array owned;
  // Fill run.blocked before calling: without it the phase still becomes blocked, but with an empty
  // checkpoint id and no owned files.
  if (run.blocked) {
    for (const auto& file : run.blocked->file_merges) owned.push_back(records::to_value(file));
  }
  run.phase = {PhaseKind::blocked,
               json::Object{{"phase", json::Value("blocked")},
                            {"oldBaseOid", json::Value(plan.old_base)},
                            {"newBaseOid", json::Value(plan.new_base)},
                            {"perCheckpoint", per_checkpoint_value(run)},
                            {"completed", json::Value(completed_count(run))},
                            {"total", json::Value(static_cast<std::uint64_t>(run.planned.size()))},
                            {"startedAtMs", json::Value(run.started_at_ms)},
                            {"blockedCheckpointId", json::Value(run.blocked ? run.blocked->checkpoint_id : std::string())},
                            {"ownedFiles", json::Value(std::move(owned))},
                            {"agentActiveFor", optional_text(run.agent_active_for)}}};
}

void set_phase_completed(BaseUpdateRun& run, const substrate::base_update::ReplayPlan& plan, std::uint64_t duration_ms) {
  run.phase = {PhaseKind::completed, json::Object{{"phase", json::Value("completed")},
                                                  {"oldBaseOid", json::Value(plan.old_base)},
                                                  {"newBaseOid", json::Value(plan.new_base)},
                                                  {"completed", json::Value(static_cast<std::uint64_t>(run.planned.size()))},
                                                  {"durationMs", json::Value(duration_ms)}}};
}

void set_phase_cancelled(BaseUpdateRun& run, std::string reason) {
  run.phase = {PhaseKind::cancelled,
               json::Object{{"phase", json::Value("cancelled")}, {"reason", json::Value(std::move(reason))}}};
}

void set_agent_active_for(BaseUpdateRun& run, std::optional<std::string> checkpoint_id) {
  // The other phases are left alone, so a late call cannot add this key to a finished run's
  // object. Only the JSON is edited here; run.agent_active_for keeps its value, and the next
  // running or blocked phase is built from that field.
  if (run.phase.kind != PhaseKind::blocked) return;
  run.phase.value.as_object().insert_or_assign("agentActiveFor", optional_text(checkpoint_id));
}

bool same_blocked(const BaseUpdateRun& run, std::string_view checkpoint) {
  // Both tests matter: set_phase_cancelled leaves run.blocked filled, so a conflict record alone
  // does not prove the run still waits.
  return run.blocked && run.phase.kind == PhaseKind::blocked && run.blocked->checkpoint_id == checkpoint;
}

// The tip comes from the argument, not from run.rewritten_tip. The total stays at the planned
// count while the remaining list shrinks: five planned with two left means three are no longer
// queued.
substrate::base_update::ProgressSnapshot build_progress_snapshot(const substrate::base_update::ReplayPlan& plan,
                                                                 std::string_view rewritten_tip,
                                                                 const BaseUpdateRun& run) {
  substrate::base_update::ProgressSnapshot snapshot;
  snapshot.schema_version = 1;
  snapshot.short_sid = run.short_sid;
  snapshot.line_refname = plan.line_refname;
  snapshot.old_base_oid = plan.old_base;
  snapshot.new_base_oid = plan.new_base;
  snapshot.original_line_tip = plan.planned_tip;
  snapshot.remaining_commit_oids.assign(run.remaining.begin(), run.remaining.end());
  snapshot.rewritten_tip = std::string(rewritten_tip);
  snapshot.started_at_ms = run.started_at_ms;
  snapshot.total_commits = run.planned.size();
  snapshot.device_id = run.device_id;
  return snapshot;
}

// Phase and activity are copied, so the result stays valid after the caller releases the run's
// lock.
BaseUpdateStateDto snapshot_base_update_state(const BaseUpdateRun& run, std::string_view session_id) {
  return {std::string(session_id), run.phase.value, run.activity};
}

BaseUpdateStateDto idle_base_update_state(std::string_view session_id) {
  return {std::string(session_id), BaseUpdatePhase{}.value, {}};
}

// Only a bare "s" is added, so the word must form its plural that way: 0 gives "0 commits", 1
// gives "1 commit".
std::string plural(std::uint64_t count, std::string_view word) {
  return fmt::format("{} {}{}", count, word, count == 1 ? "" : "s");
}

// An id shorter than eight characters comes back whole, since substr clamps the length.
std::string short_commit_label(std::string_view id) { return std::string(id.substr(0, 8)); }

}  // namespace quaverlin::base_update
