#pragma once
// One session's base update as this process knows it: the run record, its
// phases as the front end sees them, the per-checkpoint status and the
// activity log, and the snapshot sent as "session:base_update_state".
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "records/describe.hpp"
#include "semantic_merge/merge_records.hpp"
#include "substrate/base_update/base_update.hpp"

namespace quaverlin::base_update {

enum class CheckpointUpdateStatus { untouched, pending, processing, done, blocked };
constexpr auto describe(records::tag<CheckpointUpdateStatus>) {
  using E = CheckpointUpdateStatus;
  return records::enumeration<E>("CheckpointUpdateStatus", {{E::untouched, "untouched"},
                                                            {E::pending, "pending"},
                                                            {E::processing, "processing"},
                                                            {E::done, "done"},
                                                            {E::blocked, "blocked"}});
}

enum class PhaseKind { idle, pre_start, running, blocked, completed, cancelled };

// The phase object as it crosses to the front end ({"phase": tag, ...}),
// with its tag kept for decisions.
struct BaseUpdatePhase {
  PhaseKind kind = PhaseKind::idle;
  json::Value value = json::Object{{"phase", json::Value("idle")}};
};

struct ActivityEntry {
  std::uint64_t elapsed_ms = 0;
  std::string kind;
  std::string summary;
  std::optional<std::string> checkpoint_id;
};
constexpr auto describe(records::tag<ActivityEntry>) {
  using R = ActivityEntry;
  using records::field;
  return records::record<R>("ActivityEntry", field("elapsedMs", &R::elapsed_ms), field("kind", &R::kind),
                            field("summary", &R::summary), field("checkpointId", &R::checkpoint_id));
}

struct BaseUpdateStateDto {
  std::string session_id;
  json::Value phase;
  std::vector<ActivityEntry> activity;
};
constexpr auto describe(records::tag<BaseUpdateStateDto>) {
  using R = BaseUpdateStateDto;
  using records::field;
  return records::record<R>("BaseUpdateStateDto", field("sessionId", &R::session_id), field("phase", &R::phase),
                            field("activity", &R::activity));
}

struct StartBaseUpdateResult {
  json::Value phase;
};
constexpr auto describe(records::tag<StartBaseUpdateResult>) {
  using R = StartBaseUpdateResult;
  return records::record<R>("StartBaseUpdateResult", records::field("phase", &R::phase));
}

// Three contents of one conflicted path; absent: no file on that side.
struct FileSides {
  std::optional<std::string> base;
  std::optional<std::string> ours;
  std::optional<std::string> theirs;
  // A side records a submodule there (its text is git's "Subproject commit"
  // line): one side's entry is kept whole, nothing is written for it.
  bool submodule = false;
};
using SidesMap = std::map<std::string, FileSides>;

// The conflict on which the replay stopped.
struct BlockedState {
  substrate::merge::PreparedSubstrateMerge prepared;  // files, conflicted paths
  std::optional<std::string> parent_id;
  std::string checkpoint_id;
  SidesMap sides;
  std::map<std::string, std::string> hand_merged;
  // The clean merge proposed for a file, where every block has a proposal.
  std::map<std::string, std::string> proposals;
  std::vector<semantic_merge::FileMergeDto> file_merges;
};

struct BaseUpdateRun {
  std::vector<ActivityEntry> activity;
  std::filesystem::path repo_path;
  std::filesystem::path worktree_path;
  std::string short_sid;
  // The session's id as the start was asked with it: the session is looked
  // up by it (the registry's key is the short id).
  std::string session_id;
  std::deque<std::string> remaining;
  std::vector<std::string> planned;
  std::string device_id;
  std::optional<substrate::base_update::ReplayPlan> plan;
  std::optional<BlockedState> blocked;
  std::optional<std::string> agent_active_for;
  BaseUpdatePhase phase;
  std::map<std::string, CheckpointUpdateStatus> per_checkpoint;
  std::uint64_t started_at_ms = 0;
  bool agent_running = false;  // the resolver agent's task is working on the run
  std::optional<std::string> rewritten_tip;
  bool cancel_requested = false;
  // The session ended while a replay or a resume was under way: it stops
  // where it stands, its queue, rewritten tip, progress and claim kept, for
  // the session's next opening. Not a cancel.
  bool pause_requested = false;
  bool task_running = false;
  // The replay task is in its last step (moving the line, pushing it),
  // which no longer looks for a cancel: one asked meanwhile is refused.
  bool finishing = false;
  // The progress commit this run wrote last: its next write moves the ref
  // only from there.
  std::optional<std::string> progress_commit;
  // Another writer moved the progress under this run: it stops and leaves
  // the progress and the claim to that writer.
  bool superseded = false;
  // When the claim was last written for this run (taken or renewed), on the
  // application's clock: the front end's renewals and the worker's share it,
  // so they do not double up.
  std::uint64_t claim_written_ms = 0;
};

// How often a run that holds its claim writes it again: well inside its
// staleness, so a late or failed renewal still leaves time for the next.
inline constexpr std::uint64_t kClaimRenewEveryMs = 3 * 60 * 1000;

// Whether the run holds the session's claim and keeps it fresh: under way,
// blocked on a conflict, or paused by its session's end.
bool run_holds_claim(const BaseUpdateRun& run);

// Whether a replay of the run stopped as its session ended, and waits to be
// run again: pre-start once a replay has begun.
bool run_paused(const BaseUpdateRun& run);

BaseUpdateRun new_base_update_run(std::filesystem::path repo_path, std::filesystem::path worktree_path,
                                  std::string short_sid);

// Wall clock in milliseconds since the epoch (the application's clock, which
// tests may fix); 0 before the epoch.
std::uint64_t now_unix_ms();

void push_activity_entry(BaseUpdateRun& run, std::string kind, std::string summary,
                         std::optional<std::string> checkpoint_id);

BaseUpdatePhase pre_start_phase(const substrate::base_update::ReplayPlan& plan);
void set_phase_running(BaseUpdateRun& run, const substrate::base_update::ReplayPlan& plan);
void set_phase_blocked(BaseUpdateRun& run, const substrate::base_update::ReplayPlan& plan);
void set_phase_completed(BaseUpdateRun& run, const substrate::base_update::ReplayPlan& plan, std::uint64_t duration_ms);
void set_phase_cancelled(BaseUpdateRun& run, std::string reason);
void set_agent_active_for(BaseUpdateRun& run, std::optional<std::string> checkpoint_id);

// Whether the run still waits for the user on `checkpoint`: what was worked
// out for one blocked checkpoint (by the agent, a merge tool) is kept only
// while this holds, never carried into the next one.
bool same_blocked(const BaseUpdateRun& run, std::string_view checkpoint);

substrate::base_update::ProgressSnapshot build_progress_snapshot(const substrate::base_update::ReplayPlan& plan,
                                                                 std::string_view rewritten_tip,
                                                                 const BaseUpdateRun& run);

BaseUpdateStateDto snapshot_base_update_state(const BaseUpdateRun& run, std::string_view session_id);
BaseUpdateStateDto idle_base_update_state(std::string_view session_id);

// "commit" / "commits" by the count.
std::string plural(std::uint64_t count, std::string_view word);
std::string short_commit_label(std::string_view id);

}  // namespace quaverlin::base_update
