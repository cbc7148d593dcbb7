#include "issue_commands/assign_current_user.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/record.hpp"
#include "trackers/creation_checks.hpp"
#include "trackers/github_operations.hpp"
#include "trackers/github_records.hpp"
#include "trackers/gitlab_records.hpp"
#include "trackers/jira_operations.hpp"
#include "trackers/linear_graphql.hpp"
#include "trackers/linear_operations.hpp"
#include "trackers/taiga_operations.hpp"
#include "trackers/taiga_records.hpp"
#include "trackers/tracker_http.hpp"
#include "trackers/trello_operations.hpp"
#include "trackers/trello_records.hpp"

namespace quaverlin::issue_commands {
namespace {

// GitLab's answer to "who am I": the id, and the username for messages.
struct GlCurrentUser {
  std::int64_t id = 0;
  std::optional<std::string> username;
};
constexpr auto describe(records::tag<GlCurrentUser>) {
  return records::record<GlCurrentUser>("GlCurrentUser", records::field("id", &GlCurrentUser::id),
                                        records::field("username", &GlCurrentUser::username));
}

// A GitLab issue's assignees: only their ids are used.
struct GlIssueAssignees {
  std::optional<std::vector<trackers::GlUser>> assignees;
};
constexpr auto describe(records::tag<GlIssueAssignees>) {
  return records::record<GlIssueAssignees>("GlIssueAssignees", records::field("assignees", &GlIssueAssignees::assignees));
}

// Jira's answer to "myself": only the account id is used.
struct JiraMyself {
  std::string account_id;
};
constexpr auto describe(records::tag<JiraMyself>) {
  return records::record<JiraMyself>("JiraMyself", records::field("accountId", &JiraMyself::account_id));
}

// Linear's answer to "who am I": only the viewer's id is used.
struct LinearViewer {
  std::string id;
};
constexpr auto describe(records::tag<LinearViewer>) {
  return records::record<LinearViewer>("LinearViewer", records::field("id", &LinearViewer::id));
}
struct ViewerData {
  LinearViewer viewer;
};
constexpr auto describe(records::tag<ViewerData>) {
  return records::record<ViewerData>("ViewerData", records::field("viewer", &ViewerData::viewer));
}

constexpr std::string_view kViewerQuery = "query { viewer { id } }";
constexpr std::string_view kAssignMutation =
    "mutation($issueId: String!, $assigneeId: String!) {\n"
    "            issueUpdate(id: $issueId, input: { assigneeId: $assigneeId }) {\n"
    "                success\n"
    "            }\n"
    "        }";

// Each tracker's step first checks, as every change to an issue does, that
// the issue is the connected project's: ids come from links and agents.
Result<void> assign_github(const trackers::GitHubIssuesClient& client, std::string_view issue_id) {
  if (auto checked = trackers::check_github_issue(client, issue_id); !checked) return fail(std::move(checked.error()));
  auto user = trackers::fetch_tracker_record<trackers::GhUser>(
      trackers::github_issues_client_get(client, client.base_url + "/user"),
      {"GitHub user request failed", "GitHub Issues API error", "Failed to parse GitHub Issues response"});
  if (!user) return fail(std::move(user.error()));
  auto request = trackers::with_json_body(
      trackers::github_issues_client_post(
          client, trackers::github_repo_base(client) + "/issues/" + trackers::path_segment(issue_id) + "/assignees"),
      json::Object{{"assignees", json::Array{json::Value(user->login)}}});
  auto issue = trackers::fetch_tracker_record<trackers::GhIssue>(
      request, {"GitHub assign request failed", "GitHub assign failed", "Failed to parse GitHub Issues response"});
  if (!issue) return fail(std::move(issue.error()));
  // GitHub leaves out an assignee without push access to the repository and
  // answers 201 all the same: the issue it returns tells.
  std::vector<std::string> assignees;
  for (const auto& assignee : issue->assignees.value_or(std::vector<trackers::GhUser>{})) assignees.push_back(assignee.login);
  trackers::CreationCheck check;
  check.names("assignee", {user->login}, assignees);
  if (!check.whole()) {
    return fail(AppError::forge("GitHub did not assign " + user->login +
                                " (the account may lack push access to the repository)"));
  }
  return {};
}

// GitLab replaces the issue's whole list of assignees with the one sent: the
// user joins those already there, and an issue that has them already is
// left as it is. A server that keeps one assignee per issue (GitLab Free)
// keeps the first of the list and answers 200 all the same: the issue it
// returns tells whether the user is on it.
Result<void> assign_gitlab(const trackers::GitLabIssuesClient& client, std::string_view issue_id) {
  constexpr trackers::AnswerTexts kTexts{"GitLab user request failed", "GitLab Issues API error",
                                         "Failed to parse GitLab Issues response"};
  auto user = trackers::fetch_tracker_record<GlCurrentUser>(
      trackers::gitlab_issues_client_get(client, client.base_url + "/user"), kTexts);
  if (!user) return fail(std::move(user.error()));
  const std::string issue_url = trackers::gitlab_project_base(client) + "/issues/" + trackers::path_segment(issue_id);
  auto issue = trackers::fetch_tracker_record<GlIssueAssignees>(
      trackers::gitlab_issues_client_get(client, issue_url),
      {"GitLab Issues request failed", kTexts.api_error, kTexts.parse_failed});
  if (!issue) return fail(std::move(issue.error()));
  json::Array ids;
  for (const auto& assignee : issue->assignees.value_or(std::vector<trackers::GlUser>{})) {
    if (!assignee.id) return fail(AppError::forge("GitLab listed an assignee without an id: " + assignee.username));
    if (*assignee.id == user->id) return {};
    ids.emplace_back(static_cast<long long>(*assignee.id));
  }
  ids.emplace_back(static_cast<long long>(user->id));
  auto request = trackers::with_json_body(trackers::gitlab_issues_client_put(client, issue_url),
                                          json::Object{{"assignee_ids", std::move(ids)}});
  auto assigned = trackers::fetch_tracker_record<GlIssueAssignees>(
      request, {"GitLab assign request failed", "GitLab assign failed", kTexts.parse_failed});
  if (!assigned) return fail(std::move(assigned.error()));
  const auto now = assigned->assignees.value_or(std::vector<trackers::GlUser>{});
  if (std::none_of(now.begin(), now.end(), [&](const trackers::GlUser& u) { return u.id == user->id; })) {
    return fail(AppError::forge("GitLab did not assign " + user->username.value_or("user " + std::to_string(user->id)) +
                                " (the server may keep one assignee per issue)"));
  }
  return {};
}

Result<void> assign_jira(const trackers::JiraClient& client, std::string_view issue_id) {
  if (auto checked = trackers::check_jira_project(client, issue_id); !checked) return fail(std::move(checked.error()));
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

// Both the user and the issue travel as variables, never inside the document.
Result<void> assign_linear(const trackers::LinearClient& client, std::string_view issue_id) {
  if (auto checked = trackers::check_linear_team(client, issue_id); !checked) return fail(std::move(checked.error()));
  auto me = trackers::linear_graphql_request<ViewerData>(client, kViewerQuery, json::Object{});
  if (!me) return fail(std::move(me.error()));
  auto updated = trackers::linear_graphql_request<trackers::IssueUpdateData>(
      client, kAssignMutation, json::Object{{"issueId", std::string(issue_id)}, {"assigneeId", me->viewer.id}});
  if (!updated) return fail(std::move(updated.error()));
  if (!updated->issue_update.success) return fail(AppError::forge("Linear issue assignment failed"));
  return {};
}

// Trello takes its key and token in the query; no message may show them.
// It refuses to add a member who is on the card already: that user is
// assigned, and nothing is sent.
Result<void> assign_trello(const trackers::TrelloClient& client, std::string_view card_id) {
  auto members = trackers::trello_card_member_ids(client, card_id);
  if (!members) return fail(std::move(members.error()));
  auto me = trackers::fetch_tracker_record<trackers::TrelloMe>(
      trackers::trello_client_request(client, "GET", "members/me", "fields=id"),
      {"Trello me request failed", "Trello API error", "Failed to parse Trello response"});
  if (!me) return fail(trackers::without_trello_secrets(client, std::move(me.error())));
  if (std::find(members->begin(), members->end(), me->id) != members->end()) return {};
  auto request = trackers::trello_client_request(client, "POST",
                                                 "cards/" + trackers::path_segment(card_id) + "/idMembers",
                                                 "value=" + trackers::percent_encode(me->id));
  auto assigned = trackers::send_tracker_change(request, "Trello assign request failed", "Trello assign failed");
  if (!assigned) return fail(trackers::without_trello_secrets(client, std::move(assigned.error())));
  return {};
}

// The story's version goes with the change, so that Taiga refuses it when
// the story was edited after it was read.
Result<void> assign_taiga(const trackers::TaigaClient& client, std::string_view ref) {
  auto me = trackers::fetch_tracker_record<trackers::TaigaMe>(
      trackers::taiga_client_get(client, client.base_url + "/users/me"),
      {"Taiga me request failed", "Taiga API error", "Failed to parse Taiga response"});
  if (!me) return fail(std::move(me.error()));
  auto story = trackers::resolve_taiga_story_by_ref(client, ref);
  if (!story) return fail(std::move(story.error()));
  auto request = trackers::with_json_body(
      trackers::taiga_client_patch(client, client.base_url + "/userstories/" + std::to_string(story->id)),
      json::Object{{"assigned_to", static_cast<long long>(me->id)}, {"version", static_cast<long long>(story->version)}});
  return trackers::send_tracker_change(request, "Taiga assign request failed", "Taiga assign failed");
}

}  // namespace

Result<void> assign_issue_to_current_user(const trackers::IssueTrackerClient& client, std::string_view issue_id) {
  if (const auto* github = std::get_if<trackers::GitHubIssuesClient>(&client)) return assign_github(*github, issue_id);
  if (const auto* gitlab = std::get_if<trackers::GitLabIssuesClient>(&client)) return assign_gitlab(*gitlab, issue_id);
  if (const auto* jira = std::get_if<trackers::JiraClient>(&client)) return assign_jira(*jira, issue_id);
  if (const auto* linear = std::get_if<trackers::LinearClient>(&client)) return assign_linear(*linear, issue_id);
  if (const auto* trello = std::get_if<trackers::TrelloClient>(&client)) return assign_trello(*trello, issue_id);
  return assign_taiga(std::get<trackers::TaigaClient>(client), issue_id);
}

}  // namespace quaverlin::issue_commands
