/*
 * Turns tracker records into select options made of an id, a label and an optional colour. The
 * functions for a single record take it by value and move its strings out, while the list
 * functions copy from const references and keep the input order. Nothing here sends a request or
 * reports an error; where a record lacks a name, the label falls back to other text.
 */
#include "trackers/form_options.hpp"

#include <algorithm>

#include "json/write.hpp"

namespace quaverlin::trackers {

FormFieldOption label_to_form_option(std::string name, std::optional<std::string> color) {
  // Copied before `name` is moved into the label, as both need the same text.
  std::string id = name;
  return {std::move(id), std::move(name), std::move(color)};
}

FormFieldOption name_to_form_option(std::string name) {
  std::string id = name;
  return {std::move(id), std::move(name), std::nullopt};
}

FormFieldOption numbered_item_to_form_option(std::string name, std::int64_t id) {
  return {std::to_string(id), std::move(name), std::nullopt};
}

FormFieldOption trello_option_to_form_option(TrelloCustomFieldOption option) {
  // The id is copied rather than moved for the fallback label, because the next line still moves
  // it into the option.
  std::string label = option.value.text ? std::move(*option.value.text) : option.id;
  return {std::move(option.id), std::move(label), std::nullopt};
}

FormFieldOption trello_label_to_form_option(TrelloLabel label) {
  std::string text = std::move(label.name);
  if (text.empty() && label.color) {
    // A copy, since the unchanged colour is moved into the option at the end.
    text = *label.color;
    std::replace(text.begin(), text.end(), '_', ' ');
  }
  if (text.empty()) text = "no name";
  return {std::move(label.id), std::move(text), std::move(label.color)};
}

bool exclude_board_list_labels(const GlProjectLabel& label, const std::vector<std::string>& board_lists) {
  // The comparison is exact, so a board list "Doing" does not hide a label "doing".
  return !label.name.empty() && std::find(board_lists.begin(), board_lists.end(), label.name) == board_lists.end();
}

std::vector<FormFieldOption> jira_allowed_values_to_options(const std::vector<JiraAllowedValue>& values,
                                                            FormFieldValueType type) {
  std::vector<FormFieldOption> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    std::string label = v.name ? *v.name : v.value.value_or("");
    std::string id;
    if (type == FormFieldValueType::option_name) {
      // The label serves as id here even when the record has an id of its own.
      id = label;
    } else if (v.id) {
      // Serialising a text would add quotes, so it is taken directly: the number 10001 and the
      // text "10001" both give 10001.
      id = v.id->is_string() ? v.id->as_string() : json::to_string(*v.id);
    } else {
      id = v.value.value_or("");
    }
    out.push_back({std::move(id), std::move(label), std::nullopt});
  }
  return out;
}

std::vector<FormFieldOption> jira_users_to_options(const std::vector<JiraAssignableUser>& users) {
  std::vector<FormFieldOption> out;
  out.reserve(users.size());
  for (const auto& u : users) out.push_back({u.account_id, u.display_name.value_or(u.account_id), std::nullopt});
  return out;
}

std::vector<FormFieldOption> option_texts_to_options(const std::vector<std::string>& texts) {
  std::vector<FormFieldOption> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(name_to_form_option(t));
  return out;
}

std::vector<FormFieldOption> map_tracker_items_to_options(const std::vector<TrackerItem>& items) {
  std::vector<FormFieldOption> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    const std::string id = std::to_string(item.id);
    // An item 7 without a name becomes the option "7" labelled "7".
    out.push_back({id, item.name.value_or(id), std::nullopt});
  }
  return out;
}

std::vector<FormFieldOption> issue_templates_to_options(const std::vector<config_records::GhIssueFormTemplate>& templates) {
  std::vector<FormFieldOption> out;
  out.reserve(templates.size());
  // choose_github_issue_template reads this id back as an index, so it has to be applied to a list
  // in the same order.
  for (std::size_t i = 0; i < templates.size(); ++i) out.push_back({std::to_string(i), templates[i].name, std::nullopt});
  return out;
}

}  // namespace quaverlin::trackers
