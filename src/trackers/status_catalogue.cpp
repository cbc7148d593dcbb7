/*
 * Builds the list of statuses a project can choose from, by asking the tracker behind the given
 * client. list_tracker_statuses looks at which client the variant holds and passes it to that
 * tracker's helper; GitHub needs no request, and GitLab needs one only with board statuses. The
 * helpers turn the answer into pairs of id and caption in the order received, after the fixed open
 * and closed entries where the tracker has them. A failed request travels back as the Result's
 * error, with GitLab's labels as the exception.
 */
#include "trackers/status_catalogue.hpp"

#include <string>

#include "trackers/gitlab_operations.hpp"
#include "trackers/jira_operations.hpp"
#include "trackers/linear_graphql.hpp"
#include "trackers/taiga_operations.hpp"
#include "trackers/trello_operations.hpp"

namespace quaverlin::trackers {

namespace {

// Only ids and names: the type of a state plays no part here.
constexpr std::string_view kTeamStatesQuery =
    "query($teamKey: String!) {\n"
    "            team(id: $teamKey) {\n"
    "                states { nodes { id name } }\n"
    "            }\n"
    "        }";

std::vector<IssueStatusOption> open_and_closed(std::string open_label, std::string closed_label) {
  return {{"open", std::move(open_label)}, {"closed", std::move(closed_label)}};
}

// Returns a plain vector rather than a Result because a failure of the label request is logged and
// the two fixed entries still stand.
std::vector<IssueStatusOption> gitlab_statuses(const GitLabIssuesClient& client) {
  auto out = open_and_closed("Open", "Closed");
  if (!client.use_board_statuses) return out;
  auto labels = list_gitlab_board_labels(client);
  if (!labels) {
    tracker_log()->warn("The GitLab statuses go without the board's labels: {}", labels.error().text());
    return out;
  }
  // The prefix keeps a board label apart from the fixed ids: a label named "closed" gets the id
  // "label:closed". The caption stays the bare label.
  for (auto& label : *labels) out.push_back({"label:" + label, label});
  return out;
}

Result<std::vector<IssueStatusOption>> jira_statuses(const JiraClient& client) {
  auto names = fetch_jira_project_status_names(client);
  if (!names) return fail(std::move(names.error()));
  std::vector<IssueStatusOption> out;
  for (auto& name : *names) out.push_back(status_name_to_option(std::move(name)));
  return out;
}

Result<std::vector<IssueStatusOption>> linear_statuses(const LinearClient& client) {
  auto team = linear_graphql_request<TeamStatesData>(client, kTeamStatesQuery, json::Object{{"teamKey", client.team_key}});
  if (!team) return fail(std::move(team.error()));
  std::vector<IssueStatusOption> out;
  // The id is Linear's own state id, so two states are told apart by it even if their names agree.
  for (auto& state : team->team.states.nodes) out.push_back({std::move(state.id), std::move(state.name)});
  return out;
}

Result<std::vector<IssueStatusOption>> trello_statuses(const TrelloClient& client) {
  auto lists = fetch_trello_open_lists(client);
  if (!lists) return fail(std::move(lists.error()));
  // The fixed entries keep the ids "open" and "closed" and differ from the other trackers' in
  // caption only; the board's lists follow under their Trello ids.
  auto out = open_and_closed("All Open", "All Closed");
  for (auto& list : *lists) out.push_back({std::move(list.id), std::move(list.name)});
  return out;
}

Result<std::vector<IssueStatusOption>> taiga_statuses(const TaigaClient& client) {
  auto statuses = fetch_taiga_userstory_statuses(client);
  if (!statuses) return fail(std::move(statuses.error()));
  std::vector<IssueStatusOption> out;
  for (auto& status : *statuses) out.push_back(numbered_status_to_option(std::move(status.name), status.id));
  return out;
}

}  // namespace

// Both members are copied from the name on purpose: moving it into the first would leave the
// second to read a moved-from string.
IssueStatusOption status_name_to_option(std::string name) { return {name, name}; }

IssueStatusOption numbered_status_to_option(std::string name, std::int64_t id) {
  return {std::to_string(id), std::move(name)};
}

Result<std::vector<IssueStatusOption>> list_tracker_statuses(const IssueTrackerClient& client) {
  if (std::holds_alternative<GitHubIssuesClient>(client)) return open_and_closed("Open", "Closed");
  if (const auto* gitlab = std::get_if<GitLabIssuesClient>(&client)) return gitlab_statuses(*gitlab);
  if (const auto* jira = std::get_if<JiraClient>(&client)) return jira_statuses(*jira);
  if (const auto* linear = std::get_if<LinearClient>(&client)) return linear_statuses(*linear);
  if (const auto* trello = std::get_if<TrelloClient>(&client)) return trello_statuses(*trello);
  // std::get throws when the variant holds another type, so a new kind of client needs its own
  // branch above this line.
  return taiga_statuses(std::get<TaigaClient>(client));
}

}  // namespace quaverlin::trackers
