#pragma once
// Removing one attachment from an issue: Jira, Trello and Taiga take one
// DELETE (Jira and Taiga by the attachment's id alone, after checking that
// the issue holds it; Trello under the card); GitHub, GitLab and Linear are
// refused before anything is sent. An issue of another project or board than
// the connected one is not found (not_found), nothing deleted.

#include <string_view>

#include "error/app_error.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

// An empty attachment or issue id is refused too: sent, an empty attachment
// id would name the collection instead of one of its members. An attachment
// that the issue does not hold is refused ("Attachment <id> is not attached
// to issue <issue>"), nothing deleted.
Result<void> delete_tracker_attachment(const IssueTrackerClient& client, std::string_view issue_id,
                                       std::string_view attachment_id);

}  // namespace quaverlin::trackers
