#pragma once
// The issue commands of a project's tracker: list a page, read one issue,
// create, update (refusing to overwrite a newer version) and comment, the
// tracker's capabilities and every status it knows, attachments added and
// removed, and the project's status groups with the user's choice among
// them (the choice is set by `set_selected_status_group` of the settings
// commands). Each call connects the tracker afresh.

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "error/app_error.hpp"
#include "trackers/issue_command_records.hpp"
#include "trackers/issue_inputs.hpp"
#include "trackers/issue_records.hpp"

namespace quaverlin::issue_commands {

// "updated_asc", "created_desc" and "created_asc" by exact spelling; any
// other text and none mean "updated_desc".
[[nodiscard]] trackers::IssueSort sort_from_text(const std::optional<std::string>& text);

// Whether two `updated_at` texts name the same instant; texts that are not
// both times are compared as written.
[[nodiscard]] bool same_update_time(const std::string& a, const std::string& b);

Result<trackers::IssueListPage> list_issues(app::AppState& state, std::string project_id,
                                            std::optional<std::string> state_filter,
                                            std::optional<bool> assigned_to_me, std::optional<std::string> sort,
                                            std::optional<std::string> cursor);
Result<trackers::IssueDetail> get_issue_detail(app::AppState& state, std::string project_id, std::string issue_id);
Result<trackers::IssueTrackerCapabilities> get_issue_tracker_capabilities(app::AppState& state,
                                                                          std::string project_id);
Result<trackers::CreatedIssue> create_issue(app::AppState& state, std::string project_id, std::string title,
                                            std::optional<std::string> description,
                                            std::optional<trackers::FieldValues> fields,
                                            std::optional<trackers::FieldValueTypes> field_value_types);
Result<trackers::UpdateIssueResult> update_issue(app::AppState& state, std::string project_id, std::string issue_id,
                                                 std::optional<std::string> title,
                                                 std::optional<std::string> description,
                                                 std::optional<std::string> issue_state,
                                                 std::optional<trackers::FieldValues> fields,
                                                 std::optional<trackers::FieldValueTypes> field_value_types,
                                                 std::optional<std::string> expected_updated_at);
Result<trackers::IssueComment> add_issue_comment(app::AppState& state, std::string project_id, std::string issue_id,
                                                 std::string body);
// The create form, or with `issue_id` the edit form holding that issue's values.
Result<trackers::FormSchema> get_issue_form_schema(app::AppState& state, std::string project_id,
                                                   std::optional<std::string> issue_id,
                                                   std::optional<std::string> issue_type);
// Every status the tracker's issues can have, for the automatic status settings.
Result<std::vector<trackers::IssueStatusOption>> list_all_statuses(app::AppState& state, std::string project_id);
Result<trackers::IssueStatusGroupsResponse> get_issue_status_groups(app::AppState& state, std::string project_id);

void register_issue_commands(commands::CommandTable& table);

}  // namespace quaverlin::issue_commands
