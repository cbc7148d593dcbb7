#include "issue_commands/assign_current_user.hpp"

#include <cstdint>
#include <string>
#include <variant>

#include "records/record.hpp"
#include "trackers/github_records.hpp"
#include "trackers/tracker_http.hpp"

namespace quaverlin::issue_commands {
namespace {

// GitLab's answer to "who am I": only the id is used.
struct GlCurrentUser {
  std::int64_t id = 0;
};
constexpr auto describe(records::tag<GlCurrentUser>) {
  return records::record<GlCurrentUser>("GlCurrentUser", records::field("id", &GlCurrentUser::id));
}

// Jira's answer to "myself": only the account id is used.
struct JiraMyself {
  std::string account_id;
};
constexpr auto describe(records::tag<JiraMyself>) {
  return records::record<JiraMyself>("JiraMyself", records::field("accountId", &JiraMyself::account_id));
}

Result<void> assign_github(const trackers::GitHubIssuesClient& client, std::string_view issue_id) {
  auto user = trackers::fetch_tracker_record<trackers::GhUser>(
      trackers::github_issues_client_get(client, client.base_url + "/user"),
      {"GitHub user request failed", "GitHub Issues API error", "Failed to parse GitHub Issues response"});
  if (!user) return fail(std::move(user.error()));
  auto request = trackers::with_json_body(
      trackers::github_issues_client_post(
          client, trackers::github_repo_base(client) + "/issues/" + trackers::path_segment(issue_id) + "/assignees"),
      json::Object{{"assignees", json::Array{json::Value(user->login)}}});
  return trackers::send_tracker_change(request, "GitHub assign request failed", "GitHub assign failed");
}

Result<void> assign_gitlab(const trackers::GitLabIssuesClient& client, std::string_view issue_id) {
  auto user = trackers::fetch_tracker_record<GlCurrentUser>(
      trackers::gitlab_issues_client_get(client, client.base_url + "/user"),
      {"GitLab user request failed", "GitLab Issues API error", "Failed to parse GitLab Issues response"});
  if (!user) return fail(std::move(user.error()));
  auto request = trackers::with_json_body(
      trackers::gitlab_issues_client_put(
          client, trackers::gitlab_project_base(client) + "/issues/" + trackers::path_segment(issue_id)),
      json::Object{{"assignee_ids", json::Array{json::Value(static_cast<long long>(user->id))}}});
  return trackers::send_tracker_change(request, "GitLab assign request failed", "GitLab assign failed");
}

Result<void> assign_jira(const trackers::JiraClient& client, std::string_view issue_id) {
  auto me = trackers::fetch_tracker_record<JiraMyself>(
      trackers::jira_client_get(client, client.base_url + "/rest/api/3/myself"),
      {"Jira myself request failed", "Jira API error", "Failed to parse Jira response"});
  if (!me) return fail(std::move(me.error()));
  auto request = trackers::with_json_body(
      trackers::jira_client_put(
          client, client.base_url + "/rest/api/3/issue/" + trackers::path_segment(issue_id) + "/assignee"),
      json::Object{{"accountId", me->account_id}});
  return trackers::send_tracker_change(request, "Jira assign request failed", "Jira assign failed");
}

}  // namespace

Result<void> assign_issue_to_current_user(const trackers::IssueTrackerClient& client, std::string_view issue_id) {
  if (const auto* github = std::get_if<trackers::GitHubIssuesClient>(&client)) return assign_github(*github, issue_id);
  if (const auto* gitlab = std::get_if<trackers::GitLabIssuesClient>(&client)) return assign_gitlab(*gitlab, issue_id);
  if (const auto* jira = std::get_if<trackers::JiraClient>(&client)) return assign_jira(*jira, issue_id);
  return fail(AppError::forge("Assigning issues is not available for this tracker"));
}

}  // namespace quaverlin::issue_commands
