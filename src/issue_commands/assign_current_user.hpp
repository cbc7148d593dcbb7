#pragma once
// Making the user behind a tracker account the assignee of one issue: the
// tracker is asked who owns the token, then the issue is given to that user.

#include <string_view>

#include "error/app_error.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::issue_commands {

// An issue of another project, team or board than the connected one (or a
// GitHub pull request) is not found (not_found), nothing changed; every other
// failure is a `forge` error naming the tracker and the step, among them a
// GitHub or GitLab answer that leaves the user off the issue. GitLab and
// Taiga address issues within the project already.
Result<void> assign_issue_to_current_user(const trackers::IssueTrackerClient& client, std::string_view issue_id);

}  // namespace quaverlin::issue_commands
