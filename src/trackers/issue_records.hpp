/*
 * Defines the plain value types that trackers fill in and pairs each with a constexpr describe
 * overload, which ties the wire names to members or enumerators. The overloads take a records::tag
 * of the type and stand in the type's own namespace, where argument-dependent lookup can find
 * them. Records nest: a list page holds issue entries, a detail holds comments and attachments,
 * and a form schema holds fields with their options. A member or enumerator added to a type has to
 * be added to its describe as well, since equality is defaulted and would take in a new member
 * while the description would not.
 */
#pragma once
// The records every issue operation answers in, whichever tracker it spoke
// to: list pages and their entries, one issue in full, a created issue, the
// tracker's capabilities, its create and edit form, and status choices.
// Optional members are written as null, never left out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "records/describe.hpp"
#include "records/record.hpp"

namespace quaverlin::trackers {

// Labels are compared by name and color together, so two labels named "bug" with different colors
// are unequal. Code that wants the name alone, such as the Jira form, has to read it out.
struct IssueLabel {
  std::string name;
  std::optional<std::string> color;
  friend bool operator==(const IssueLabel&, const IssueLabel&) = default;
};
// The tag argument has no name and is never read: it only selects the overload for this type.
constexpr auto describe(records::tag<IssueLabel>) {
  using R = IssueLabel;
  return records::record<R>("IssueLabel", records::field("name", &R::name), records::field("color", &R::color));
}

// No member is optional, so a tracker that lacks one of these can only leave the text empty, not
// null. The time is kept as text and is not parsed here.
struct IssueComment {
  std::string id;
  std::string author;
  std::string body;
  std::string created_at;
  friend bool operator==(const IssueComment&, const IssueComment&) = default;
};
constexpr auto describe(records::tag<IssueComment>) {
  using R = IssueComment;
  return records::record<R>("IssueComment", records::field("id", &R::id), records::field("author", &R::author),
                            records::field("body", &R::body), records::field("created_at", &R::created_at));
}

// The optional members tell unknown from empty: a size of 0 is an empty file, while an absent size
// means that none was given.
struct IssueAttachment {
  std::string id;
  std::string filename;
  std::string url;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> size;
  std::optional<std::string> created_at;
  std::optional<std::string> thumbnail_url;
  friend bool operator==(const IssueAttachment&, const IssueAttachment&) = default;
};
constexpr auto describe(records::tag<IssueAttachment>) {
  using R = IssueAttachment;
  return records::record<R>("IssueAttachment", records::field("id", &R::id), records::field("filename", &R::filename),
                            records::field("url", &R::url), records::field("content_type", &R::content_type),
                            records::field("size", &R::size), records::field("created_at", &R::created_at),
                            records::field("thumbnail_url", &R::thumbnail_url));
}

// The short form of an issue for lists: it has a preview and a count where IssueDetail has the
// whole description and the comments themselves. A comment_count of 0 differs from an absent one,
// which says nothing about comments.
struct IssueInfo {
  std::string id;
  std::string url;
  std::string title;
  std::string state;
  // Kept apart from the state text, so a reader can tell a closed issue without knowing the names
  // a tracker gives its states. Whoever fills the record has to set both, as nothing here ties
  // them together.
  bool is_closed = false;
  std::vector<IssueLabel> labels;
  std::vector<std::string> assignees;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> body_preview;
  std::optional<std::uint32_t> comment_count;
  friend bool operator==(const IssueInfo&, const IssueInfo&) = default;
};
constexpr auto describe(records::tag<IssueInfo>) {
  using R = IssueInfo;
  return records::record<R>(
      "IssueInfo", records::field("id", &R::id), records::field("url", &R::url), records::field("title", &R::title),
      records::field("state", &R::state), records::field("is_closed", &R::is_closed),
      records::field("labels", &R::labels), records::field("assignees", &R::assignees),
      records::field("created_at", &R::created_at), records::field("updated_at", &R::updated_at),
      records::field("body_preview", &R::body_preview), records::field("comment_count", &R::comment_count));
}

// Besides being an answer, this is an input of the edit form: jira_form_schema takes the id for
// its transitions request, and metadata and labels for the current values.
struct IssueDetail {
  std::string id;
  std::string url;
  std::string title;
  std::optional<std::string> description;
  std::string state;
  bool is_closed = false;
  std::vector<IssueLabel> labels;
  std::vector<std::string> assignees;
  std::string author;
  std::string created_at;
  std::string updated_at;
  std::vector<IssueComment> comments;
  std::vector<IssueAttachment> attachments;
  // Tracker-specific fields under the keys of that tracker's issue form.
  json::Object metadata;
  friend bool operator==(const IssueDetail&, const IssueDetail&) = default;
};
constexpr auto describe(records::tag<IssueDetail>) {
  using R = IssueDetail;
  return records::record<R>(
      "IssueDetail", records::field("id", &R::id), records::field("url", &R::url), records::field("title", &R::title),
      records::field("description", &R::description), records::field("state", &R::state),
      records::field("is_closed", &R::is_closed), records::field("labels", &R::labels),
      records::field("assignees", &R::assignees), records::field("author", &R::author),
      records::field("created_at", &R::created_at), records::field("updated_at", &R::updated_at),
      records::field("comments", &R::comments), records::field("attachments", &R::attachments),
      records::field("metadata", &R::metadata)
          .custom([](records::Decoder& d, json::Object& out) -> records::Status {
                    // The decoder reads one whole JSON value of whatever kind and only then looks
                    // at its shape. {"priority": "2"} is taken, while a list, a text or a null
                    // ends in the read error.
                    json::Value v;
                    if (auto s = d.read_any(v); !s) return s;
                    if (!v.is_object()) return std::unexpected(records::ReadError{"metadata must be an object", {}});
                    // Assigned only after both checks have passed, so a failed read leaves the
                    // target as it was.
                    out = std::move(v.as_object());
                    return {};
                  },
                  [](const json::Object& m) { return json::Value(m); }));
}

// Each enumerator fixes both the time compared and the direction. It is an argument of
// list_tracker_issues and also an entry of a page's supported_sorts.
enum class IssueSort { updated_desc, updated_asc, created_desc, created_asc };
constexpr auto describe(records::tag<IssueSort>) {
  // The texts are what is read and written, so renaming one changes the wire format even when the
  // enumerator keeps its name.
  return records::enumeration<IssueSort>("IssueSort", {{IssueSort::updated_desc, "updated_desc"},
                                                       {IssueSort::updated_asc, "updated_asc"},
                                                       {IssueSort::created_desc, "created_desc"},
                                                       {IssueSort::created_asc, "created_asc"}});
}

// The id identifies the state and the label is its text for display; the two may differ, so one
// must not be used in place of the other.
struct IssueStatusOption {
  std::string id;
  std::string label;
  friend bool operator==(const IssueStatusOption&, const IssueStatusOption&) = default;
};
constexpr auto describe(records::tag<IssueStatusOption>) {
  using R = IssueStatusOption;
  return records::record<R>("IssueStatusOption", records::field("id", &R::id), records::field("label", &R::label));
}

// next_cursor has the same type as the cursor parameter of list_tracker_issues, so it can be
// handed back as it stands to ask for the following page. The supported sorts and states travel
// with every page, not in a call of their own.
struct IssueListPage {
  std::vector<IssueInfo> issues;
  std::optional<std::string> next_cursor;
  std::vector<IssueSort> supported_sorts;
  std::vector<IssueStatusOption> supported_states;
  friend bool operator==(const IssueListPage&, const IssueListPage&) = default;
};
constexpr auto describe(records::tag<IssueListPage>) {
  using R = IssueListPage;
  return records::record<R>("IssueListPage", records::field("issues", &R::issues),
                            records::field("next_cursor", &R::next_cursor),
                            records::field("supported_sorts", &R::supported_sorts),
                            records::field("supported_states", &R::supported_states));
}

// Only enough to find the new issue again; the rest is read with fetch_tracker_issue_detail under
// this id.
struct CreatedIssue {
  std::string id;
  std::string url;
  friend bool operator==(const CreatedIssue&, const CreatedIssue&) = default;
};
constexpr auto describe(records::tag<CreatedIssue>) {
  using R = CreatedIssue;
  return records::record<R>("CreatedIssue", records::field("id", &R::id), records::field("url", &R::url));
}

// Every flag starts as false, so an ability that nobody sets reads as not offered.
struct IssueTrackerCapabilities {
  bool can_create = false;
  bool can_edit = false;
  bool can_close_reopen = false;
  bool can_comment = false;
  bool can_attach = false;
  friend bool operator==(const IssueTrackerCapabilities&, const IssueTrackerCapabilities&) = default;
};
constexpr auto describe(records::tag<IssueTrackerCapabilities>) {
  using R = IssueTrackerCapabilities;
  return records::record<R>("IssueTrackerCapabilities", records::field("can_create", &R::can_create),
                            records::field("can_edit", &R::can_edit),
                            records::field("can_close_reopen", &R::can_close_reopen),
                            records::field("can_comment", &R::can_comment), records::field("can_attach", &R::can_attach));
}

// The kind of control a field is shown with. It is separate from FormFieldValueType: two select
// fields may look alike and still send an option id in one case and an account id in the other.
enum class FormFieldType { text, textarea, select, multi_select, number, date, checkbox };
constexpr auto describe(records::tag<FormFieldType>) {
  return records::enumeration<FormFieldType>(
      "FormFieldType", {{FormFieldType::text, "text"},
                        {FormFieldType::textarea, "textarea"},
                        {FormFieldType::select, "select"},
                        {FormFieldType::multi_select, "multi_select"},
                        {FormFieldType::number, "number"},
                        {FormFieldType::date, "date"},
                        {FormFieldType::checkbox, "checkbox"}});
}

// How a form value is sent to the tracker; comes back from the UI with
// creations and updates, so it is read as well as written.
enum class FormFieldValueType { plain, option_id, option_name, account_id };
// These texts come back as the field_value_types of an input, keyed like the values. A key without
// an entry there counts as plain.
constexpr auto describe(records::tag<FormFieldValueType>) {
  return records::enumeration<FormFieldValueType>("FormFieldValueType",
                                                  {{FormFieldValueType::plain, "plain"},
                                                   {FormFieldValueType::option_id, "option_id"},
                                                   {FormFieldValueType::option_name, "option_name"},
                                                   {FormFieldValueType::account_id, "account_id"}});
}

// Says which form a field belongs to. In Jira's form the issue type is for create only and the
// status for edit only.
enum class FormFieldContext { create, edit };
constexpr auto describe(records::tag<FormFieldContext>) {
  return records::enumeration<FormFieldContext>("FormFieldContext",
                                                {{FormFieldContext::create, "create"}, {FormFieldContext::edit, "edit"}});
}

// The id need not name the thing the label shows: for Jira's status field the label is the target
// status, while the id is that of the transition leading to it.
struct FormFieldOption {
  std::string id;
  std::string label;
  std::optional<std::string> color;
  friend bool operator==(const FormFieldOption&, const FormFieldOption&) = default;
};
constexpr auto describe(records::tag<FormFieldOption>) {
  using R = FormFieldOption;
  return records::record<R>("FormFieldOption", records::field("id", &R::id), records::field("label", &R::label),
                            records::field("color", &R::color));
}

// The key links three places: this field, the entry in FieldValues that comes back for it, and the
// entry in IssueDetail's metadata that gives its current value. Changing a key in one place alone
// breaks that link.
struct FormField {
  std::string key;
  std::string label;
  FormFieldType field_type = FormFieldType::text;
  bool required = false;
  std::vector<FormFieldOption> options;
  // Absent when no current value is known; it is then written as null.
  std::optional<json::Value> current_value;
  std::vector<FormFieldContext> contexts;
  // Set where other fields depend on this one. Jira's issue type sets it, because the remaining
  // fields are fetched for the chosen type.
  bool refresh_on_change = false;
  FormFieldValueType value_type = FormFieldValueType::plain;
  friend bool operator==(const FormField&, const FormField&) = default;
};
constexpr auto describe(records::tag<FormField>) {
  using R = FormField;
  return records::record<R>("FormField", records::field("key", &R::key), records::field("label", &R::label),
                            records::field("field_type", &R::field_type), records::field("required", &R::required),
                            records::field("options", &R::options),
                            records::field("current_value", &R::current_value),
                            records::field("contexts", &R::contexts),
                            records::field("refresh_on_change", &R::refresh_on_change),
                            records::field("value_type", &R::value_type));
}

// The fields keep the order in which they were added, so the order of the push_back calls in a
// form builder is the order of the list.
struct FormSchema {
  std::vector<FormField> fields;
  friend bool operator==(const FormSchema&, const FormSchema&) = default;
};
constexpr auto describe(records::tag<FormSchema>) {
  using R = FormSchema;
  return records::record<R>("FormSchema", records::field("fields", &R::fields));
}

}  // namespace quaverlin::trackers
