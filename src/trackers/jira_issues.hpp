#pragma once
// Jira issues in the system's records: rich-text documents to plain text and
// back, form values in the shapes Jira's fields take, and issues as list
// entries and details.

#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "json/value.hpp"
#include "trackers/issue_inputs.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/jira_records.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

// A description or comment body as plain text: a string stays as it is, a
// document is flattened (paragraph runs joined, blocks on lines of their
// own), anything else gives "".
[[nodiscard]] std::string adf_to_plain_text(const std::optional<json::Value>& value);
// The text of one document node and of a list of child nodes. A node
// without children gives the text Jira shows for it: a mention's name, an
// emoji, a smart link's address, a date's day, a status's label. Marks are
// not read: a link gives its text alone.
[[nodiscard]] std::string adf_node_to_text(const json::Value& node);
[[nodiscard]] std::string adf_nodes_to_text(const json::Value& nodes);
// Whether the plain reading of a document leaves out anything that sending
// it back as plain text would lose: a mark (a link, bold), a node of
// another kind than paragraphs, text, hard breaks, code blocks and lists
// (a mention, a smart link, an image, a table, a heading), or an attribute
// that changes how a node shows (a code block's language).
[[nodiscard]] bool adf_reading_is_lossy(const std::optional<json::Value>& value);
// One paragraph holding the whole text in one text node; the empty text is
// a document with no content, Jira taking no text node without text.
[[nodiscard]] json::Value plain_text_to_adf(std::string_view text);

// A form value in the shape Jira's `fields` want it for its value type.
// {"name": <text>} for each text of `values`, in order; other elements are
// skipped.
[[nodiscard]] json::Array jira_name_objects(const json::Array& values);
[[nodiscard]] json::Value encode_jira_field_value(const json::Value& value, FormFieldValueType type);
// The form value under `key` in the shape Jira's field wants: by the value
// type given for the key, else by its field's own. Without a type an
// assignee ("assignees" or "assignee") is one account id, taken as
// single_assignee_value takes it (a longer list is refused); a priority
// is named by its id when it is a decimal number, else by its name; a
// value already in Jira's shape, and any other key, go as they are.
[[nodiscard]] Result<json::Value> encode_jira_form_value(std::string_view key, const json::Value& value,
                                                         const FieldValueTypes& types);
// Form keys that differ from Jira's field names ("due_date" is "duedate").
[[nodiscard]] std::string jira_field_name(std::string_view key);
// The plain value of a field Jira has no record for; nothing when none.
[[nodiscard]] std::optional<json::Value> simplify_jira_field_value(const json::Value& value);

[[nodiscard]] IssueDetail map_jira_issue(JiraIssue issue, const JiraClient& client);
[[nodiscard]] IssueInfo map_jira_issue_info(JiraIssue issue, const JiraClient& client);
// "https://<site>/browse/<key>", on the API's host for a client without a site.
[[nodiscard]] std::string jira_browse_url(const JiraClient& client, std::string_view key);

}  // namespace quaverlin::trackers
