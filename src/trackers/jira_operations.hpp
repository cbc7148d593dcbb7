#pragma once
// The issue operations on Jira (REST version 3): detail, listing through JQL,
// creation, update with workflow transitions, and comments. Issue keys from
// callers travel as one percent-encoded path segment; an issue of another
// project than the connected one is not found, to be read or changed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "trackers/issue_inputs.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

// `text` as a JQL string literal: backslashes, then double quotes, escaped.
[[nodiscard]] std::string jql_string(std::string_view text);
// The JQL of a listing: project, state filter, assignee and order.
[[nodiscard]] std::string jira_list_jql(std::string_view project_key, std::string_view state_filter,
                                        bool assigned_to_me, IssueSort sort);

// Before a change by any path: the issue is one of the connected project's,
// else it is not found (not_found).
Result<void> check_jira_project(const JiraClient& client, std::string_view issue_id);

Result<IssueDetail> get_jira_issue_detail(const JiraClient& client, std::string_view issue_id);
Result<IssueListPage> jira_list_issues(const JiraClient& client, std::string_view state_filter, IssueSort sort,
                                       const std::optional<std::string>& cursor, bool assigned_to_me);
// The distinct status names of the project's issue types, in the order met.
Result<std::vector<std::string>> fetch_jira_project_status_names(const JiraClient& client);
Result<CreatedIssue> create_jira_issue(const JiraClient& client, const CreateIssueInput& input);
Result<IssueDetail> jira_update_issue(const JiraClient& client, std::string_view issue_id,
                                      const UpdateIssueInput& input);
Result<IssueComment> jira_add_comment(const JiraClient& client, std::string_view issue_id, std::string_view body);

}  // namespace quaverlin::trackers
