#pragma once
// A session's transactional state (where it stands relative to git) as the
// session layer reads and first writes it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/session_state.hpp"
#include "error/app_error.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::session_registry {

// The stored state; nothing for a session without a row in `sessions_v2`.
Result<std::optional<db::SessionTransactionalStateRow>> read_session_transactional_state(
    const SessionManager& manager, std::string_view session_id);

// Where a session's git state is read from: the project repository that
// holds origin's branches, and the session's worktree.
struct SessionGitPlaces {
  std::filesystem::path repository;
  std::filesystem::path worktree;
  // The worktree holds work made before (a session opened from its refs,
  // another device's or one kept from before), not a line just started.
  bool earlier_work = false;
};

// The first transactional state of a registered session: the publish anchor
// is origin's tip of the session branch when the worktree's HEAD stands on
// it, the last seen remote tip is that tip, no current checkpoint; the
// upstream base tip is where the base update sees the base (origin's <b>
// unless the local <b> descends from it) — for earlier work, the commit of
// that base its HEAD holds — and is left as stored when neither resolves.
Result<void> init_session_transactional_state(const SessionManager& manager, std::string_view session_id,
                                              const SessionGitPlaces& places);

// The commit a ref name resolves to (peeled), or nothing.
std::optional<std::string> resolve_commit_oid(const std::filesystem::path& repository, std::string_view ref_name);

}  // namespace quaverlin::session_registry
