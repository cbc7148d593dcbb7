#include "trackers/issue_forms.hpp"

#include <future>

#include "trackers/form_options.hpp"
#include "trackers/github_forms.hpp"
#include "trackers/github_records.hpp"
#include "trackers/gitlab_operations.hpp"
#include "trackers/gitlab_records.hpp"
#include "trackers/linear_graphql.hpp"
#include "trackers/linear_records.hpp"
#include "trackers/trello_operations.hpp"

namespace quaverlin::trackers {

namespace form {

FormField field(std::string key, std::string label, FormFieldType type, std::vector<FormFieldContext> contexts) {
  FormField f;
  f.key = std::move(key);
  f.label = std::move(label);
  f.field_type = type;
  f.contexts = std::move(contexts);
  return f;
}

std::optional<json::Value> metadata_copy(const std::optional<IssueDetail>& issue, std::string_view key) {
  if (!issue) return std::nullopt;
  const auto* value = issue->metadata.find(key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<std::string> label_match(const std::vector<FormFieldOption>& options, std::string_view label) {
  for (const auto& option : options) {
    if (option.label == label) return option.id;
  }
  return std::nullopt;
}

json::Value string_array(const std::vector<std::string>& texts) {
  json::Array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace form

namespace {

using form::field;
using form::label_match;
using form::metadata_copy;
using form::string_array;

std::vector<std::string> label_names(const IssueDetail& issue) {
  std::vector<std::string> names;
  for (const auto& label : issue.labels) names.push_back(label.name);
  return names;
}

// The ids of the options labelled by each text; texts without one are left out.
json::Value matched_ids(const std::vector<FormFieldOption>& options, const std::vector<std::string>& labels) {
  std::vector<std::string> ids;
  for (const auto& label : labels) {
    if (auto id = label_match(options, label)) ids.push_back(*id);
  }
  return string_array(ids);
}

// The milestone whose title the issue's metadata names.
std::optional<json::Value> milestone_value(const FormField& f, const std::optional<IssueDetail>& issue) {
  auto title = metadata_copy(issue, "milestone");
  if (!title || !title->is_string()) return std::nullopt;
  if (auto id = label_match(f.options, title->as_string())) return json::Value(*id);
  return std::nullopt;
}

template <class T>
void warn_unread(const Result<T>& result, std::string_view what) {
  if (!result) tracker_log()->warn("The issue form goes without {}: {}", what, result.error().text());
}

template <class T>
Result<T> github_list(const GitHubIssuesClient& client, std::string_view path, std::string_view send_failed) {
  return fetch_tracker_record<T>(
      github_issues_client_get(client, github_repo_base(client) + std::string(path)),
      {send_failed, "GitHub Issues API error", "Failed to parse GitHub Issues response"});
}

template <class T>
Result<T> gitlab_list(const GitLabIssuesClient& client, std::string_view path, std::string_view send_failed) {
  return fetch_tracker_record<T>(
      gitlab_issues_client_get(client, gitlab_project_base(client) + std::string(path)),
      {send_failed, "GitLab Issues API error", "Failed to parse GitLab Issues response"});
}

}  // namespace

FormSchema github_form_schema(const GitHubIssuesClient& client, const std::optional<std::string>& issue_type,
                              const std::optional<IssueDetail>& issue) {
  auto labels = std::async(std::launch::async, [&] {
    return github_list<std::vector<GhLabel>>(client, "/labels?per_page=100", "GitHub labels request failed");
  });
  auto assignees = std::async(std::launch::async, [&] {
    return github_list<std::vector<GhUser>>(client, "/assignees?per_page=100", "GitHub assignees request failed");
  });
  auto milestones = std::async(std::launch::async, [&] {
    return github_list<std::vector<GhMilestone>>(client, "/milestones?state=open&per_page=100",
                                                 "GitHub milestones request failed");
  });
  std::vector<GhIssueFormTemplate> templates = fetch_github_issue_templates(client);
  auto label_list = labels.get();
  auto assignee_list = assignees.get();
  auto milestone_list = milestones.get();

  FormSchema schema;
  if (!templates.empty()) {
    auto f = field("issue_type", "Issue Template", FormFieldType::select, {FormFieldContext::create});
    f.options = issue_templates_to_options(templates);
    f.refresh_on_change = true;
    schema.fields.push_back(std::move(f));
    if (issue_type) {
      if (auto chosen = choose_github_issue_template(templates, *issue_type)) {
        const std::string prefix = "tmpl" + std::to_string(chosen->index);
        for (const auto& element : chosen->form.body) {
          if (auto mapped = map_github_issue_form_fields(element, prefix)) schema.fields.push_back(std::move(*mapped));
        }
      }
    }
  }
  warn_unread(label_list, "GitHub labels");
  if (label_list) {
    auto f = field("labels", "Labels", FormFieldType::multi_select);
    for (const auto& l : *label_list) f.options.push_back({l.name, l.name, l.color});
    if (issue) f.current_value = string_array(label_names(*issue));
    schema.fields.push_back(std::move(f));
  }
  warn_unread(assignee_list, "GitHub assignees");
  if (assignee_list) {
    auto f = field("assignees", "Assignees", FormFieldType::multi_select);
    for (const auto& u : *assignee_list) f.options.push_back({u.login, u.login, std::nullopt});
    if (issue) f.current_value = string_array(issue->assignees);
    schema.fields.push_back(std::move(f));
  }
  warn_unread(milestone_list, "GitHub milestones");
  if (milestone_list && !milestone_list->empty()) {
    auto f = field("milestone", "Milestone", FormFieldType::select);
    for (const auto& m : *milestone_list) f.options.push_back({std::to_string(m.number), m.title, std::nullopt});
    f.current_value = milestone_value(f, issue);
    schema.fields.push_back(std::move(f));
  }
  return schema;
}

FormSchema gitlab_form_schema(const GitLabIssuesClient& client, const std::optional<IssueDetail>& issue) {
  auto labels = std::async(std::launch::async, [&] {
    return gitlab_list<std::vector<GlProjectLabel>>(client, "/labels?per_page=100", "GitLab labels request failed");
  });
  auto members = std::async(std::launch::async, [&] {
    return gitlab_list<std::vector<GlMember>>(client, "/members/all?per_page=100", "GitLab members request failed");
  });
  auto milestones = std::async(std::launch::async, [&] {
    return gitlab_list<std::vector<GlMilestone>>(client, "/milestones?state=active&per_page=100",
                                                 "GitLab milestones request failed");
  });
  auto board = list_gitlab_board_labels(client);
  auto label_list = labels.get();
  auto member_list = members.get();
  auto milestone_list = milestones.get();
  warn_unread(board, "the GitLab board lists");
  const std::vector<std::string> lists = board.value_or(std::vector<std::string>{});
  auto is_list = [&](const std::string& name) { return std::find(lists.begin(), lists.end(), name) != lists.end(); };

  FormSchema schema;
  if (client.use_board_statuses && !lists.empty()) {
    auto f = field("status", "Status", FormFieldType::select, {FormFieldContext::edit});
    for (const auto& name : lists) f.options.push_back({name, name, std::nullopt});
    if (issue) {
      for (const auto& label : issue->labels) {
        if (is_list(label.name)) {
          f.current_value = json::Value(label.name);
          break;
        }
      }
    }
    schema.fields.push_back(std::move(f));
  }
  auto type = field("issue_type", "Issue Type", FormFieldType::select, {FormFieldContext::create});
  type.options = {{"issue", "Issue", std::nullopt}, {"incident", "Incident", std::nullopt}, {"test_case", "Test Case", std::nullopt}};
  type.current_value = json::Value("issue");
  schema.fields.push_back(std::move(type));
  warn_unread(label_list, "GitLab labels");
  if (label_list) {
    auto f = field("labels", "Labels", FormFieldType::multi_select);
    for (const auto& l : *label_list) {
      if (!is_list(l.name)) f.options.push_back({l.name, l.name, l.color});
    }
    if (issue) {
      std::vector<std::string> names;
      for (const auto& label : issue->labels) {
        if (!is_list(label.name)) names.push_back(label.name);
      }
      f.current_value = string_array(names);
    }
    schema.fields.push_back(std::move(f));
  }
  warn_unread(member_list, "GitLab members");
  if (member_list) {
    auto f = field("assignees", "Assignees", FormFieldType::multi_select);
    for (const auto& m : *member_list) f.options.push_back({std::to_string(m.id), m.username, std::nullopt});
    if (issue) f.current_value = matched_ids(f.options, issue->assignees);
    schema.fields.push_back(std::move(f));
  }
  warn_unread(milestone_list, "GitLab milestones");
  if (milestone_list && !milestone_list->empty()) {
    auto f = field("milestone", "Milestone", FormFieldType::select);
    for (const auto& m : *milestone_list) f.options.push_back({std::to_string(m.id), m.title, std::nullopt});
    f.current_value = milestone_value(f, issue);
    schema.fields.push_back(std::move(f));
  }
  auto due = field("due_date", "Due Date", FormFieldType::date);
  due.current_value = metadata_copy(issue, "due_date");
  schema.fields.push_back(std::move(due));
  auto weight = field("weight", "Weight", FormFieldType::number);
  weight.current_value = metadata_copy(issue, "weight");
  schema.fields.push_back(std::move(weight));
  return schema;
}

}  // namespace quaverlin::trackers

namespace quaverlin::trackers {

namespace {

constexpr std::string_view kTeamStatesQuery =
    "query($teamKey: String!) {\n                team(id: $teamKey) { states { nodes { id name type } } }\n            }";
constexpr std::string_view kTeamLabelsQuery =
    "query($teamKey: String!) {\n                team(id: $teamKey) { labels { nodes { id name color } } }\n            }";
constexpr std::string_view kTeamMembersQuery =
    "query($teamKey: String!) {\n                team(id: $teamKey) { members { nodes { id name } } }\n            }";

template <class T>
Result<T> trello_list(const TrelloClient& client, std::string_view what, std::string_view send_failed) {
  auto found = fetch_tracker_record<T>(
      trello_client_request(client, "GET", "boards/" + path_segment(client.board_id) + "/" + std::string(what), ""),
      {send_failed, "Trello API error", "Failed to parse Trello response"});
  if (!found) return fail(without_trello_secrets(client, std::move(found.error())));
  return found;
}

std::optional<FormField> trello_custom_field(const TrelloCustomField& definition,
                                             const std::optional<IssueDetail>& issue) {
  FormFieldType type = FormFieldType::text;
  if (definition.type == "checkbox") {
    type = FormFieldType::checkbox;
  } else if (definition.type == "number") {
    type = FormFieldType::number;
  } else if (definition.type == "date") {
    type = FormFieldType::date;
  } else if (definition.type == "list") {
    type = FormFieldType::select;
  } else if (definition.type != "text") {
    return std::nullopt;
  }
  const std::string key = "cf_" + definition.id;
  auto f = form::field(key, definition.name, type);
  if (type == FormFieldType::select && definition.options) {
    for (const auto& option : *definition.options) {
      f.options.push_back({option.id, option.value.text.value_or(option.id), std::nullopt});
    }
  }
  f.current_value = form::metadata_copy(issue, key);
  return f;
}

}  // namespace

FormSchema linear_form_schema(const LinearClient& client, const std::optional<IssueDetail>& issue) {
  const json::Object team{{"teamKey", client.team_key}};
  auto states = std::async(std::launch::async,
                           [&] { return linear_graphql_request<TeamStatesData>(client, kTeamStatesQuery, team); });
  auto labels = std::async(std::launch::async,
                           [&] { return linear_graphql_request<TeamLabelsData>(client, kTeamLabelsQuery, team); });
  auto members = linear_graphql_request<TeamMembersData>(client, kTeamMembersQuery, team);
  auto state_list = states.get();
  auto label_list = labels.get();

  FormSchema schema;
  warn_unread(state_list, "Linear workflow states");
  if (state_list) {
    auto f = form::field("status", "Status", FormFieldType::select, {FormFieldContext::edit});
    for (const auto& s : state_list->team.states.nodes) f.options.push_back({s.id, s.name, std::nullopt});
    if (issue) {
      if (auto id = form::label_match(f.options, issue->state)) f.current_value = json::Value(*id);
    }
    schema.fields.push_back(std::move(f));
  }
  auto priority = form::field("priority", "Priority", FormFieldType::select);
  priority.options = {{"0", "No Priority", std::nullopt}, {"1", "Urgent", std::nullopt}, {"2", "High", std::nullopt},
                      {"3", "Medium", std::nullopt},      {"4", "Low", std::nullopt}};
  priority.current_value = form::metadata_copy(issue, "priority");
  schema.fields.push_back(std::move(priority));
  warn_unread(label_list, "Linear labels");
  if (label_list) {
    auto f = form::field("labels", "Labels", FormFieldType::multi_select);
    for (const auto& l : label_list->team.labels.nodes) f.options.push_back({l.id, l.name, l.color});
    if (issue) f.current_value = matched_ids(f.options, label_names(*issue));
    schema.fields.push_back(std::move(f));
  }
  warn_unread(members, "Linear members");
  if (members) {
    auto f = form::field("assignees", "Assignee", FormFieldType::select);
    for (const auto& m : members->team.members.nodes) f.options.push_back({m.id, m.name, std::nullopt});
    if (issue) {
      // Null, not absent: the edited issue has no assignee to show.
      f.current_value = json::Value();
      if (!issue->assignees.empty()) {
        if (auto id = form::label_match(f.options, issue->assignees.front())) f.current_value = json::Value(*id);
      }
    }
    schema.fields.push_back(std::move(f));
  }
  auto estimate = form::field("estimate", "Estimate", FormFieldType::number);
  estimate.current_value = form::metadata_copy(issue, "estimate");
  schema.fields.push_back(std::move(estimate));
  auto due = form::field("due_date", "Due Date", FormFieldType::date);
  due.current_value = form::metadata_copy(issue, "due_date");
  schema.fields.push_back(std::move(due));
  return schema;
}

FormSchema trello_form_schema(const TrelloClient& client, const std::optional<IssueDetail>& issue) {
  auto labels = std::async(std::launch::async, [&] {
    return trello_list<std::vector<TrelloLabel>>(client, "labels", "Trello labels request failed");
  });
  auto members = std::async(std::launch::async, [&] {
    return trello_list<std::vector<TrelloMember>>(client, "members", "Trello members request failed");
  });
  auto lists = std::async(std::launch::async, [&] { return fetch_trello_open_lists(client); });
  auto custom = trello_list<std::vector<TrelloCustomField>>(client, "customFields", "Trello custom fields request failed");
  auto label_list = labels.get();
  auto member_list = members.get();
  auto open_lists = lists.get();

  FormSchema schema;
  warn_unread(open_lists, "Trello lists");
  if (open_lists) {
    auto f = form::field("list_id", "List", FormFieldType::select, {FormFieldContext::create});
    for (const auto& l : *open_lists) f.options.push_back({l.id, l.name, std::nullopt});
    schema.fields.push_back(std::move(f));
  }
  warn_unread(label_list, "Trello labels");
  if (label_list) {
    auto f = form::field("labels", "Labels", FormFieldType::multi_select);
    for (const auto& l : *label_list) {
      if (!l.name.empty()) f.options.push_back({l.id, l.name, l.color});
    }
    if (issue) f.current_value = matched_ids(f.options, label_names(*issue));
    schema.fields.push_back(std::move(f));
  }
  warn_unread(member_list, "Trello members");
  if (member_list) {
    auto f = form::field("assignees", "Members", FormFieldType::multi_select);
    for (const auto& m : *member_list) f.options.push_back({m.id, m.full_name.value_or(m.username), std::nullopt});
    if (issue) f.current_value = matched_ids(f.options, issue->assignees);
    schema.fields.push_back(std::move(f));
  }
  auto due = form::field("due_date", "Due Date", FormFieldType::date);
  due.current_value = form::metadata_copy(issue, "due_date");
  schema.fields.push_back(std::move(due));
  warn_unread(custom, "Trello custom fields");
  if (custom) {
    for (const auto& definition : *custom) {
      if (auto f = trello_custom_field(definition, issue)) schema.fields.push_back(std::move(*f));
    }
  }
  return schema;
}

Result<FormSchema> fetch_issue_form_schema(const IssueTrackerClient& client, const std::optional<std::string>& issue_type,
                                           const std::optional<IssueDetail>& issue) {
  return std::visit(
      [&](const auto& c) -> Result<FormSchema> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, GitHubIssuesClient>) return github_form_schema(c, issue_type, issue);
        else if constexpr (std::is_same_v<C, GitLabIssuesClient>) return gitlab_form_schema(c, issue);
        else if constexpr (std::is_same_v<C, JiraClient>) return jira_form_schema(c, issue_type, issue);
        else if constexpr (std::is_same_v<C, LinearClient>) return linear_form_schema(c, issue);
        else if constexpr (std::is_same_v<C, TrelloClient>) return trello_form_schema(c, issue);
        else return FormSchema{build_taiga_form_fields(c, issue)};
      },
      client);
}

}  // namespace quaverlin::trackers
