#pragma once
// What a caller gives to create or update an issue, the typed readers of its
// form values, the one-line preview of a description, and the tracker kinds.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "trackers/issue_records.hpp"

namespace quaverlin::trackers {

// Form values keyed by the `key` of the tracker's FormField.
using FieldValues = std::map<std::string, json::Value>;
using FieldValueTypes = std::map<std::string, FormFieldValueType>;

struct CreateIssueInput {
  std::string title;
  std::optional<std::string> description;
  FieldValues fields;
  FieldValueTypes field_value_types;
};

// Absent members are left as they are on the tracker. In `fields`, a key
// left out keeps the tracker's value and a JSON null clears it.
struct UpdateIssueInput {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> state;
  FieldValues fields;
  FieldValueTypes field_value_types;
};

// A JSON array made only of strings, else nothing.
[[nodiscard]] std::optional<std::vector<std::string>> string_list(const json::Value& value);

// Creation: the list under "labels"/"assignees", empty for a missing or null
// entry; any value but a list of texts is refused as on update, to be
// checked before anything is sent.
[[nodiscard]] Result<std::vector<std::string>> get_create_labels(const CreateIssueInput& input);
[[nodiscard]] Result<std::vector<std::string>> get_create_assignees(const CreateIssueInput& input);
// Update: nothing for a missing entry (no change), the list for a list of
// texts, the empty list for a null (both of which clear); any other value
// is refused (invalid_operation), to be checked before anything is sent.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> get_update_labels(const UpdateIssueInput& input);
[[nodiscard]] Result<std::optional<std::vector<std::string>>> get_update_assignees(const UpdateIssueInput& input);

// "assignees" for a tracker that takes one assignee per issue: nothing for an
// absent entry (no change), JSON null for a null or an empty list (no one),
// else the one text, alone or as a list of one. A longer list or any other
// shape is refused in words naming `tracker`, never sent in part or dropped.
[[nodiscard]] Result<std::optional<json::Value>> single_assignee(const FieldValues& fields, std::string_view tracker);
// The same rule for one given value: JSON null or the one text.
[[nodiscard]] Result<json::Value> single_assignee_value(const json::Value& value, std::string_view tracker);

// Whether an update asks for the field under `key` to be cleared (a null).
[[nodiscard]] bool field_cleared(const FieldValues& fields, std::string_view key);
// Refuses, before anything is sent, an update that asks to clear a field the
// tracker has no way to clear (`clears` is false for its key), rather than
// leave it out of a change reported as made:
// "\"<key>\" cannot be cleared on <tracker>; nothing was changed".
[[nodiscard]] Result<void> refuse_unclearable(const FieldValues& fields, std::string_view tracker,
                                              const std::function<bool(std::string_view)>& clears);

// What an issue of another project, team or board reads as: not found in
// `scope` (the connected one), as if the id named nothing. Ids come from
// agents and links, and must not reach past the connected project.
[[nodiscard]] AppError issue_outside_scope(std::string_view issue_id, std::string_view scope);

// A creation whose later step (`what`: "labels", "custom fields", ...)
// failed: the issue exists, and the text names it, so that nobody creates
// it a second time. Of the kind of `cause`.
[[nodiscard]] AppError created_in_part(std::string_view issue_id, std::string_view what, const AppError& cause);
// An edit that the tracker took without the parts `what` ("labels", ...):
// the rest of the change was made, and the text says which part was not,
// and that the issue is to be read again before it is edited again.
[[nodiscard]] AppError updated_in_part(std::string_view issue_id, std::string_view what, const AppError& cause);

// A JSON integer within the signed 64-bit range, or a text holding a decimal
// integer ("+7", "-2"); nothing for every other value.
[[nodiscard]] std::optional<std::int64_t> field_number(const FieldValues& fields, std::string_view key);
// A value a tracker names: a priority's name with its number or id.
struct NamedValue {
  std::string name;
  std::int64_t value = 0;
};

// The "priority" of `fields`: nothing when absent or null; an integer (or a
// decimal text) as it stands; any other text by its name, matched in any
// letter case among what `names` reads (asked only then). Another value, or
// a name not among them, is refused before anything is sent, never dropped:
// "<tracker> priority must be <numbers> or one of: <names> (not "<given>")".
[[nodiscard]] Result<std::optional<std::int64_t>> field_priority(
    const FieldValues& fields, std::string_view tracker, std::string_view numbers,
    const std::function<Result<std::vector<NamedValue>>()>& names);
// That refusal of `given`.
[[nodiscard]] AppError priority_refused(std::string_view tracker, std::string_view numbers,
                                        const std::vector<NamedValue>& names, const json::Value& given);
// A JSON string only.
[[nodiscard]] std::optional<std::string> field_text(const FieldValues& fields, std::string_view key);
// An optional sign and digits only, within the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> parse_decimal_integer(std::string_view text);

// How a field's value travels; "plain" for a key without an entry.
[[nodiscard]] FormFieldValueType value_type_of(const FieldValueTypes& types, std::string_view key);

// The one-line plain-text preview of a Markdown body: markers, links and
// images dropped, white space folded, cut at 120 characters with "...".
[[nodiscard]] std::optional<std::string> strip_markdown_preview(const std::optional<std::string>& body);

enum class IssueTrackerKind { github, gitlab, jira, linear, trello, taiga };

// The configured tracker type, in any letter case; "Unknown issue tracker
// type: <type>" otherwise. Every reader of a project's tracker type goes
// through it.
[[nodiscard]] std::expected<IssueTrackerKind, std::string> parse_issue_tracker_kind(std::string_view type);

// An issue-tracker account is the credential of the one service it was saved
// for: its type (the account's `forge_type`) must name `kind`, else the
// connection is refused before its secret is read for anything.
[[nodiscard]] Result<void> require_account_of_kind(std::string_view account_type, IssueTrackerKind kind);

// What the connected tracker lets the user do.
[[nodiscard]] IssueTrackerCapabilities tracker_capabilities(IssueTrackerKind kind);

}  // namespace quaverlin::trackers
