// Trello's create and edit form: the board's open lists, labels, members
// and custom fields.

#include <future>

#include "trackers/issue_forms.hpp"
#include "trackers/trello_operations.hpp"
#include "trackers/form_options.hpp"

namespace quaverlin::trackers {

namespace {

using form::field;
using form::matched_ids;
using form::metadata_copy;
using form::label_names;

template <class T>
void warn_unread(const Result<T>& result, std::string_view what) {
  if (!result) form::warn_unread(result.error(), what);
}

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
  auto f = field(key, definition.name, type);
  if (type == FormFieldType::select && definition.options) {
    for (const auto& option : *definition.options) {
      f.options.push_back(trello_option_to_form_option(option));
    }
  }
  f.current_value = metadata_copy(issue, key);
  return f;
}

}  // namespace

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
    auto f = field("list_id", "List", FormFieldType::select, {FormFieldContext::create});
    for (const auto& l : *open_lists) f.options.push_back({l.id, l.name, std::nullopt});
    schema.fields.push_back(std::move(f));
  }
  warn_unread(label_list, "Trello labels");
  if (label_list) {
    auto f = field("labels", "Labels", FormFieldType::multi_select);
    for (const auto& l : *label_list) {
      if (keep_named_trello_labels(l)) f.options.push_back({l.id, l.name, l.color});
    }
    if (issue) f.current_value = matched_ids(f.options, label_names(*issue));
    schema.fields.push_back(std::move(f));
  }
  warn_unread(member_list, "Trello members");
  if (member_list) {
    auto f = field("assignees", "Members", FormFieldType::multi_select);
    for (const auto& m : *member_list) f.options.push_back({m.id, m.full_name.value_or(m.username), std::nullopt});
    if (issue) f.current_value = matched_ids(f.options, issue->assignees);
    schema.fields.push_back(std::move(f));
  }
  auto due = field("due_date", "Due Date", FormFieldType::date);
  due.current_value = metadata_copy(issue, "due_date");
  schema.fields.push_back(std::move(due));
  warn_unread(custom, "Trello custom fields");
  if (custom) {
    for (const auto& definition : *custom) {
      if (auto f = trello_custom_field(definition, issue)) schema.fields.push_back(std::move(*f));
    }
  }
  return schema;
}

}  // namespace quaverlin::trackers
