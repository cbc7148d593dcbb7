#pragma once
// The legacy table `session_checkpoints`: checkpoints of sessions of the
// older, database-based form, as the front end receives them. The table's
// `convex_metadata_synced` is not part of the record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/row.hpp"
#include "records/record.hpp"

namespace quaverlin::db {

struct SessionCheckpointRow {
  std::string id;
  std::string session_id;
  std::optional<std::string> parent_checkpoint_id;
  std::string kind;
  std::optional<std::string> reason;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::string status;
  std::string head_oid;
  std::optional<std::string> publish_anchor_oid;
  std::optional<std::string> base_ref;
  std::optional<std::string> base_oid;
  std::optional<std::string> remote_branch_oid;
  std::optional<std::int64_t> dvr_time_ms;
  std::optional<std::int64_t> recording_byte_offset;
  std::optional<std::int64_t> recording_event_offset;
  std::optional<std::int64_t> agent_turn_seq;
  std::optional<std::int64_t> command_seq;
  std::string manifest_path;
  std::optional<std::string> staged_patch_path;
  std::optional<std::string> worktree_patch_path;
  std::optional<std::string> untracked_archive_path;
  std::optional<std::string> convex_node_id;
  std::optional<std::string> merged_from_checkpoint_id;
  std::optional<std::string> created_by_user_id;
  std::optional<std::string> created_by_display_name;
  std::string hydration_status = "ready";
  std::optional<std::string> convex_artifact_manifest_id;
  std::string created_at;
  // Files a creation found still being written after every re-read: the
  // checkpoint holds their last complete read. Not a column; written only
  // when there are some.
  std::vector<std::string> still_changing;
  // Git repositories inside the worktree that this checkpoint first records,
  // as git does, by the commit they stand on (not their files). Not a
  // column; written only when there are some.
  std::vector<std::string> nested_repositories;
};

constexpr auto describe(records::tag<SessionCheckpointRow>) {
  using R = SessionCheckpointRow;
  return records::record<R>(
      "SessionCheckpointRow", records::field("id", &R::id), records::field("session_id", &R::session_id),
      records::field("parent_checkpoint_id", &R::parent_checkpoint_id), records::field("kind", &R::kind),
      records::field("reason", &R::reason), records::field("title", &R::title),
      records::field("description", &R::description), records::field("status", &R::status),
      records::field("head_oid", &R::head_oid), records::field("publish_anchor_oid", &R::publish_anchor_oid),
      records::field("base_ref", &R::base_ref), records::field("base_oid", &R::base_oid),
      records::field("remote_branch_oid", &R::remote_branch_oid), records::field("dvr_time_ms", &R::dvr_time_ms),
      records::field("recording_byte_offset", &R::recording_byte_offset),
      records::field("recording_event_offset", &R::recording_event_offset),
      records::field("agent_turn_seq", &R::agent_turn_seq), records::field("command_seq", &R::command_seq),
      records::field("manifest_path", &R::manifest_path),
      records::field("staged_patch_path", &R::staged_patch_path),
      records::field("worktree_patch_path", &R::worktree_patch_path),
      records::field("untracked_archive_path", &R::untracked_archive_path),
      records::field("convex_node_id", &R::convex_node_id),
      records::field("merged_from_checkpoint_id", &R::merged_from_checkpoint_id),
      records::field("created_by_user_id", &R::created_by_user_id),
      records::field("created_by_display_name", &R::created_by_display_name),
      records::field("hydration_status", &R::hydration_status),
      records::field("convex_artifact_manifest_id", &R::convex_artifact_manifest_id),
      records::field("created_at", &R::created_at),
      records::field("still_changing", &R::still_changing).defaulted().skip_if_empty(),
      records::field("nested_repositories", &R::nested_repositories).defaulted().skip_if_empty());
}

// The columns that later migrations add to older copies of the table are defaulted.
SessionCheckpointRow session_checkpoint_from_row(Row& row);

}  // namespace quaverlin::db
