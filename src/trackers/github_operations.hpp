#pragma once
// The issue operations on GitHub Issues (REST): detail with comments,
// listing, creation (also from the repository's issue forms), update and
// comments, and the conversions of GitHub's records. A pull request is no
// issue here: its number is not found, to be read, changed or commented on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "trackers/github_records.hpp"
#include "trackers/issue_inputs.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

[[nodiscard]] IssueDetail map_github_issue(GhIssue issue, std::vector<IssueComment> comments);
[[nodiscard]] IssueInfo map_github_issue_info(GhIssue issue);

// Before a change by any path: the number is an issue of the repository,
// not a pull request, else it is not found (not_found).
Result<void> check_github_issue(const GitHubIssuesClient& client, std::string_view issue_id);

Result<IssueDetail> get_github_issue_detail(const GitHubIssuesClient& client, std::string_view issue_id);
Result<IssueListPage> github_list_issues(const GitHubIssuesClient& client, std::string_view state_filter,
                                         IssueSort sort, const std::optional<std::string>& cursor,
                                         bool assigned_to_me);
Result<CreatedIssue> create_github_issue(const GitHubIssuesClient& client, const CreateIssueInput& input);
Result<IssueDetail> github_update_issue(const GitHubIssuesClient& client, std::string_view issue_id,
                                        const UpdateIssueInput& input);
Result<IssueComment> github_add_comment(const GitHubIssuesClient& client, std::string_view issue_id,
                                        std::string_view body);

}  // namespace quaverlin::trackers
