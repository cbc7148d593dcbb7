#pragma once
// One checkpoint as the front end sees it; creation and the listing fill the
// same record.
#include <cstdint>
#include <optional>
#include <string>

#include "records/describe.hpp"

namespace quaverlin::substrate::checkpoint {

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
  std::string hydration_status;
  std::optional<std::string> convex_artifact_manifest_id;
  std::string created_at;
};

constexpr auto describe(records::tag<SessionCheckpointRow>) {
  using R = SessionCheckpointRow;
  using records::field;
  return records::record<R>(
      "SessionCheckpointRow", field("id", &R::id), field("session_id", &R::session_id),
      field("parent_checkpoint_id", &R::parent_checkpoint_id), field("kind", &R::kind), field("reason", &R::reason),
      field("title", &R::title), field("description", &R::description), field("status", &R::status),
      field("head_oid", &R::head_oid), field("publish_anchor_oid", &R::publish_anchor_oid),
      field("base_ref", &R::base_ref), field("base_oid", &R::base_oid),
      field("remote_branch_oid", &R::remote_branch_oid), field("dvr_time_ms", &R::dvr_time_ms),
      field("recording_byte_offset", &R::recording_byte_offset),
      field("recording_event_offset", &R::recording_event_offset), field("agent_turn_seq", &R::agent_turn_seq),
      field("command_seq", &R::command_seq), field("manifest_path", &R::manifest_path),
      field("staged_patch_path", &R::staged_patch_path), field("worktree_patch_path", &R::worktree_patch_path),
      field("untracked_archive_path", &R::untracked_archive_path), field("convex_node_id", &R::convex_node_id),
      field("merged_from_checkpoint_id", &R::merged_from_checkpoint_id),
      field("created_by_user_id", &R::created_by_user_id),
      field("created_by_display_name", &R::created_by_display_name),
      field("hydration_status", &R::hydration_status),
      field("convex_artifact_manifest_id", &R::convex_artifact_manifest_id), field("created_at", &R::created_at));
}

}  // namespace quaverlin::substrate::checkpoint
