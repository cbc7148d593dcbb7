#pragma once
// Removing one attachment from an issue: Jira, Trello and Taiga take one
// DELETE (Jira and Taiga by the attachment's id alone, Trello under the
// card); GitHub, GitLab and Linear are refused before anything is sent.

#include <string_view>

#include "error/app_error.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

// An empty attachment id is refused too: sent, it would name the collection
// instead of one of its members.
Result<void> delete_tracker_attachment(const IssueTrackerClient& client, std::string_view issue_id,
                                       std::string_view attachment_id);

}  // namespace quaverlin::trackers
