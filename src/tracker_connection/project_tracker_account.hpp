#pragma once
// The account a project names for its issue tracker, for the tracker and for
// the wikis the tracker's service keeps.

#include "db/forge_tokens.hpp"
#include "db/handle.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"
#include "trackers/issue_inputs.hpp"

namespace quaverlin::tracker_connection {

// The project's issue-tracker account, when it is one of the `kind` service:
// the tracker type comes from the shared configuration and may change under a
// stored account, and another service's token is never sent.
Result<db::ForgeToken> project_tracker_account(const db::DbHandle& db, const db::Project& project,
                                               trackers::IssueTrackerKind kind);

}  // namespace quaverlin::tracker_connection
