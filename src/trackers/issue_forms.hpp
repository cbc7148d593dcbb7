#pragma once
// The tracker's create and edit form: which fields to show, their choices,
// the edited issue's current values, and how each value travels back. A
// list that cannot be read only leaves out the fields built from it (Jira's
// issue types and field descriptions excepted, without which there is no
// form).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

Result<FormSchema> fetch_issue_form_schema(const IssueTrackerClient& client, const std::optional<std::string>& issue_type,
                                           const std::optional<IssueDetail>& issue);

[[nodiscard]] FormSchema github_form_schema(const GitHubIssuesClient& client,
                                            const std::optional<std::string>& issue_type,
                                            const std::optional<IssueDetail>& issue);
[[nodiscard]] FormSchema gitlab_form_schema(const GitLabIssuesClient& client, const std::optional<IssueDetail>& issue);
[[nodiscard]] FormSchema linear_form_schema(const LinearClient& client, const std::optional<IssueDetail>& issue);
[[nodiscard]] FormSchema trello_form_schema(const TrelloClient& client, const std::optional<IssueDetail>& issue);
Result<FormSchema> jira_form_schema(const JiraClient& client, const std::optional<std::string>& issue_type,
                                    const std::optional<IssueDetail>& issue);
[[nodiscard]] std::vector<FormField> build_taiga_form_fields(const TaigaClient& client,
                                                             const std::optional<IssueDetail>& issue);

// Helpers the form builders share.
namespace form {
// A field shown in both forms, plain, not required, without options.
[[nodiscard]] FormField field(std::string key, std::string label, FormFieldType type,
                              std::vector<FormFieldContext> contexts = {FormFieldContext::create, FormFieldContext::edit});
// The issue's metadata value under `key`, unchanged.
[[nodiscard]] std::optional<json::Value> metadata_copy(const std::optional<IssueDetail>& issue, std::string_view key);
// The id of the first option labelled `label`.
[[nodiscard]] std::optional<std::string> label_match(const std::vector<FormFieldOption>& options, std::string_view label);
[[nodiscard]] json::Value string_array(const std::vector<std::string>& texts);
// The option offered unless one with its id is already; answers the id.
std::string offer(FormField& f, FormFieldOption option);
// The issue's own values as the field's current value, each one offered:
// the tracker's lists are read one page deep, and a value missing from the
// choices would be lost the moment the field is sent back.
void keep_current(FormField& f, std::vector<FormFieldOption> own);
// The milestone option whose title the issue's metadata names.
[[nodiscard]] std::optional<json::Value> milestone_value(const FormField& f, const std::optional<IssueDetail>& issue);
// A list the form goes without is logged, never reported.
void warn_unread(const AppError& error, std::string_view what);
}  // namespace form

}  // namespace quaverlin::trackers
