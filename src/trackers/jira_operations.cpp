#include "trackers/jira_operations.hpp"

#include <future>
#include <unordered_set>

#include "text/utf8.hpp"
#include "trackers/jira_issues.hpp"
#include "trackers/jira_records.hpp"
#include "trackers/list_paging.hpp"
#include "trackers/record_rules.hpp"

namespace quaverlin::trackers {

namespace {

constexpr AnswerTexts kDetailTexts{"Jira issue request failed", "Jira API error", "Failed to parse Jira response"};
constexpr AnswerTexts kSearchTexts{"Jira search request failed", "Jira API error", "Failed to parse Jira response"};
constexpr AnswerTexts kStatusesTexts{"Jira statuses request failed", "Jira API error", "Failed to parse Jira response"};
constexpr AnswerTexts kCreateTexts{"Jira create issue request failed", "Jira API error",
                                   "Failed to parse Jira response"};
constexpr AnswerTexts kCommentTexts{"Jira add comment request failed", "Jira API error",
                                    "Failed to parse Jira response"};
constexpr AnswerTexts kTransitionsTexts{"Jira transitions request failed", "Jira API error",
                                        "Failed to parse Jira response"};

std::string issue_url(const JiraClient& client, std::string_view issue_id) {
  return client.base_url + "/rest/api/3/issue/" + path_segment(issue_id);
}

// An issue key reaches any project of the site: only the connected one's
// issues are found. Jira takes the configured key in any letter case, or
// the project's id.
std::optional<AppError> outside_project(const JiraClient& client, const std::optional<JiraProjectRef>& project,
                                        std::string_view issue_id) {
  const bool by_key = project && project->key &&
                      text::lowercase_unicode(*project->key) == text::lowercase_unicode(client.project_key);
  if (by_key || (project && project->id == client.project_key)) return std::nullopt;
  return issue_outside_scope(issue_id, "Jira project " + client.project_key);
}

std::string_view order_clause(IssueSort sort) {
  switch (sort) {
    case IssueSort::updated_desc: return "ORDER BY updated DESC";
    case IssueSort::updated_asc: return "ORDER BY updated ASC";
    case IssueSort::created_desc: return "ORDER BY created DESC";
    case IssueSort::created_asc: return "ORDER BY created ASC";
  }
  return "ORDER BY updated DESC";
}

bool is_plain_project_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}

// The fields object of a creation or an update from the form values, or the
// refusal of a value Jira cannot take, before anything is sent. A null (an
// empty list of assignees too) is left out of a creation; on an update
// (`clearing`) it goes as it is, which Jira takes as clearing the field.
Result<void> add_form_fields(json::Object& fields, const FieldValues& values, const FieldValueTypes& types,
                             std::initializer_list<std::string_view> skipped, bool clearing) {
  for (const auto& [key, value] : values) {
    bool skip = false;
    for (const auto s : skipped) skip = skip || key == s;
    if (skip) continue;
    auto encoded = encode_jira_form_value(key, value, types);
    if (!encoded) return fail(std::move(encoded.error()));
    if (encoded->is_null() && !clearing) continue;
    fields.insert_or_assign(jira_field_name(key), std::move(*encoded));
  }
  return {};
}

}  // namespace

std::string jql_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string jira_list_jql(std::string_view project_key, std::string_view state_filter, bool assigned_to_me,
                          IssueSort sort) {
  // A key that is not a plain key goes in quoted, so that it cannot widen
  // the query either.
  std::string jql = "project=" + (is_plain_project_key(project_key) ? std::string(project_key) : jql_string(project_key));
  if (state_filter == "open") {
    jql += " AND statusCategory != Done";
  } else if (state_filter == "closed") {
    jql += " AND statusCategory = Done";
  } else if (!state_filter.empty()) {
    jql += " AND status = " + jql_string(state_filter);
  }
  if (assigned_to_me) jql += " AND assignee = currentUser()";
  jql += " ";
  jql += order_clause(sort);
  return jql;
}

namespace {

// The issue's `fields` ("project", or "project,status"), once its project is
// known to be the connected one.
template <class Issue>
Result<Issue> fetch_project_issue(const JiraClient& client, std::string_view issue_id, std::string_view fields) {
  auto issue = fetch_tracker_record<Issue>(
      jira_client_get(client, issue_url(client, issue_id) + "?fields=" + std::string(fields)), kDetailTexts);
  if (!issue) return fail(std::move(issue.error()));
  if (auto refused = outside_project(client, issue->fields.project, issue_id)) return fail(std::move(*refused));
  return issue;
}

}  // namespace

Result<void> check_jira_project(const JiraClient& client, std::string_view issue_id) {
  if (auto issue = fetch_project_issue<JiraIssueProject>(client, issue_id, "project"); !issue) {
    return fail(std::move(issue.error()));
  }
  return {};
}

Result<IssueDetail> get_jira_issue_detail(const JiraClient& client, std::string_view issue_id) {
  auto issue = fetch_tracker_record<JiraIssue>(jira_client_get(client, issue_url(client, issue_id)), kDetailTexts);
  if (!issue) return fail(std::move(issue.error()));
  std::optional<JiraProjectRef> project;
  if (const auto* member = issue->fields.others.find("project")) {
    if (auto read = records::from_value<JiraProjectRef>(*member)) project = std::move(*read);
  }
  if (auto refused = outside_project(client, project, issue_id)) return fail(std::move(*refused));
  return map_jira_issue(std::move(*issue), client);
}

Result<std::vector<std::string>> fetch_jira_project_status_names(const JiraClient& client) {
  const std::string url = client.base_url + "/rest/api/3/project/" + path_segment(client.project_key) + "/statuses";
  auto types = fetch_tracker_record<std::vector<JiraIssueTypeStatuses>>(jira_client_get(client, url), kStatusesTexts);
  if (!types) return fail(std::move(types.error()));
  // In first-seen order, each name once (a set: an answer may hold very many).
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const auto& type : *types) {
    for (const auto& status : type.statuses) {
      if (seen.insert(status.name).second) names.push_back(status.name);
    }
  }
  return names;
}

Result<IssueListPage> jira_list_issues(const JiraClient& client, std::string_view state_filter, IssueSort sort,
                                       const std::optional<std::string>& cursor, bool assigned_to_me) {
  std::string url = client.base_url + "/rest/api/3/search/jql?jql=" +
                    percent_encode(jira_list_jql(client.project_key, state_filter, assigned_to_me, sort)) +
                    "&maxResults=100&fields=summary,status,labels,assignee,creator,description,created,updated";
  if (cursor) url += "&nextPageToken=" + percent_encode(*cursor);
  auto statuses = std::async(std::launch::async, [&client] { return fetch_jira_project_status_names(client); });
  auto found = fetch_tracker_record<JiraSearchResult>(jira_client_get(client, url), kSearchTexts);
  auto names = statuses.get();
  if (!found) return fail(std::move(found.error()));
  IssueListPage page;
  for (auto& issue : found->issues) page.issues.push_back(map_jira_issue_info(std::move(issue), client));
  page.next_cursor = std::move(found->next_page_token);
  page.supported_sorts = all_sorts();
  page.supported_states = base_state_options();
  if (names) append_named_states(page.supported_states, *names);
  return page;
}

Result<CreatedIssue> create_jira_issue(const JiraClient& client, const CreateIssueInput& input) {
  json::Object fields;
  fields.insert_or_assign("project", json::Object{{"key", client.project_key}});
  fields.insert_or_assign("summary", input.title);
  fields.insert_or_assign("issuetype", json::Object{{"name", field_text(input.fields, "issue_type").value_or("Task")}});
  if (input.description) fields.insert_or_assign("description", plain_text_to_adf(*input.description));
  if (auto added = add_form_fields(fields, input.fields, input.field_value_types, {"issue_type"}, false); !added) {
    return fail(std::move(added.error()));
  }
  auto request = with_json_body(jira_client_post(client, client.base_url + "/rest/api/3/issue"),
                                json::Object{{"fields", std::move(fields)}});
  auto created = fetch_tracker_record<JiraCreatedIssue>(request, kCreateTexts);
  if (!created) return fail(std::move(created.error()));
  return CreatedIssue{created->key, jira_browse_url(client, created->key)};
}

namespace {

// The fields an update saves, read before anything is sent.
Result<json::Object> jira_update_fields(const UpdateIssueInput& input) {
  json::Object fields;
  if (input.title) fields.insert_or_assign("summary", *input.title);
  if (input.description) fields.insert_or_assign("description", plain_text_to_adf(*input.description));
  if (auto added = add_form_fields(fields, input.fields, input.field_value_types, {"status", "issue_type"}, true);
      !added) {
    return fail(std::move(added.error()));
  }
  return fields;
}

// Whether anything was saved: nothing is sent when no field changes.
Result<bool> jira_change_fields(const JiraClient& client, std::string_view issue_id, json::Object fields) {
  if (fields.empty()) return false;
  auto request = with_json_body(jira_client_put(client, issue_url(client, issue_id)),
                                json::Object{{"fields", std::move(fields)}});
  if (auto sent = send_tracker_change(request, "Jira update issue request failed", "Jira update issue failed"); !sent) {
    return fail(std::move(sent.error()));
  }
  return true;
}

bool leads_to_done(const JiraTransition& transition) {
  return transition.to.status_category && transition.to.status_category->key == "done";
}

// Whether `state` names the transition's target some other way than by its
// name as shown: by the status's id, or by its untranslated or shown name in
// any letter case. A status stored by one member of a project names the
// same status for a member whose Jira answers in another language.
bool names_target_otherwise(const JiraTransitionTarget& to, std::string_view state) {
  if (to.id && *to.id == state) return true;
  const std::string wanted = text::lowercase_unicode(state);
  auto same = [&](const std::optional<std::string>& name) { return name && text::lowercase_unicode(*name) == wanted; };
  return same(to.untranslated_name) || same(to.name);
}

// The issue's project and its current status, read before an update that
// sets a status. The status as Jira gives it in an issue has the members a
// transition's target has: its name as shown, its id, its untranslated name.
struct JiraStatusFields {
  std::optional<JiraProjectRef> project;
  std::optional<JiraTransitionTarget> status;
};
constexpr auto describe(records::tag<JiraStatusFields>) {
  using R = JiraStatusFields;
  return records::record<R>("JiraStatusFields", records::field("project", &R::project),
                            records::field("status", &R::status));
}
struct JiraIssueStatus {
  JiraStatusFields fields;
};
constexpr auto describe(records::tag<JiraIssueStatus>) {
  return records::record<JiraIssueStatus>("JiraIssueStatus", records::field("fields", &JiraIssueStatus::fields));
}

// Whether an issue in `status` is already where a word that opens or closes
// (`closing`) would take it: any status outside the done category is open.
// Nothing known of its category, it is not.
bool already_there(const std::optional<JiraTransitionTarget>& status, bool closing) {
  if (!status || !status->status_category || !status->status_category->key) return false;
  return (*status->status_category->key == "done") == closing;
}

Result<JiraTransitionsResponse> fetch_transitions(const JiraClient& client, std::string_view issue_id) {
  return fetch_tracker_record<JiraTransitionsResponse>(
      jira_client_get(client, issue_url(client, issue_id) + "/transitions"), kTransitionsTexts);
}

// A transition named by its id (the edit form's status options) is run only
// when the issue offers it now.
Result<std::string> offered_transition(const JiraClient& client, std::string_view issue_id, std::string id) {
  auto found = fetch_transitions(client, issue_id);
  if (!found) return fail(std::move(found.error()));
  for (const auto& transition : found->transitions) {
    if (transition.id == id) return id;
  }
  return fail(
      AppError::invalid_operation("Transition \"" + id + "\" is not available for this issue; nothing was changed"));
}

// A word that opens or closes takes the first transition into or out of the
// done category; a status takes the transition that leads to it: first by
// its name exactly as shown, then by its id or any of its names. Nothing
// (the issue stays) when the status is the issue's own (`current`) by one
// of those and no transition leads to a status shown by that name: Jira
// offers no transition from a status to itself.
Result<std::optional<std::string>> choose_transition(const JiraClient& client, std::string_view issue_id,
                                                     std::string_view state,
                                                     const std::optional<JiraTransitionTarget>& current) {
  auto found = fetch_transitions(client, issue_id);
  if (!found) return fail(std::move(found.error()));
  if (!is_open_close_word(state)) {
    for (const auto& transition : found->transitions) {
      if (transition.to.name == state) return transition.id;
    }
    if (current && names_target_otherwise(*current, state)) return std::nullopt;
    for (const auto& transition : found->transitions) {
      if (names_target_otherwise(transition.to, state)) return transition.id;
    }
    return fail(AppError::invalid_operation("No available transition to \"" + std::string(state) + "\" for this issue"));
  }
  const bool closing = is_closing_state(state, true);
  for (const auto& transition : found->transitions) {
    if (leads_to_done(transition) == closing) return transition.id;
  }
  return fail(AppError::invalid_operation(std::string("No available transition to ") +
                                          (closing ? "close" : "reopen") + " this issue"));
}

}  // namespace

Result<IssueDetail> jira_update_issue(const JiraClient& client, std::string_view issue_id,
                                      const UpdateIssueInput& input) {
  // An issue always has a status and a type.
  auto clearable = refuse_unclearable(input.fields, "Jira",
                                      [](std::string_view key) { return key != "status" && key != "issue_type"; });
  if (!clearable) return fail(std::move(clearable.error()));
  auto fields = jira_update_fields(input);
  if (!fields) return fail(std::move(fields.error()));
  std::optional<std::string> transition = field_text(input.fields, "status");
  // Opening an issue that is open, or closing one that is closed, leaves it
  // in the status it has: "open" never moves an issue in progress back. A
  // status the issue is in already is no change either (an automatic status
  // applied a second time).
  const bool by_state = !transition && input.state;
  const bool by_word = by_state && is_open_close_word(*input.state);
  auto checked = fetch_project_issue<JiraIssueStatus>(client, issue_id, by_state ? "project,status" : "project");
  if (!checked) return fail(std::move(checked.error()));
  const auto& current = checked->fields.status;
  const bool stays = by_word ? already_there(current, is_closing_state(*input.state, true))
                             : by_state && current && current->name == *input.state;
  // The fields and the transition are two requests: the transition is found
  // among those the issue offers before the fields are saved, so that a
  // status the issue cannot take changes nothing.
  if (transition) {
    auto offered = offered_transition(client, issue_id, std::move(*transition));
    if (!offered) return fail(std::move(offered.error()));
    transition = std::move(*offered);
  } else if (input.state && !stays) {
    auto chosen = choose_transition(client, issue_id, *input.state, current);
    if (!chosen) return fail(std::move(chosen.error()));
    transition = std::move(*chosen);
  }
  auto changed = jira_change_fields(client, issue_id, std::move(*fields));
  if (!changed) return fail(std::move(changed.error()));
  if (transition) {
    auto request = with_json_body(jira_client_post(client, issue_url(client, issue_id) + "/transitions"),
                                  json::Object{{"transition", json::Object{{"id", *transition}}}});
    if (auto sent = send_tracker_change(request, "Jira transition request failed", "Jira transition failed"); !sent) {
      // Jira may still refuse it (a field its screen requires): the fields
      // saved stay saved, and the answer says so.
      return fail(*changed ? updated_in_part(issue_id, "status", sent.error()) : std::move(sent.error()));
    }
  }
  return get_jira_issue_detail(client, issue_id);
}

Result<IssueComment> jira_add_comment(const JiraClient& client, std::string_view issue_id, std::string_view body) {
  if (auto checked = check_jira_project(client, issue_id); !checked) return fail(std::move(checked.error()));
  auto request = with_json_body(jira_client_post(client, issue_url(client, issue_id) + "/comment"),
                                json::Object{{"body", plain_text_to_adf(body)}});
  auto comment = fetch_tracker_record<JiraComment>(request, kCommentTexts);
  if (!comment) return fail(std::move(comment.error()));
  return map_jira_comment(std::move(*comment));
}

}  // namespace quaverlin::trackers
