#pragma once
// The issue operations on Linear (GraphQL): detail, listing, creation,
// update through workflow states, and comments. Every value from a caller,
// filters included, travels as a GraphQL variable, never inside the
// document text. An issue of another team than the connected one is not
// found, to be read or changed. Labels are given by id or by name, of the
// team's labels or the workspace's; other names are refused.

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "trackers/issue_inputs.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/linear_records.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

[[nodiscard]] IssueDetail convert_linear_issue_to_detail(LinearIssue issue);
[[nodiscard]] IssueInfo convert_linear_issue_to_info(LinearIssue issue);

// The `filter` variable of a listing.
[[nodiscard]] json::Object linear_list_filter(std::string_view team_key, std::string_view state_filter,
                                              bool assigned_to_me);
// The listing's document (the filter and the cursor as variables).
[[nodiscard]] std::string_view linear_list_query();

// Before a change by any path: the issue is one of the connected team's,
// else it is not found (not_found).
Result<void> check_linear_team(const LinearClient& client, std::string_view issue_id);

Result<IssueDetail> get_linear_issue_detail(const LinearClient& client, std::string_view issue_id);
Result<IssueListPage> linear_list_issues(const LinearClient& client, std::string_view state_filter, IssueSort sort,
                                         const std::optional<std::string>& cursor, bool assigned_to_me);
Result<CreatedIssue> create_linear_issue(const LinearClient& client, const CreateIssueInput& input);
Result<IssueDetail> linear_update_issue(const LinearClient& client, std::string_view issue_id,
                                        const UpdateIssueInput& input);
Result<IssueComment> linear_add_comment(const LinearClient& client, std::string_view issue_id, std::string_view body);

}  // namespace quaverlin::trackers
