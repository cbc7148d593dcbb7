#pragma once
// The issue-tracker section of a project's configuration: which tracker, the
// project's identifiers on it, the user's status groups and the statuses
// given to a session's issue at fixed moments.

#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::project_config {

struct IssueStatusGroup {
  std::string name;
  // Tracker status identifiers in the user's order; "open" and "closed"
  // stand for every status of that category.
  std::vector<std::string> statuses;
  bool is_default = false;
  friend bool operator==(const IssueStatusGroup&, const IssueStatusGroup&) = default;
};

constexpr auto describe(records::tag<IssueStatusGroup>) {
  using R = IssueStatusGroup;
  return records::record<R>("IssueStatusGroup",
      records::field("name", &R::name),
      records::field("statuses", &R::statuses),
      records::field("default", &R::is_default).defaulted().skip_if_false());
}

struct IssueTrackerConfig {
  // The tracker kind as written; the tracker connection maps it, ignoring case.
  std::string type;
  // GitHub and GitLab: offer the board's statuses, not only open and closed.
  bool use_board_statuses = false;
  std::optional<std::string> jira_project_key;
  std::optional<std::string> linear_team_key;
  std::optional<std::string> trello_board_id;
  std::optional<std::string> taiga_project_id;
  std::optional<std::string> confluence_space_key;
  std::vector<IssueStatusGroup> status_groups;
  std::optional<std::string> on_session_start_status;
  std::optional<std::string> on_create_pr_status;
  std::optional<std::string> on_merge_push_status;
  std::optional<std::string> on_merge_pr_status;
  friend bool operator==(const IssueTrackerConfig&, const IssueTrackerConfig&) = default;
};

constexpr auto describe(records::tag<IssueTrackerConfig>) {
  using R = IssueTrackerConfig;
  return records::record<R>("IssueTrackerConfig",
      records::field("type", &R::type),
      records::field("use_board_statuses", &R::use_board_statuses).defaulted().skip_if_false(),
      records::field("jira_project_key", &R::jira_project_key).defaulted().skip_if_none(),
      records::field("linear_team_key", &R::linear_team_key).defaulted().skip_if_none(),
      records::field("trello_board_id", &R::trello_board_id).defaulted().skip_if_none(),
      records::field("taiga_project_id", &R::taiga_project_id).defaulted().skip_if_none(),
      records::field("confluence_space_key", &R::confluence_space_key).defaulted().skip_if_none(),
      records::field("status_groups", &R::status_groups).defaulted().skip_if_empty(),
      records::field("on_session_start_status", &R::on_session_start_status).defaulted().skip_if_none(),
      records::field("on_create_pr_status", &R::on_create_pr_status).defaulted().skip_if_none(),
      records::field("on_merge_push_status", &R::on_merge_push_status).defaulted().skip_if_none(),
      records::field("on_merge_pr_status", &R::on_merge_pr_status).defaulted().skip_if_none());
}

}  // namespace quaverlin::project_config
