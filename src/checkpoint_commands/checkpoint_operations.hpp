#pragma once
// The checkpoint operations of a session as the front end and the web remote
// call them: save, list, restore (to a checkpoint or to the tip of the base
// branch), merge one checkpoint into the current line, and the reads of the
// state kept beside them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <git2.h>

#include "app/app_state.hpp"
#include "db/session_state.hpp"
#include "domain/sessions/checkpoint_merge.hpp"
#include "error/app_error.hpp"
#include "substrate/checkpoint/checkpoint_row.hpp"
#include "substrate/checkpoint/restore_checkpoint.hpp"
#include "substrate/merge/session_merge.hpp"

namespace quaverlin::checkpoint_commands {

using substrate::checkpoint::RestoreCheckpointResult;
using substrate::checkpoint::SessionCheckpointRow;

Result<SessionCheckpointRow> create_session_checkpoint(app::AppState& state, const std::string& session_id,
                                                       const std::string& title,
                                                       std::optional<std::string> description);

// Newest first; a review-only pull-request session has none.
Result<std::vector<SessionCheckpointRow>> list_session_checkpoints(app::AppState& state, const std::string& session_id,
                                                                   std::optional<std::int64_t> limit);

// The checkpoints a call that names one may take: the session's own, as its
// timeline lists them (WIP captures included), read once for all the checks
// of the call. Every session's commits share the project's object store, so
// a commit that exists is not yet the session's: another session's
// checkpoints, its local-only WIP captures above all, are not, nor are the
// project's commits (the base tip among them).
class OwnCheckpoints {
 public:
  static Result<OwnCheckpoints> read(app::AppState& state, const std::string& session_id);

  // Refuses with not_found "Checkpoint not found: <shown>" an `id` (a full
  // commit id, either case) that is none of them.
  Result<void> require(std::string_view id, std::string_view shown) const;
  Result<void> require(std::string_view id) const { return require(id, id); }

 private:
  std::vector<std::string> ids_;
};

// OwnCheckpoints::require on the session's checkpoints read for this check.
Result<void> require_own_checkpoint(app::AppState& state, const std::string& session_id,
                                    std::string_view checkpoint_id);

// What a restore of `checkpoint` (given as `checkpoint_text`) in the
// session works with: its bare repository and worktree, and its base branch
// (the session's own, else its stored row's, else the project's development
// branch, else "main"). A commit that is none of the session's own
// checkpoints is refused, named by the text: they are read here, or taken
// as `own`, read by the caller for the same call.
Result<substrate::checkpoint::CheckpointRestoreContext> resolve_checkpoint_restore_context(
    app::AppState& state, const std::string& session_id, const std::string& checkpoint_text, const git_oid& checkpoint);
Result<substrate::checkpoint::CheckpointRestoreContext> resolve_checkpoint_restore_context(
    app::AppState& state, const std::string& session_id, const std::string& checkpoint_text, const git_oid& checkpoint,
    const OwnCheckpoints& own);

// Announces "session:checkpoint_restored" unless the status is
// "base-update-required". Only one of the session's own checkpoints is
// restored, read here or taken as `own`.
Result<RestoreCheckpointResult> restore_session_checkpoint(app::AppState& state, const std::string& session_id,
                                                           const std::string& checkpoint_id);
Result<RestoreCheckpointResult> restore_session_checkpoint(app::AppState& state, const std::string& session_id,
                                                           const std::string& checkpoint_id,
                                                           const OwnCheckpoints& own);

// Restores the session to the tip of its base branch (local, else origin's)
// and clears its current checkpoint.
Result<void> restore_session_to_base(app::AppState& state, const std::string& session_id);

// A merge written into the worktree for the user to settle: the files that
// merged cleanly, those that conflict, and of these the ones the merge could
// mark nothing in, each waiting for a side.
struct SessionMergePreview {
  std::string session_id;                        // as the caller gave it
  std::string source_checkpoint_id;              // as the caller gave it, not expanded
  std::optional<std::string> lca_checkpoint_id;  // the merge base
  std::string target_checkpoint_id;              // the tip the merge was written on
  std::vector<std::string> clean_paths;
  std::vector<std::string> conflict_paths;
  std::vector<substrate::merge::UnmarkedConflict> unmarked_conflicts;
  // The capture of the worktree from before the merge, when it held
  // unsaved work: what cancelling puts back.
  std::optional<std::string> capture_checkpoint_id;
  // The same merge was already written on this tip: the worktree is as the
  // user left it.
  bool resumed = false;
};

constexpr auto describe(records::tag<SessionMergePreview>) {
  using R = SessionMergePreview;
  return records::record<R>(
      "SessionMergePreview", records::field("sessionId", &R::session_id),
      records::field("sourceCheckpointId", &R::source_checkpoint_id),
      records::field("lcaCheckpointId", &R::lca_checkpoint_id),
      records::field("targetCheckpointId", &R::target_checkpoint_id), records::field("cleanPaths", &R::clean_paths),
      records::field("conflictPaths", &R::conflict_paths),
      records::field("unmarkedConflicts", &R::unmarked_conflicts),
      records::field("captureCheckpointId", &R::capture_checkpoint_id), records::field("resumed", &R::resumed));
}

// Captures the worktree (under the session's write lock), then writes the
// merge of the source checkpoint into it for the user to settle; records no
// checkpoint. With `only_when_clean` a merge that conflicts is only
// reported: nothing is captured or written. Opened again on the same tip,
// the same merge is answered as written; another checkpoint's is refused
// until this one is saved or abandoned.
Result<SessionMergePreview> prepare_session_merge(app::AppState& state, const std::string& session_id,
                                                  const std::string& source_checkpoint_id,
                                                  bool only_when_clean = false);

// Takes back what the pending merge wrote, after a capture of the worktree
// as it is: a path changed since (the agent's later work) keeps its
// version, and every other path stays as it is; false when no merge was
// pending.
Result<bool> abandon_session_merge(app::AppState& state, const std::string& session_id);

// Takes the workspace's ("workspace") or the merged checkpoint's ("source")
// version of a conflict the merge marked nothing in.
Result<SessionMergePreview> choose_session_merge_side(app::AppState& state, const std::string& session_id,
                                                      const std::string& file_path, const std::string& side);

struct MergeCheckpointCall {
  std::string source_checkpoint_id;
  std::optional<std::string> expected_target_checkpoint_id;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> dot_zorv_policy;  // "ours" when not given
  bool keep_conflict_markers = false;
};
Result<SessionCheckpointRow> create_session_merge_checkpoint(app::AppState& state, const std::string& session_id,
                                                             const MergeCheckpointCall& call);

Result<std::optional<db::SessionTransactionalStateRow>> get_session_transactional_state(app::AppState& state,
                                                                                       const std::string& session_id);
// The commit the session last published, or none.
Result<std::optional<std::string>> get_session_published_oid(app::AppState& state, const std::string& session_id);

}  // namespace quaverlin::checkpoint_commands
