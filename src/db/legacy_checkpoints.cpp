/*
 * Turns a row of the legacy checkpoint table into a record by reading each column by name, so the
 * order of a query's select list does not matter.
 */
#include "db/legacy_checkpoints.hpp"

namespace quaverlin::db {

// `still_changing` and `nested_repositories` have no column, so they stay empty in a record read
// from the table.
SessionCheckpointRow session_checkpoint_from_row(Row& r) {
  SessionCheckpointRow c;
  c.id = r.text("id");
  c.session_id = r.text("session_id");
  c.parent_checkpoint_id = r.optional_text("parent_checkpoint_id");
  c.kind = r.text("kind");
  c.reason = r.optional_text("reason");
  c.title = r.optional_text("title");
  c.description = r.optional_text("description");
  c.status = r.text("status");
  c.head_oid = r.text("head_oid");
  c.publish_anchor_oid = r.optional_text("publish_anchor_oid");
  c.base_ref = r.optional_text("base_ref");
  c.base_oid = r.optional_text("base_oid");
  c.remote_branch_oid = r.optional_text("remote_branch_oid");
  c.dvr_time_ms = r.optional_int64("dvr_time_ms");
  c.recording_byte_offset = r.optional_int64("recording_byte_offset");
  c.recording_event_offset = r.optional_int64("recording_event_offset");
  c.agent_turn_seq = r.optional_int64("agent_turn_seq");
  c.command_seq = r.optional_int64("command_seq");
  c.manifest_path = r.text("manifest_path");
  c.staged_patch_path = r.optional_text("staged_patch_path");
  c.worktree_patch_path = r.optional_text("worktree_patch_path");
  c.untracked_archive_path = r.optional_text("untracked_archive_path");
  // Migration steps 53 to 58 add this column and the next five to an existing table; `defaulted`
  // marks them as columns a row may come without.
  c.convex_node_id = r.optional_text("convex_node_id", defaulted);
  c.merged_from_checkpoint_id = r.optional_text("merged_from_checkpoint_id", defaulted);
  c.created_by_user_id = r.optional_text("created_by_user_id", defaulted);
  c.created_by_display_name = r.optional_text("created_by_display_name", defaulted);
  // The record holds a plain string here, so an absent value becomes "ready", the default that
  // step 57 gives the column. Change both together.
  c.hydration_status = r.optional_text("hydration_status", defaulted).value_or("ready");
  c.convex_artifact_manifest_id = r.optional_text("convex_artifact_manifest_id", defaulted);
  c.created_at = r.text("created_at");
  return c;
}

}  // namespace quaverlin::db
