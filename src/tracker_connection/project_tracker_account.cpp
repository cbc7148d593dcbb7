#include "tracker_connection/project_tracker_account.hpp"

namespace quaverlin::tracker_connection {

Result<db::ForgeToken> project_tracker_account(const db::DbHandle& db, const db::Project& project,
                                               trackers::IssueTrackerKind kind) {
  if (!project.issue_tracker_token_id) {
    return fail(AppError::invalid_operation("No issue tracker account configured. Set one in Project Properties."));
  }
  auto stored = db::get_forge_token(*db.pool, *project.issue_tracker_token_id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return fail(AppError::not_found("Issue tracker account not found"));
  if (auto same = trackers::require_account_of_kind((*stored)->forge_type, kind); !same) {
    return fail(std::move(same.error()));
  }
  return std::move(**stored);
}

}  // namespace quaverlin::tracker_connection
