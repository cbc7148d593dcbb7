#pragma once
// The issue operations over the connected tracker of a project: each one
// matches on the client's tracker and runs that tracker's step.

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "trackers/issue_inputs.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

Result<IssueDetail> fetch_tracker_issue_detail(const IssueTrackerClient& client, std::string_view issue_id);
Result<IssueListPage> list_tracker_issues(const IssueTrackerClient& client, std::string_view state_filter,
                                          IssueSort sort, const std::optional<std::string>& cursor,
                                          bool assigned_to_me);
Result<CreatedIssue> create_tracker_issue(const IssueTrackerClient& client, const CreateIssueInput& input);
// The issue as the tracker holds it after the change, read anew.
Result<IssueDetail> update_tracker_issue(const IssueTrackerClient& client, std::string_view issue_id,
                                         const UpdateIssueInput& input);
Result<IssueComment> add_comment(const IssueTrackerClient& client, std::string_view issue_id, std::string_view body);

}  // namespace quaverlin::trackers
