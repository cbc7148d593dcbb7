#pragma once
// The choices of select fields, made from each tracker's own list records:
// one option per element, in the list's order, none with a colour.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config_records/issue_form_template.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/jira_records.hpp"

namespace quaverlin::trackers {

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
