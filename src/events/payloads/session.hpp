#pragma once
// Payloads of one session's events ("session:*"): its agent and terminal
// state, logs, branch and base, pull request, publishing, checkpoints and
// restores. Most use camelCase keys; the pull-request and restore payloads
// use snake_case, as their listeners expect.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "records/record.hpp"

namespace quaverlin::events::payloads {

// "session:state_changed" with a free-text state: "idle" once the session's
// agent terminal started, or the state a sharing host reported.
struct SessionStateTextPayload {
  std::string session_id;
  std::string state;
};
constexpr auto describe(records::tag<SessionStateTextPayload>) {
  using R = SessionStateTextPayload;
  return records::record<R>("SessionStateTextPayload", records::field("sessionId", &R::session_id),
                            records::field("state", &R::state));
}

// "session:log" on a sharing guest: one log entry as the host sent it, kept
// unchanged (an object keeps its key order).
struct GuestSessionLogPayload {
  std::string session_id;  // the guest's local id of the joined session
  json::Value log;
};
constexpr auto describe(records::tag<GuestSessionLogPayload>) {
  using R = GuestSessionLogPayload;
  return records::record<R>("GuestSessionLogPayload", records::field("sessionId", &R::session_id),
                            records::field("log", &R::log));
}

// `branch_name` is null when the working tree's branch cannot be read.
struct SessionBranchChangedPayload {
  std::string session_id;
  std::optional<std::string> branch_name;
};
constexpr auto describe(records::tag<SessionBranchChangedPayload>) {
  using R = SessionBranchChangedPayload;
  return records::record<R>("SessionBranchChangedPayload", records::field("sessionId", &R::session_id),
                            records::field("branchName", &R::branch_name));
}

// "session:metadata_updated" after the base branch changed.
struct SessionBaseBranchPayload {
  std::string session_id;
  std::optional<std::string> base_branch;
};
constexpr auto describe(records::tag<SessionBaseBranchPayload>) {
  using R = SessionBaseBranchPayload;
  return records::record<R>("SessionBaseBranchPayload", records::field("sessionId", &R::session_id),
                            records::field("baseBranch", &R::base_branch));
}

// "session:workspace_changed" and "sharing:ended".
struct SessionIdPayload {
  std::string session_id;
};
constexpr auto describe(records::tag<SessionIdPayload>) {
  using R = SessionIdPayload;
  return records::record<R>("SessionIdPayload", records::field("sessionId", &R::session_id));
}

// `behind_base`: commits of the base that the session's branch lacks.
struct BehindBasePayload {
  std::string session_id;
  std::uint32_t behind_base = 0;
};
constexpr auto describe(records::tag<BehindBasePayload>) {
  using R = BehindBasePayload;
  return records::record<R>("BehindBasePayload", records::field("sessionId", &R::session_id),
                            records::field("behindBase", &R::behind_base));
}

// `newBaseOid` is left out when the session is not behind.
struct BehindBaseStatusPayload {
  std::string session_id;
  bool behind = false;
  std::optional<std::string> new_base_oid;
};
constexpr auto describe(records::tag<BehindBaseStatusPayload>) {
  using R = BehindBaseStatusPayload;
  return records::record<R>("BehindBaseStatusPayload", records::field("sessionId", &R::session_id),
                            records::field("behind", &R::behind),
                            records::field("newBaseOid", &R::new_base_oid).skip_if_none());
}

// "session:pr_updated", sent after the matching "sessions:updated".
struct SessionPrUpdatedPayload {
  std::string session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> pr_url;
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_state;
};
constexpr auto describe(records::tag<SessionPrUpdatedPayload>) {
  using R = SessionPrUpdatedPayload;
  return records::record<R>("SessionPrUpdatedPayload", records::field("session_id", &R::session_id),
                            records::field("project_id", &R::project_id), records::field("pr_url", &R::pr_url),
                            records::field("pr_number", &R::pr_number), records::field("pr_state", &R::pr_state));
}

// "session:published" and "session:checkpoint_created" for a plain checkpoint.
struct CheckpointRefPayload {
  std::string session_id;
  std::string checkpoint_id;
};
constexpr auto describe(records::tag<CheckpointRefPayload>) {
  using R = CheckpointRefPayload;
  return records::record<R>("CheckpointRefPayload", records::field("sessionId", &R::session_id),
                            records::field("checkpointId", &R::checkpoint_id));
}

// "session:refs_push_status": how the background push of a session's refs
// to origin after a checkpoint ended. `status` "pushed", "skipped" (no
// origin or no account to push with) or "failed", with the reason then.
struct SessionRefsPushPayload {
  std::string session_id;
  std::string status;
  std::optional<std::string> error;
};
constexpr auto describe(records::tag<SessionRefsPushPayload>) {
  using R = SessionRefsPushPayload;
  return records::record<R>("SessionRefsPushPayload", records::field("sessionId", &R::session_id),
                            records::field("status", &R::status), records::field("error", &R::error).skip_if_none());
}

struct RemoteBranchDeletedPayload {
  std::string session_id;
  std::string branch_name;
  std::optional<std::string> cleared_published_checkpoint_id;
};
constexpr auto describe(records::tag<RemoteBranchDeletedPayload>) {
  using R = RemoteBranchDeletedPayload;
  return records::record<R>("RemoteBranchDeletedPayload", records::field("sessionId", &R::session_id),
                            records::field("branchName", &R::branch_name),
                            records::field("clearedPublishedCheckpointId", &R::cleared_published_checkpoint_id));
}

struct RemoteBranchRenamedPayload {
  std::string session_id;
  std::string old_branch_name;
  std::string new_branch_name;
};
constexpr auto describe(records::tag<RemoteBranchRenamedPayload>) {
  using R = RemoteBranchRenamedPayload;
  return records::record<R>("RemoteBranchRenamedPayload", records::field("sessionId", &R::session_id),
                            records::field("oldBranchName", &R::old_branch_name),
                            records::field("newBranchName", &R::new_branch_name));
}

// "session:checkpoint_created" for a merge checkpoint.
struct CheckpointCreatedPayload {
  std::string session_id;
  std::string checkpoint_id;
  std::string kind;
  std::optional<std::string> merged_from_checkpoint_id;
};
constexpr auto describe(records::tag<CheckpointCreatedPayload>) {
  using R = CheckpointCreatedPayload;
  return records::record<R>("CheckpointCreatedPayload", records::field("sessionId", &R::session_id),
                            records::field("checkpointId", &R::checkpoint_id), records::field("kind", &R::kind),
                            records::field("mergedFromCheckpointId", &R::merged_from_checkpoint_id));
}

// `checkpoint_id` is null after a restore to the base.
struct CheckpointRestoredPayload {
  std::string session_id;
  std::optional<std::string> checkpoint_id;
};
constexpr auto describe(records::tag<CheckpointRestoredPayload>) {
  using R = CheckpointRestoredPayload;
  return records::record<R>("CheckpointRestoredPayload", records::field("sessionId", &R::session_id),
                            records::field("checkpointId", &R::checkpoint_id));
}

// An empty drop still carries `droppedCheckpointIds` as an empty array.
struct CheckpointsDroppedPayload {
  std::string session_id;
  std::string root_checkpoint_id;
  std::vector<std::string> dropped_checkpoint_ids;
  std::string origin = "local";
};
constexpr auto describe(records::tag<CheckpointsDroppedPayload>) {
  using R = CheckpointsDroppedPayload;
  return records::record<R>("CheckpointsDroppedPayload", records::field("sessionId", &R::session_id),
                            records::field("rootCheckpointId", &R::root_checkpoint_id),
                            records::field("droppedCheckpointIds", &R::dropped_checkpoint_ids),
                            records::field("origin", &R::origin));
}

// "session:restore_started". "session:restore_complete" says what the
// restore did: its record sits beside the restore
// (substrate/checkpoint/restore_checkpoint.hpp).
struct SessionRestorePayload {
  std::string session_id;
};
constexpr auto describe(records::tag<SessionRestorePayload>) {
  using R = SessionRestorePayload;
  return records::record<R>("SessionRestorePayload", records::field("session_id", &R::session_id));
}

struct RestoreFailedPayload {
  std::string session_id;
  std::string error;
};
constexpr auto describe(records::tag<RestoreFailedPayload>) {
  using R = RestoreFailedPayload;
  return records::record<R>("RestoreFailedPayload", records::field("session_id", &R::session_id),
                            records::field("error", &R::error));
}

}  // namespace quaverlin::events::payloads
