/*
 * Routes each issue operation to the function of the one tracker whose client the variant holds.
 * Every entry point visits the client, and an if constexpr chain on the client's type picks that
 * tracker's function at compile time, passes the arguments on and hands its Result back unchanged.
 * Operations on an existing issue go through refuse_empty_id first; listing and creating take no
 * id and skip it. Nothing is kept between calls, so the order of operations is up to the caller.
 */
#include "trackers/issue_operations.hpp"

#include <type_traits>

#include "trackers/github_operations.hpp"
#include "trackers/gitlab_operations.hpp"
#include "trackers/jira_operations.hpp"
#include "trackers/linear_operations.hpp"
#include "trackers/taiga_operations.hpp"
#include "trackers/trello_operations.hpp"

namespace quaverlin::trackers {

namespace {

// An empty id would address the collection instead of one issue.
std::optional<AppError> refuse_empty_id(std::string_view issue_id) {
  // Nothing means go on; a value is the refusal, which the caller moves into fail(). Only
  // emptiness is tested, so "abc" passes whatever form of id the tracker uses.
  if (!issue_id.empty()) return std::nullopt;
  return AppError::invalid_operation("Issue id is empty");
}

}  // namespace

Result<IssueDetail> fetch_tracker_issue_detail(const IssueTrackerClient& client, std::string_view issue_id) {
  // The check stands before the visit, so no tracker function is entered with an empty id.
  if (auto refused = refuse_empty_id(issue_id)) return fail(std::move(*refused));
  // The lambda spells out its return type because std::visit needs the same type from every
  // alternative.
  return std::visit(
      [&](const auto& c) -> Result<IssueDetail> {
        using C = std::decay_t<decltype(c)>;
        // c is a const reference, so its type is decayed first; without that no is_same_v test
        // would match and every client would fall to the last branch. Branches not taken are
        // discarded per client type, so each function need only accept its own client. The final
        // else carries no test: a client type added to the variant needs its own branch above it.
        if constexpr (std::is_same_v<C, JiraClient>) return get_jira_issue_detail(c, issue_id);
        else if constexpr (std::is_same_v<C, GitHubIssuesClient>) return get_github_issue_detail(c, issue_id);
        else if constexpr (std::is_same_v<C, GitLabIssuesClient>) return get_gitlab_issue_detail(c, issue_id);
        else if constexpr (std::is_same_v<C, LinearClient>) return get_linear_issue_detail(c, issue_id);
        else if constexpr (std::is_same_v<C, TrelloClient>) return get_trello_issue_detail(c, issue_id);
        else return get_taiga_issue_detail(c, issue_id);
      },
      client);
}

Result<IssueListPage> list_tracker_issues(const IssueTrackerClient& client, std::string_view state_filter,
                                          IssueSort sort, const std::optional<std::string>& cursor,
                                          bool assigned_to_me) {
  // Filter, sort and cursor go through as given; a value that a tracker does not know has to be
  // dealt with in that tracker's function.
  return std::visit(
      [&](const auto& c) -> Result<IssueListPage> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, JiraClient>) return jira_list_issues(c, state_filter, sort, cursor, assigned_to_me);
        else if constexpr (std::is_same_v<C, GitHubIssuesClient>)
          return github_list_issues(c, state_filter, sort, cursor, assigned_to_me);
        else if constexpr (std::is_same_v<C, GitLabIssuesClient>)
          return gitlab_list_issues(c, state_filter, sort, cursor, assigned_to_me);
        else if constexpr (std::is_same_v<C, LinearClient>)
          return linear_list_issues(c, state_filter, sort, cursor, assigned_to_me);
        else if constexpr (std::is_same_v<C, TrelloClient>)
          return trello_list_issues(c, state_filter, sort, cursor, assigned_to_me);
        else return taiga_list_issues(c, state_filter, sort, cursor, assigned_to_me);
      },
      client);
}

Result<CreatedIssue> create_tracker_issue(const IssueTrackerClient& client, const CreateIssueInput& input) {
  // The input is not checked here. A tracker's function has to run the readers of
  // issue_inputs.hpp, such as get_create_labels, itself before it sends anything.
  return std::visit(
      [&](const auto& c) -> Result<CreatedIssue> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, JiraClient>) return create_jira_issue(c, input);
        else if constexpr (std::is_same_v<C, GitHubIssuesClient>) return create_github_issue(c, input);
        else if constexpr (std::is_same_v<C, GitLabIssuesClient>) return create_gitlab_issue(c, input);
        else if constexpr (std::is_same_v<C, LinearClient>) return create_linear_issue(c, input);
        else if constexpr (std::is_same_v<C, TrelloClient>) return create_trello_card(c, input);
        else return create_taiga_story(c, input);
      },
      client);
}

Result<IssueDetail> update_tracker_issue(const IssueTrackerClient& client, std::string_view issue_id,
                                         const UpdateIssueInput& input) {
  // A refusal here means that no tracker's update was started, unlike an updated_in_part error,
  // where part of the change was made.
  if (auto refused = refuse_empty_id(issue_id)) return fail(std::move(*refused));
  return std::visit(
      [&](const auto& c) -> Result<IssueDetail> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, JiraClient>) return jira_update_issue(c, issue_id, input);
        else if constexpr (std::is_same_v<C, GitHubIssuesClient>) return github_update_issue(c, issue_id, input);
        else if constexpr (std::is_same_v<C, GitLabIssuesClient>) return gitlab_update_issue(c, issue_id, input);
        else if constexpr (std::is_same_v<C, LinearClient>) return linear_update_issue(c, issue_id, input);
        else if constexpr (std::is_same_v<C, TrelloClient>) return trello_update_card(c, issue_id, input);
        else return taiga_update_story(c, issue_id, input);
      },
      client);
}

Result<IssueComment> add_comment(const IssueTrackerClient& client, std::string_view issue_id, std::string_view body) {
  // Only the id is checked; an empty body still reaches the tracker's function.
  if (auto refused = refuse_empty_id(issue_id)) return fail(std::move(*refused));
  return std::visit(
      [&](const auto& c) -> Result<IssueComment> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, JiraClient>) return jira_add_comment(c, issue_id, body);
        else if constexpr (std::is_same_v<C, GitHubIssuesClient>) return github_add_comment(c, issue_id, body);
        else if constexpr (std::is_same_v<C, GitLabIssuesClient>) return gitlab_add_comment(c, issue_id, body);
        else if constexpr (std::is_same_v<C, LinearClient>) return linear_add_comment(c, issue_id, body);
        else if constexpr (std::is_same_v<C, TrelloClient>) return trello_add_comment(c, issue_id, body);
        else return taiga_add_comment(c, issue_id, body);
      },
      client);
}

}  // namespace quaverlin::trackers
