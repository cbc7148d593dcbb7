#pragma once
// Bringing a soft-deleted session back: its row, its branch, its record in
// the registry, and the removal of its tombstone and this device's deleted
// marker in the project's substrate repository and on its origin.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "environment/credentials.hpp"
#include "error/app_error.hpp"
#include "session_registry/session_manager.hpp"
#include "session_registry/session_response.hpp"

namespace quaverlin::session_registry {

struct RestorePlaces {
  // The project's substrate bare repository; without it the substrate marks
  // are left alone.
  std::optional<std::filesystem::path> bare;
  std::filesystem::path home;  // worktrees under <home>/w/<short id>
  // The project's origin credentials: with them the deletion marks are taken
  // off origin as well (best effort); none leaves origin alone.
  std::optional<environment::ForgeTokenLookup> credentials;
  // Ends the remote work early, at shutdown; what origin did not take stays
  // queued in the outbox.
  std::stop_token stop;
};

// Every check runs before the row is touched, so a refused restore changes
// nothing. Fails with not_found "Deleted session not found: <id>", or
// invalid_operation when the branch is held by another open session, when
// the agent type is missing, or when a branch of the restored name already
// exists beside the deleted-name branch it would come back from. A pull
// request's review (its review ref, no substrate refs) gets its worktree
// back on that ref before the row changes; when it cannot, the restore fails
// ("Cannot restore session <id>: its review worktree could not be built
// again: <reason>") and the session stays deleted.
Result<SessionResponse> restore_deleted_session(SessionManager& manager, std::string_view session_id,
                                                const RestorePlaces& places);

// Sends "sessions:restored" with the response, when the shell is attached.
void announce_session_restored(const SessionManager& manager, const SessionResponse& response);

}  // namespace quaverlin::session_registry
