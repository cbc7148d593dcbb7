#pragma once
// The answer of restoring a session's checkpoint.

#include <optional>
#include <string>

#include "records/record.hpp"

namespace quaverlin::domain::sessions {

enum class RestoreCheckpointStatus {
  restored,              // the worktree stands on the checkpoint
  base_update_required,  // the session must be updated from its base first
};

constexpr auto describe(records::tag<RestoreCheckpointStatus>) {
  return records::enumeration<RestoreCheckpointStatus>(
      "RestoreCheckpointStatus", {{RestoreCheckpointStatus::restored, "restored"},
                                  {RestoreCheckpointStatus::base_update_required, "base-update-required"}});
}

struct RestoreCheckpointResult {
  RestoreCheckpointStatus status = RestoreCheckpointStatus::restored;
  // For a restore, the restored commit's id as 40 lower-case hex digits.
  std::optional<std::string> checkpoint_id;
  friend bool operator==(const RestoreCheckpointResult&, const RestoreCheckpointResult&) = default;
};

constexpr auto describe(records::tag<RestoreCheckpointResult>) {
  using R = RestoreCheckpointResult;
  return records::record<R>("RestoreCheckpointResult", records::field("status", &R::status),
                            records::field("checkpointId", &R::checkpoint_id));
}

// Compact JSON text: status, then checkpointId (null when absent).
std::string write_restore_checkpoint_result(const RestoreCheckpointResult& result);

}  // namespace quaverlin::domain::sessions
