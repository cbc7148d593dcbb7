#pragma once
// The account a project names for its issue tracker, for the tracker and for
// the wikis the tracker's service keeps, and which of the project's accounts
// serves its issues.

#include <optional>
#include <string>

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

// Whether a tracker of `kind` is served by the project's forge account:
// GitHub's and GitLab's issues live on the forge of the project's origin and
// go with the account that serves it; the other trackers are served by the
// account the project names for its tracker.
[[nodiscard]] bool served_by_forge_account(trackers::IssueTrackerKind kind);

// The id the project records for the account that serves its issues on a
// tracker of `kind`: its forge account (forge_token_id) for GitHub and GitLab,
// else its tracker account (issue_tracker_token_id). A tracker account stored
// under a GitHub or GitLab tracker serves nothing, whatever it names.
[[nodiscard]] const std::optional<std::string>& recorded_issue_account_id(const db::Project& project,
                                                                         trackers::IssueTrackerKind kind);

// The tracker kind the project's configuration names; none when it names no
// tracker or a type this program does not know (connect_issue_tracker then
// says which). Fails when the configuration cannot be read.
Result<std::optional<trackers::IssueTrackerKind>> configured_tracker_kind(const db::Project& project);

}  // namespace quaverlin::tracker_connection
