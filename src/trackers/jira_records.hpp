/*
 * Each record here is a plain struct with a constexpr describe overload beside it that ties the
 * members to Jira's JSON keys. The overload is picked by its records::tag argument, and nested
 * records go through their own, so JiraIssue leads down through JiraFields to statuses, users and
 * comments. A new member needs both the declaration and a field entry, or it is neither read nor
 * written. JiraFields stands apart: a reader and a writer of its own replace the list of entries,
 * because it must keep the keys it does not know.
 */
#pragma once
// Jira's REST answers (version 3) as the issue client reads them. An
// issue's `fields` object keeps the fields it does not name (custom fields)
// in a map of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "records/describe.hpp"
#include "records/record.hpp"

namespace quaverlin::trackers {

// Jira puts each status into a category whose key (`new`, `indeterminate` or `done`) does not
// depend on the wording a site chose for the status, so it can be tested where the name cannot.
struct JiraStatusCategory {
  std::optional<std::string> key;
};
constexpr auto describe(records::tag<JiraStatusCategory>) {
  return records::record<JiraStatusCategory>("JiraStatusCategory", records::field("key", &JiraStatusCategory::key));
}

struct JiraStatus {
  std::string name;
  std::optional<JiraStatusCategory> status_category;
};
constexpr auto describe(records::tag<JiraStatus>) {
  using R = JiraStatus;
  return records::record<R>("JiraStatus", records::field("name", &R::name),
                            records::field("statusCategory", &R::status_category));
}

// Jira leaves out parts of a user that the person's privacy settings hide, the e-mail address
// above all, so no member may be relied on. The account id is what identifies a user; display
// names can repeat.
struct JiraUser {
  std::optional<std::string> display_name;
  std::optional<std::string> account_id;
  std::optional<std::string> email_address;
};
constexpr auto describe(records::tag<JiraUser>) {
  using R = JiraUser;
  return records::record<R>("JiraUser", records::field("displayName", &R::display_name),
                            records::field("accountId", &R::account_id),
                            records::field("emailAddress", &R::email_address));
}

struct JiraComment {
  std::string id;
  std::optional<JiraUser> author;
  // Version 3 of the API sends rich text as a JSON document tree rather than a string, so the
  // value is kept raw for a later conversion to text.
  std::optional<json::Value> body;
  std::optional<std::string> created;
};
constexpr auto describe(records::tag<JiraComment>) {
  using R = JiraComment;
  return records::record<R>("JiraComment", records::field("id", &R::id), records::field("author", &R::author),
                            records::field("body", &R::body), records::field("created", &R::created));
}

// In an issue's `fields` the comments come wrapped in a page object, not as a bare list. Of that
// object just the array is described here.
struct JiraCommentPage {
  std::vector<JiraComment> comments;
};
constexpr auto describe(records::tag<JiraCommentPage>) {
  return records::record<JiraCommentPage>("JiraCommentPage", records::field("comments", &JiraCommentPage::comments));
}

struct JiraPriority {
  std::optional<std::string> id;
  std::string name;
};
constexpr auto describe(records::tag<JiraPriority>) {
  using R = JiraPriority;
  return records::record<R>("JiraPriority", records::field("id", &R::id), records::field("name", &R::name));
}

// Shared by the issue type, the components, the fix versions and the statuses of an issue type,
// for which the name is the one member read.
struct JiraNamed {
  std::string name;
};
constexpr auto describe(records::tag<JiraNamed>) {
  return records::record<JiraNamed>("JiraNamed", records::field("name", &JiraNamed::name));
}

// In Jira's answers `content` and `thumbnail` are addresses to fetch the file and its preview
// from, not the data itself, and `size` counts bytes.
struct JiraAttachment {
  std::string id;
  std::string filename;
  std::string content;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> size;
  std::optional<std::string> created;
  std::optional<std::string> thumbnail;
};
constexpr auto describe(records::tag<JiraAttachment>) {
  using R = JiraAttachment;
  return records::record<R>("JiraAttachment", records::field("id", &R::id), records::field("filename", &R::filename),
                            records::field("content", &R::content), records::field("mimeType", &R::mime_type),
                            records::field("size", &R::size), records::field("created", &R::created),
                            records::field("thumbnail", &R::thumbnail));
}

// The named members of an issue's `fields`.
struct JiraKnownFields {
  std::string summary;
  std::optional<JiraStatus> status;
  std::optional<std::vector<std::string>> labels;
  std::optional<JiraUser> assignee;
  std::optional<JiraUser> creator;
  // A JSON document tree, like a comment's body, and empty for an issue without a description.
  std::optional<json::Value> description;
  std::optional<std::string> created;
  std::optional<std::string> updated;
  std::optional<JiraCommentPage> comment;
  std::optional<JiraPriority> priority;
  std::optional<JiraNamed> issuetype;
  std::optional<std::vector<JiraNamed>> components;
  std::optional<std::vector<JiraNamed>> fix_versions;
  // A calendar date without a time, such as 2024-03-31, unlike `created` and `updated`, which are
  // full timestamps.
  std::optional<std::string> duedate;
  std::optional<std::vector<JiraAttachment>> attachment;
};
constexpr auto describe(records::tag<JiraKnownFields>) {
  using R = JiraKnownFields;
  // The keys here must equal those of kNamedFields in the source file. A key added here alone, say
  // `resolution`, would be sorted into `others` before this record is decoded, and its new member
  // would stay unfilled. The record carries the name JiraFields, the one read_jira_fields also
  // gives in its own error for a value that is no object.
  return records::record<R>(
      "JiraFields", records::field("summary", &R::summary), records::field("status", &R::status),
      records::field("labels", &R::labels), records::field("assignee", &R::assignee),
      records::field("creator", &R::creator), records::field("description", &R::description),
      records::field("created", &R::created), records::field("updated", &R::updated),
      records::field("comment", &R::comment), records::field("priority", &R::priority),
      records::field("issuetype", &R::issuetype), records::field("components", &R::components),
      records::field("fixVersions", &R::fix_versions), records::field("duedate", &R::duedate),
      records::field("attachment", &R::attachment));
}

struct JiraFields {
  JiraKnownFields known;
  // Every member the record does not name, nulls included.
  json::Object others;
};
// Fails when the value is not an object or a named member does not decode. In the second case
// `out.others` has already been replaced while `out.known` has not, so `out` must not be used
// after a failure.
records::Status read_jira_fields(records::Decoder& d, JiraFields& out);
// Writes the known members first and then lays `others` over them, giving back one flat object as
// Jira has it.
json::Value write_jira_fields(const JiraFields& fields);
constexpr auto describe(records::tag<JiraFields>) {
  // A plain record has no place for unknown keys, so the two functions above stand in for the
  // field list.
  return records::custom_type<JiraFields>(read_jira_fields, write_jira_fields);
}

struct JiraIssue {
  std::string key;
  JiraFields fields;
};
constexpr auto describe(records::tag<JiraIssue>) {
  using R = JiraIssue;
  return records::record<R>("JiraIssue", records::field("key", &R::key), records::field("fields", &R::fields));
}

// The search pages by token, not by offset: the token of one answer asks for the next, and an
// answer without one is the last page.
struct JiraSearchResult {
  std::vector<JiraIssue> issues;
  std::optional<std::string> next_page_token;
};
constexpr auto describe(records::tag<JiraSearchResult>) {
  using R = JiraSearchResult;
  return records::record<R>("JiraSearchResult", records::field("issues", &R::issues),
                            records::field("nextPageToken", &R::next_page_token));
}

// The project an issue belongs to. In a whole issue it stays among the
// `others` of its fields (its metadata); this is how it is read from there,
// and the one field asked for when only that matters.
struct JiraProjectRef {
  std::optional<std::string> id;
  std::optional<std::string> key;
};
constexpr auto describe(records::tag<JiraProjectRef>) {
  using R = JiraProjectRef;
  return records::record<R>("JiraProjectRef", records::field("id", &R::id), records::field("key", &R::key));
}

struct JiraProjectField {
  // Optional, so an answer without the project still decodes and the caller decides what its
  // absence means.
  std::optional<JiraProjectRef> project;
  // Present when asked for with the project: the issue's current status.
  std::optional<JiraStatus> status;
};
constexpr auto describe(records::tag<JiraProjectField>) {
  return records::record<JiraProjectField>("JiraProjectField", records::field("project", &JiraProjectField::project),
                                           records::field("status", &JiraProjectField::status));
}

// Repeats the nesting of an issue's answer, {"fields": {"project": {"key": "ABC"}}}, with no more
// of it than a project check needs.
struct JiraIssueProject {
  JiraProjectField fields;
};
constexpr auto describe(records::tag<JiraIssueProject>) {
  return records::record<JiraIssueProject>("JiraIssueProject", records::field("fields", &JiraIssueProject::fields));
}

// One element per issue type. Issue types often share a workflow, so the same status name can come
// back under several of them and a reader that wants distinct names has to drop the repeats.
struct JiraIssueTypeStatuses {
  std::vector<JiraNamed> statuses;
};
constexpr auto describe(records::tag<JiraIssueTypeStatuses>) {
  return records::record<JiraIssueTypeStatuses>("JiraIssueTypeStatuses",
                                                records::field("statuses", &JiraIssueTypeStatuses::statuses));
}

struct JiraCreatedIssue {
  std::string key;
  // The REST address of the new issue, not the page a person would open in a browser.
  std::optional<std::string> self;
};
constexpr auto describe(records::tag<JiraCreatedIssue>) {
  using R = JiraCreatedIssue;
  return records::record<R>("JiraCreatedIssue", records::field("key", &R::key), records::field("self", &R::self));
}

// The status a transition leads to. `name` is in the language of the
// account's Jira profile; `untranslated_name` is the status's own name, the
// same for every member of the site.
struct JiraTransitionTarget {
  std::optional<std::string> name;
  std::optional<JiraStatusCategory> status_category;
  std::optional<std::string> id;
  std::optional<std::string> untranslated_name;
};
constexpr auto describe(records::tag<JiraTransitionTarget>) {
  using R = JiraTransitionTarget;
  return records::record<R>("JiraTransitionTarget", records::field("name", &R::name),
                            records::field("statusCategory", &R::status_category), records::field("id", &R::id),
                            records::field("untranslatedName", &R::untranslated_name));
}

// The `id` is what Jira takes to carry out the move. The `name` belongs to the transition and may
// differ from the status it leads to: "Start progress" can lead to "In Progress", which is found
// in `to`.
struct JiraTransition {
  std::string id;
  std::string name;
  JiraTransitionTarget to;
};
constexpr auto describe(records::tag<JiraTransition>) {
  using R = JiraTransition;
  return records::record<R>("JiraTransition", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("to", &R::to));
}

struct JiraTransitionsResponse {
  std::vector<JiraTransition> transitions;
};
constexpr auto describe(records::tag<JiraTransitionsResponse>) {
  return records::record<JiraTransitionsResponse>(
      "JiraTransitionsResponse", records::field("transitions", &JiraTransitionsResponse::transitions));
}

struct JiraIssueTypeOption {
  std::string id;
  std::string name;
};
constexpr auto describe(records::tag<JiraIssueTypeOption>) {
  using R = JiraIssueTypeOption;
  return records::record<R>("JiraIssueTypeOption", records::field("id", &R::id), records::field("name", &R::name));
}

// The createmeta issue-type list: {"issueTypes": [...]}.
struct JiraIssueTypesPage {
  std::vector<JiraIssueTypeOption> issue_types;
};
constexpr auto describe(records::tag<JiraIssueTypesPage>) {
  return records::record<JiraIssueTypesPage>("JiraIssueTypesPage",
                                             records::field("issueTypes", &JiraIssueTypesPage::issue_types));
}

struct JiraAssignableUser {
  // Required here, though optional in JiraUser: a person offered as an assignee is of no use
  // without the id that assigns them.
  std::string account_id;
  std::optional<std::string> display_name;
};
constexpr auto describe(records::tag<JiraAssignableUser>) {
  using R = JiraAssignableUser;
  return records::record<R>("JiraAssignableUser", records::field("accountId", &R::account_id),
                            records::field("displayName", &R::display_name));
}

// The label list: {"values": [...]}.
struct JiraLabelsPage {
  std::vector<std::string> values;
};
constexpr auto describe(records::tag<JiraLabelsPage>) {
  return records::record<JiraLabelsPage>("JiraLabelsPage", records::field("values", &JiraLabelsPage::values));
}

// For a field that holds a list, `type` is "array" and `items` gives the type of its elements,
// such as "string". `custom` is there for custom fields and tells which kind of custom field it
// is.
struct JiraFieldSchema {
  std::string type;
  std::optional<std::string> items;
  std::optional<std::string> custom;
};
constexpr auto describe(records::tag<JiraFieldSchema>) {
  using R = JiraFieldSchema;
  return records::record<R>("JiraFieldSchema", records::field("type", &R::type), records::field("items", &R::items),
                            records::field("custom", &R::custom));
}

// Jira labels its choices in two ways: system fields such as the priority use `name`, while the
// options of custom select fields use `value`. A reader has to try both.
struct JiraAllowedValue {
  // Absent, or any JSON value (an explicit null included).
  std::optional<json::Value> id;
  std::optional<std::string> name;
  std::optional<std::string> value;
};
constexpr auto describe(records::tag<JiraAllowedValue>) {
  using R = JiraAllowedValue;
  return records::record<R>(
      "JiraAllowedValue",
      records::field("id", &R::id).custom(
          [](records::Decoder& d, std::optional<json::Value>& out) -> records::Status {
            // Takes whatever value stands there, so an explicit null ends up as a held JSON null
            // and stays apart from an absent member, which leaves the optional empty. The writer
            // beside it turns an empty optional into null.
            json::Value v;
            if (auto s = d.read_any(v); !s) return s;
            out = std::move(v);
            return {};
          },
          [](const std::optional<json::Value>& v) { return v.value_or(json::Value()); }),
      records::field("name", &R::name), records::field("value", &R::value));
}

struct JiraCreatemetaField {
  std::string key;
  std::string name;
  bool required = false;
  JiraFieldSchema schema;
  // Marked as defaulted in the describe below: a free-text field comes without the member and gets
  // an empty list instead of an error.
  std::vector<JiraAllowedValue> allowed_values;
  std::optional<std::string> field_id;
};
constexpr auto describe(records::tag<JiraCreatemetaField>) {
  using R = JiraCreatemetaField;
  return records::record<R>("JiraCreatemetaField", records::field("key", &R::key), records::field("name", &R::name),
                            records::field("required", &R::required), records::field("schema", &R::schema),
                            records::field("allowedValues", &R::allowed_values).defaulted(),
                            records::field("fieldId", &R::field_id));
}

// An issue type's fields: Jira answers them keyed "fields" or, on its paged
// answers, "values".
struct JiraCreatemetaFieldsResp {
  std::vector<JiraCreatemetaField> fields;
};
constexpr auto describe(records::tag<JiraCreatemetaFieldsResp>) {
  // The alias lets one record read both shapes of the answer, so callers look at `fields`
  // whichever key Jira used.
  return records::record<JiraCreatemetaFieldsResp>(
      "JiraCreatemetaFieldsResp", records::field("fields", &JiraCreatemetaFieldsResp::fields).alias("values"));
}

}  // namespace quaverlin::trackers
