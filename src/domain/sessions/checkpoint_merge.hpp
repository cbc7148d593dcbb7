#pragma once
// The answer of preparing a merge from one of a session's checkpoints into
// its worktree.

#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::domain::sessions {

struct PrepareSessionMergeResponse {
  std::string session_id;                        // as the caller gave it
  std::string source_checkpoint_id;              // as the caller gave it, not expanded
  std::optional<std::string> lca_checkpoint_id;  // the merge base, when there is one
  std::string target_checkpoint_id;              // the worktree's HEAD when the merge was prepared
  // Paths relative to the repository root with "/", in byte order; each
  // path stands in exactly one list.
  std::vector<std::string> clean_paths;
  std::vector<std::string> conflict_paths;
  friend bool operator==(const PrepareSessionMergeResponse&, const PrepareSessionMergeResponse&) = default;
};

constexpr auto describe(records::tag<PrepareSessionMergeResponse>) {
  using R = PrepareSessionMergeResponse;
  return records::record<R>("PrepareSessionMergeResponse", records::field("sessionId", &R::session_id),
                            records::field("sourceCheckpointId", &R::source_checkpoint_id),
                            records::field("lcaCheckpointId", &R::lca_checkpoint_id),
                            records::field("targetCheckpointId", &R::target_checkpoint_id),
                            records::field("cleanPaths", &R::clean_paths),
                            records::field("conflictPaths", &R::conflict_paths));
}

// Compact JSON text with the six keys; empty lists are written as [].
std::string write_prepare_session_merge_response(const PrepareSessionMergeResponse& response);

}  // namespace quaverlin::domain::sessions
