#pragma once
// The choices of select fields, made from each tracker's own list records:
// one option per element, in the list's order, none with a colour.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config_records/issue_form_template.hpp"
#include "trackers/gitlab_records.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/jira_records.hpp"
#include "trackers/trello_records.hpp"

namespace quaverlin::trackers {

// One choice of a select field: a label (the name as its id, with its
// colour), a plain name (id and label alike), a numbered item (the number in
// decimal as its id).
[[nodiscard]] FormFieldOption label_to_form_option(std::string name, std::optional<std::string> color);
[[nodiscard]] FormFieldOption name_to_form_option(std::string name);
[[nodiscard]] FormFieldOption numbered_item_to_form_option(std::string name, std::int64_t id);
// A Trello list-type custom field's option: its id, labelled by its text,
// else by the id again.
[[nodiscard]] FormFieldOption trello_option_to_form_option(TrelloCustomFieldOption option);
// A Trello label: its id, labelled by its name, else (a colour-only label)
// by its colour, "green_dark" as "green dark", else "no name"; with its colour.
[[nodiscard]] FormFieldOption trello_label_to_form_option(TrelloLabel label);
// GitLab labels are offered when named and not the label of a board list.
[[nodiscard]] bool exclude_board_list_labels(const GlProjectLabel& label, const std::vector<std::string>& board_lists);

// Label: the name, else the value, else "". Id: the label for option_name
// fields; else the id (a text as it is, any other JSON as its compact text,
// an explicit null as "null"), else the value, else "".
[[nodiscard]] std::vector<FormFieldOption> jira_allowed_values_to_options(const std::vector<JiraAllowedValue>& values,
                                                                          FormFieldValueType type);
// Id: the account id; label: the display name, else the account id.
[[nodiscard]] std::vector<FormFieldOption> jira_users_to_options(const std::vector<JiraAssignableUser>& users);
// Id and label: the text.
[[nodiscard]] std::vector<FormFieldOption> option_texts_to_options(const std::vector<std::string>& texts);

struct TrackerItem {
  std::int64_t id = 0;
  std::optional<std::string> name;
};
// Id: the number in decimal; label: the name, else the same decimal.
[[nodiscard]] std::vector<FormFieldOption> map_tracker_items_to_options(const std::vector<TrackerItem>& items);
// Id: the position from "0"; label: the template's name.
[[nodiscard]] std::vector<FormFieldOption> issue_templates_to_options(
    const std::vector<config_records::GhIssueFormTemplate>& templates);

}  // namespace quaverlin::trackers
