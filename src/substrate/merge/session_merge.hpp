#pragma once
// A checkpoint merge written into a session's worktree and not yet saved:
// the worktree is captured first (a WIP capture of its files, the user's
// index byte for byte) so that cancelling takes back what the merge wrote,
// and nothing written since, and the
// conflicts that hold no marker lines (binary files, links changed on both
// sides, a deletion against an edit, a link or a nested repository in the
// workspace) wait for the user's choice of a side. Kept in a note in the
// worktree's git folder, valid while the line stays at the tip it was
// written on.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "records/record.hpp"

struct git_repository;

namespace quaverlin::substrate::merge {

// A conflict of the merge that wrote nothing into the file: no marker shows
// the merged checkpoint's side, so it is saved only once the user chose.
struct UnmarkedConflict {
  std::string path;
  std::string description;
  // A nested repository's commit is no file the merge can write.
  bool source_takeable = true;
  std::optional<std::string> chosen;  // "workspace" or "source"
};

// What the merge left at a path it wrote (its result, or a side taken):
// "<mode> <blob id>" of the entry, empty where it left nothing.
struct WrittenPath {
  std::string path;
  std::string entry;
};

struct PendingMerge {
  std::string line_ref;  // empty on a detached HEAD
  std::string tip;
  std::string source;
  std::string lca;
  // The commit holding the worktree's files before the merge: its capture,
  // else the tip (nothing was uncommitted).
  std::string files;
  std::optional<std::string> capture;      // the capture's commit
  std::optional<std::string> capture_ref;  // its ref where this merge made it
  bool had_index = false;                  // the user's index is kept beside the note
  std::vector<std::string> clean_paths;
  std::vector<std::string> conflict_paths;
  std::vector<UnmarkedConflict> unmarked;
  // Every path the merge wrote or removed, with what it left there, to tell
  // its own writes from later ones; absent in a note that kept none.
  std::optional<std::vector<WrittenPath>> written;
};

constexpr auto describe(records::tag<WrittenPath>) {
  using R = WrittenPath;
  return records::record<R>("WrittenPath", records::field("path", &R::path), records::field("entry", &R::entry));
}

constexpr auto describe(records::tag<UnmarkedConflict>) {
  using R = UnmarkedConflict;
  return records::record<R>("UnmarkedConflict", records::field("path", &R::path),
                            records::field("description", &R::description),
                            records::field("sourceTakeable", &R::source_takeable),
                            records::field("chosen", &R::chosen).defaulted());
}

constexpr auto describe(records::tag<PendingMerge>) {
  using R = PendingMerge;
  return records::record<R>(
      "PendingMerge", records::field("lineRef", &R::line_ref), records::field("tip", &R::tip),
      records::field("source", &R::source), records::field("lca", &R::lca), records::field("files", &R::files),
      records::field("capture", &R::capture).defaulted(), records::field("captureRef", &R::capture_ref).defaulted(),
      records::field("hadIndex", &R::had_index), records::field("cleanPaths", &R::clean_paths),
      records::field("conflictPaths", &R::conflict_paths), records::field("unmarked", &R::unmarked),
      records::field("written", &R::written).defaulted());
}

struct SessionMergeRequest {
  std::filesystem::path bare;
  std::filesystem::path worktree;
  std::string sid;
  std::string expected_tip;  // the tip the merge base was found for
  std::string base;
  std::string source;
  // A merge that conflicts is only reported: nothing is captured or written.
  bool only_when_clean = false;
};

struct SessionMergeOutcome {
  PendingMerge merge;
  bool written = false;
  // The same merge was already written on this tip: answered again, the
  // worktree left as the user is settling it.
  bool resumed = false;
};

// Under the session's write lock: captures the worktree, then writes the
// merge into it. Another checkpoint's merge still pending on the same tip
// is refused; one left on an older tip is forgotten (its capture stays).
Result<SessionMergeOutcome> write_session_merge(const SessionMergeRequest& request);

// Captures the worktree as it is, then takes back what the pending merge
// wrote: each path it wrote goes back to what it held before the merge,
// unless it changed since (that change is kept); every other path, and the
// user's index, stay as they are now. The capture this merge made is
// dropped, and the one made here too when nothing but the merge's own
// writes was in it. False when no merge is pending. A merge whose line moved
// on since is forgotten and refused: nothing is put back over the newer work.
Result<bool> abandon_session_merge(const std::filesystem::path& worktree, std::string_view sid);

enum class MergeSide { workspace, source };

// Settles an unmarked conflict: the merged checkpoint's version is written
// (or the file removed where it holds none); the workspace's is what the
// capture held, written back only where the source's had been taken.
Result<PendingMerge> choose_session_merge_side(const std::filesystem::path& worktree, std::string_view sid,
                                               const std::string& path, MergeSide side);

// The refusal of another checkpoint's merge while `pending` is settled.
AppError merge_still_settling(const PendingMerge& pending);

// Refuses what would take the worktree `worktree_repo` as it stands (a
// checkpoint, a restore, a drop) while a checkpoint merge written into it on
// its HEAD's line and tip is being settled: invalid_operation "A merge of
// checkpoint <source> is being settled in the worktree: save it as the merge
// or cancel it first." Its files hold conflict markers, or only the
// workspace's side of a conflict no marker shows, which a checkpoint or a
// restore's capture would keep as work; and a line moved from that tip
// leaves the merge neither to save nor to cancel. No git state shows it, so
// `environment::refuse_during_git_operation` does not. A checkpoint and a
// drop read it under the session's write lock; a restore reads it, as it
// reads git's state, before its capture takes that lock.
Result<void> refuse_while_merge_settling(git_repository* worktree_repo);

// With the session's write lock held: the merge pending on `line_ref` at
// `tip`, if any.
std::optional<PendingMerge> pending_merge_on(git_repository* worktree_repo, std::string_view line_ref,
                                             std::string_view tip);
void forget_pending_merge(git_repository* worktree_repo);
// The unmarked conflicts the user has not chosen a side for.
std::vector<std::string> unchosen_paths(const PendingMerge& merge);

}  // namespace quaverlin::substrate::merge
