/*
 * Answers which account and which tracker kind a project works with. project_tracker_account loads
 * the stored tracker account and checks it against the kind, configured_tracker_kind reads the
 * kind from the project's configuration, and served_by_forge_account is the one rule that splits
 * forge trackers from the rest.
 */
#include "tracker_connection/project_tracker_account.hpp"

#include "projects/config_branch.hpp"

namespace quaverlin::tracker_connection {

Result<db::ForgeToken> project_tracker_account(const db::DbHandle& db, const db::Project& project,
                                               trackers::IssueTrackerKind kind) {
  if (!project.issue_tracker_token_id) {
    return fail(AppError::invalid_operation("No issue tracker account configured. Set one in Project Properties."));
  }
  auto stored = db::get_forge_token(*db.pool, *project.issue_tracker_token_id);
  if (!stored) return fail(std::move(stored.error()));
  // The outer Result tells whether the query worked, the inner optional whether it found the
  // account: a recorded id without a stored account gives not_found.
  if (!*stored) return fail(AppError::not_found("Issue tracker account not found"));
  if (auto same = trackers::require_account_of_kind((*stored)->forge_type, kind); !same) {
    return fail(std::move(same.error()));
  }
  return std::move(**stored);
}

bool served_by_forge_account(trackers::IssueTrackerKind kind) {
  return kind == trackers::IssueTrackerKind::github || kind == trackers::IssueTrackerKind::gitlab;
}

// The reference points into project and is valid only as long as that object, so do not keep the
// result of a call on a temporary Project.
const std::optional<std::string>& recorded_issue_account_id(const db::Project& project,
                                                            trackers::IssueTrackerKind kind) {
  return served_by_forge_account(kind) ? project.forge_token_id : project.issue_tracker_token_id;
}

Result<std::optional<trackers::IssueTrackerKind>> configured_tracker_kind(const db::Project& project) {
  auto config = projects::load_project_config_or_default(project.path);
  if (!config) return fail(std::move(config.error()));
  if (!config->issue_tracker) return std::optional<trackers::IssueTrackerKind>();
  const auto kind = trackers::parse_issue_tracker_kind(config->issue_tracker->type);
  if (!kind) return std::optional<trackers::IssueTrackerKind>();
  return std::optional<trackers::IssueTrackerKind>(*kind);
}

}  // namespace quaverlin::tracker_connection
