#pragma once
// Deletion across devices, through the project's substrate: this device's
// "known" markers for its sessions, a soft tombstone once every device that
// knew a session has deleted it, and the local removal of sessions that
// another device deleted for good.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "environment/credentials.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::session_registry {

struct DeletionAggregationReport {
  std::vector<std::string> promoted;       // short ids given a soft tombstone
  std::vector<std::string> removed;        // session ids removed here
  std::vector<std::string> kept_worktree;  // removed sessions whose dirty worktree stayed
};

// One project's repository (`bare`). Never fails: every problem is logged and
// the next session goes on. A session deleted for good elsewhere is
// soft-deleted here ("sessions:deleted" with reason "permanent_remote"); its
// worktree and refs go only when the worktree holds no work of the user's
// (changes, or ignored files that are not the program's own).
// `end_activity` ends what still runs for such a session (its terminals,
// commands and set-up) once it is out of the registry and before its worktree
// goes.
using SessionActivityEnd = std::function<void(const SessionRecord&)>;
DeletionAggregationReport aggregate_substrate_deletions(SessionManager& manager, const std::filesystem::path& bare,
                                                        const std::vector<std::string>& project_ids,
                                                        const std::optional<environment::ForgeTokenLookup>& credentials,
                                                        const std::filesystem::path& home,
                                                        const SessionActivityEnd& end_activity = {});

}  // namespace quaverlin::session_registry
