// Jira's create and edit form: the project's issue types, the fields Jira
// describes for the chosen one, the edited issue's transitions and the
// site's labels.

#include <future>

#include "trackers/form_options.hpp"
#include "trackers/issue_forms.hpp"
#include "trackers/jira_records.hpp"

namespace quaverlin::trackers {

namespace {

// The error texts for one request: only the first differs between calls, the other two are the
// same for all of Jira.
AnswerTexts jira_texts(std::string_view send_failed) { return {send_failed, "Jira API error", "Failed to parse Jira response"}; }

// Keys of described fields that get no field of their own in the loop below. The match is exact,
// so "Summary" would not be skipped. "issuetype" is here because the form builds its own
// "issue_type" field.
bool is_skipped_field(std::string_view key) {
  for (const auto skipped : {"summary", "project", "reporter", "issuetype", "attachment", "description"}) {
    if (key == skipped) return true;
  }
  return false;
}

// The order of the tests matters: user, array and the other named types are settled before the
// general test for allowed values. A "priority" is thus a select by option id even when no allowed
// values came.
std::pair<FormFieldType, FormFieldValueType> kind_of_field(const JiraCreatemetaField& f) {
  const bool allowed = !f.allowed_values.empty();
  const std::string& type = f.schema.type;
  const std::string items = f.schema.items.value_or("");
  if (type == "user") return {FormFieldType::select, FormFieldValueType::account_id};
  if (type == "array") {
    // Components and versions travel by name, whether or not allowed values came with them.
    if (items == "component" || items == "version") return {FormFieldType::multi_select, FormFieldValueType::option_name};
    // An array of "string" with allowed values is sent by option id; the same array without any
    // falls through to plain texts.
    if ((items == "option" || items == "string") && allowed) {
      return {FormFieldType::multi_select, FormFieldValueType::option_id};
    }
    return {FormFieldType::multi_select, FormFieldValueType::plain};
  }
  if (type == "priority") return {FormFieldType::select, FormFieldValueType::option_id};
  if (type == "number") return {FormFieldType::number, FormFieldValueType::plain};
  if (type == "date" || type == "datetime") return {FormFieldType::date, FormFieldValueType::plain};
  // Every type not named above ends here: with allowed values it becomes a select, without them a
  // text field.
  if (allowed) return {FormFieldType::select, FormFieldValueType::option_id};
  return {FormFieldType::text, FormFieldValueType::plain};
}

FormField createmeta_field(const JiraCreatemetaField& meta, const std::vector<JiraAssignableUser>& users,
                           const std::optional<IssueDetail>& issue) {
  const auto [type, value_type] = kind_of_field(meta);
  // The field id is preferred and the key is the fallback. The result is also the key looked up in
  // the issue's metadata below, so metadata has to be stored under the same name.
  auto f = form::field(meta.field_id.value_or(meta.key), meta.name, type);
  f.required = meta.required;
  f.value_type = value_type;
  // User fields all share the one list of assignable users. Other fields get their own allowed
  // values, built with the value type chosen above so that options and sending agree.
  f.options = meta.schema.type == "user" ? jira_users_to_options(users)
                                           : jira_allowed_values_to_options(meta.allowed_values, value_type);
  f.current_value = form::metadata_copy(issue, f.key);
  return f;
}

}  // namespace

// Asks for users, labels and transitions side by side while this thread reads the issue types,
// then fetches the fields of the chosen type. Failing to read the types or those fields fails the
// form; the other three only cost their options and a logged warning.
Result<FormSchema> jira_form_schema(const JiraClient& client, const std::optional<std::string>& issue_type,
                                    const std::optional<IssueDetail>& issue) {
  std::string type_text = issue_type.value_or("");
  // A given issue_type wins even when it is empty; the type stored with the issue is used only
  // when none was given.
  if (!issue_type && issue) {
    if (auto stored = form::metadata_copy(issue, "issue_type"); stored && stored->is_string()) type_text = stored->as_string();
  }
  const std::string base = client.base_url + "/rest/api/3";
  // The lambdas capture by reference. That holds on every way out, because a future from
  // std::async waits for its task when destroyed, and base and the parameters outlive the futures.
  auto users = std::async(std::launch::async, [&] {
    return fetch_tracker_record<std::vector<JiraAssignableUser>>(
        jira_client_get(client, base + "/user/assignable/search?project=" + percent_encode(client.project_key) +
                                    "&maxResults=100"),
        jira_texts("Jira assignable users request failed"));
  });
  auto labels = std::async(std::launch::async, [&] {
    return fetch_tracker_record<JiraLabelsPage>(jira_client_get(client, base + "/label?maxResults=1000"),
                                                jira_texts("Jira labels request failed"));
  });
  auto transitions = std::async(std::launch::async, [&]() -> Result<JiraTransitionsResponse> {
    // Without an issue this is a success with no transitions, so a create form gets neither a
    // status field nor a warning.
    if (!issue) return JiraTransitionsResponse{};
    return fetch_tracker_record<JiraTransitionsResponse>(
        jira_client_get(client, base + "/issue/" + path_segment(issue->id) + "/transitions"),
        jira_texts("Jira transitions request failed"));
  });
  auto types = fetch_tracker_record<JiraIssueTypesPage>(
      jira_client_get(client, base + "/issue/createmeta/" + path_segment(client.project_key) + "/issuetypes"),
      jira_texts("Jira issue types request failed"));
  auto user_list = users.get();
  auto label_list = labels.get();
  auto transition_list = transitions.get();
  if (!types) return fail(std::move(types.error()));

  FormSchema schema;
  if (!types->issue_types.empty()) {
    // The first type is the fallback. With "Task" and "Bug", the text "Bug" picks Bug, while
    // "Epic" or an empty text picks Task. The pointer refers into types, whose list must stay
    // unchanged while it is used.
    const JiraIssueTypeOption* chosen = &types->issue_types.front();
    for (const auto& t : types->issue_types) {
      if (t.name == type_text) {
        chosen = &t;
        break;
      }
    }
    auto f = form::field("issue_type", "Type", FormFieldType::select, {FormFieldContext::create});
    f.required = true;
    f.refresh_on_change = true;
    std::vector<std::string> names;
    for (const auto& t : types->issue_types) names.push_back(t.name);
    f.options = option_texts_to_options(names);
    // Shows the type really chosen, not the text asked for, so it agrees with the fields that
    // follow.
    f.current_value = json::Value(chosen->name);
    schema.fields.push_back(std::move(f));
    if (!chosen->id.empty()) {
      auto meta = fetch_tracker_record<JiraCreatemetaFieldsResp>(
          jira_client_get(client, base + "/issue/createmeta/" + path_segment(client.project_key) + "/issuetypes/" +
                                      path_segment(chosen->id) + "?maxResults=200"),
          jira_texts("Jira createmeta fields request failed"));
      if (!meta) return fail(std::move(meta.error()));
      // Logged only here, as only the described fields use the list; user fields then stand
      // without options.
      if (!user_list) tracker_log()->warn("The Jira form goes without assignable users: {}", user_list.error().text());
      const std::vector<JiraAssignableUser> no_users;
      for (const auto& m : meta->fields) {
        if (is_skipped_field(m.key)) continue;
        schema.fields.push_back(createmeta_field(m, user_list ? *user_list : no_users, issue));
      }
    }
  }
  if (transition_list) {
    auto f = form::field("status", "Status", FormFieldType::select, {FormFieldContext::edit});
    for (const auto& t : transition_list->transitions) {
      if (!t.to.name) continue;
      bool taken = false;
      // Several transitions can lead to one status, and the first is kept: ids 11 and 31 both to
      // "Done" give one option with id 11.
      for (const auto& o : f.options) taken = taken || o.label == *t.to.name;
      if (!taken) f.options.push_back({t.id, *t.to.name, std::nullopt});
    }
    // A status field with nothing to choose is left out.
    if (!f.options.empty()) schema.fields.push_back(std::move(f));
  } else {
    tracker_log()->warn("The Jira form goes without transitions: {}", transition_list.error().text());
  }
  if (!label_list) {
    tracker_log()->warn("The Jira form goes without the site's labels: {}", label_list.error().text());
  }
  // The issue's own labels stand in the field whether or not the site's
  // list could be read: an edit must not send them back as none.
  for (auto& f : schema.fields) {
    if (f.key != "labels") continue;
    // Options that came with the field description take precedence; the site's list only fills an
    // empty field.
    if (label_list && f.options.empty()) f.options = option_texts_to_options(label_list->values);
    // A value from the metadata stands; the issue's labels are used only when there is none.
    if (!f.current_value && issue && !issue->labels.empty()) {
      std::vector<std::string> names;
      for (const auto& l : issue->labels) names.push_back(l.name);
      f.current_value = form::string_array(names);
    }
    break;
  }
  return schema;
}

}  // namespace quaverlin::trackers
