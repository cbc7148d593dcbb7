#pragma once
// The issue operations on GitLab (REST version 4): detail with notes,
// listing (board lists as states), creation, update with `state_event` and
// board-list labels, comments, and the conversions of GitLab's records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "trackers/gitlab_records.hpp"
#include "trackers/issue_inputs.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

[[nodiscard]] IssueDetail map_gitlab_issue(GlIssue issue, std::vector<IssueComment> comments);
[[nodiscard]] IssueInfo map_gitlab_issue_info(GlIssue issue);

Result<IssueDetail> get_gitlab_issue_detail(const GitLabIssuesClient& client, std::string_view issue_id);
// The labels of the lists of the project's first board; none, without a
// request, when the client does not use board statuses.
Result<std::vector<std::string>> list_gitlab_board_labels(const GitLabIssuesClient& client);
Result<IssueListPage> gitlab_list_issues(const GitLabIssuesClient& client, std::string_view state_filter,
                                         IssueSort sort, const std::optional<std::string>& cursor,
                                         bool assigned_to_me);
Result<CreatedIssue> create_gitlab_issue(const GitLabIssuesClient& client, const CreateIssueInput& input);
Result<IssueDetail> gitlab_update_issue(const GitLabIssuesClient& client, std::string_view issue_id,
                                        const UpdateIssueInput& input);
Result<IssueComment> gitlab_add_comment(const GitLabIssuesClient& client, std::string_view issue_id,
                                        std::string_view body);

}  // namespace quaverlin::trackers
