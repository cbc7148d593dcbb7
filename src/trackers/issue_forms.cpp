/*
 * Picks the form builder that fits the tracker client and supplies the helpers the builders share.
 * fetch_issue_form_schema visits the client variant and passes on the edited issue, if there is
 * one. The helpers work on one FormField at a time: its options come first, and its current value
 * is then expressed as ids of those options.
 */
#include "trackers/issue_forms.hpp"

#include <type_traits>
#include <variant>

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

// A key present with a JSON null answers that null; nullopt means no issue or no such key.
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

std::string offer(FormField& f, FormFieldOption option) {
  // Ids decide, not labels: an option whose id is already offered is dropped, and the earlier
  // label stays.
  for (const auto& offered : f.options) {
    if (offered.id == option.id) return offered.id;
  }
  f.options.push_back(std::move(option));
  return f.options.back().id;
}

// Overwrites current_value with the ids in the order of own; an empty own gives an empty array,
// not an unset value.
void keep_current(FormField& f, std::vector<FormFieldOption> own) {
  json::Array ids;
  for (auto& option : own) ids.emplace_back(offer(f, std::move(option)));
  f.current_value = json::Value(std::move(ids));
}

// The milestone whose title the issue's metadata names.
std::optional<json::Value> milestone_value(const FormField& f, const std::optional<IssueDetail>& issue) {
  // The metadata holds a title but the field's value is an id, so f.options must be filled before
  // this call. A title that matches no label exactly gives no value.
  auto title = form::metadata_copy(issue, "milestone");
  if (!title || !title->is_string()) return std::nullopt;
  if (auto id = form::label_match(f.options, title->as_string())) return json::Value(*id);
  return std::nullopt;
}

void warn_unread(const AppError& error, std::string_view what) {
  tracker_log()->warn("The issue form goes without {}: {}", what, error.text());
}

}  // namespace form

Result<FormSchema> fetch_issue_form_schema(const IssueTrackerClient& client, const std::optional<std::string>& issue_type,
                                           const std::optional<IssueDetail>& issue) {
  return std::visit(
      [&](const auto& c) -> Result<FormSchema> {
        using C = std::decay_t<decltype(c)>;
        // The last else takes TaigaClient without testing for it, so a client type added to the
        // variant needs its own branch above that one.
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
