/*
 * Declares argument structs for the issue tools, each paired with a `describe` overload that ties
 * JSON keys to members. The tools have `read_tool_params` fill the struct before they look up a
 * project or tracker. They use the plain members without a presence check, while an optional
 * member lets them tell an argument that was left out from one given empty.
 */
#pragma once
// The arguments of the issue tools, read whole by `read_tool_params`.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "records/record.hpp"

namespace quaverlin::mcp {

// The members from `labels` to `custom_fields` end up in one field map, where a custom field with
// the key `priority` replaces the `priority` argument.
struct CreateIssueParams {
  std::string directory;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<std::string>> assignees;
  std::optional<std::string> priority;
  std::optional<std::string> issue_type;
  std::optional<std::map<std::string, json::Value>> custom_fields;
};
// The tag parameter puts the struct's type in the signature, so the overloads for several structs
// can share the name `describe`. A member added to the struct has to be named here as well to be
// read.
constexpr auto describe(records::tag<CreateIssueParams>) {
  using R = CreateIssueParams;
  return records::record<R>("CreateIssueParams", records::field("directory", &R::directory),
                            records::field("title", &R::title), records::field("description", &R::description),
                            records::field("labels", &R::labels), records::field("assignees", &R::assignees),
                            records::field("priority", &R::priority), records::field("issue_type", &R::issue_type),
                            records::field("custom_fields", &R::custom_fields));
}

// There is no issue type here, and update_issue refuses the whole call when `custom_fields` holds
// `status` or `state`.
struct UpdateIssueParams {
  std::string directory;
  std::string issue_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<std::string>> assignees;
  std::optional<std::string> priority;
  std::optional<std::map<std::string, json::Value>> custom_fields;
};
constexpr auto describe(records::tag<UpdateIssueParams>) {
  using R = UpdateIssueParams;
  return records::record<R>("UpdateIssueParams", records::field("directory", &R::directory),
                            records::field("issue_id", &R::issue_id), records::field("title", &R::title),
                            records::field("description", &R::description), records::field("labels", &R::labels),
                            records::field("assignees", &R::assignees), records::field("priority", &R::priority),
                            records::field("custom_fields", &R::custom_fields));
}

struct ListIssuesParams {
  std::string directory;
  // Left out, it counts as "open". "all" lifts the filter, and any text besides "open" and
  // "closed" must match a status of the tracker.
  std::optional<std::string> state;
  // Left out, it counts as false.
  std::optional<bool> assigned_to_me;
  // The next page's cursor a previous call answered.
  std::optional<std::string> cursor;
};
constexpr auto describe(records::tag<ListIssuesParams>) {
  using R = ListIssuesParams;
  return records::record<R>("ListIssuesParams", records::field("directory", &R::directory),
                            records::field("state", &R::state), records::field("assigned_to_me", &R::assigned_to_me),
                            records::field("cursor", &R::cursor));
}

struct AddIssueCommentParams {
  std::string directory;
  std::string issue_id;
  std::string body;
};
constexpr auto describe(records::tag<AddIssueCommentParams>) {
  using R = AddIssueCommentParams;
  return records::record<R>("AddIssueCommentParams", records::field("directory", &R::directory),
                            records::field("issue_id", &R::issue_id), records::field("body", &R::body));
}

struct DeleteIssueAttachmentParams {
  std::string directory;
  std::string issue_id;
  std::string attachment_id;
};
constexpr auto describe(records::tag<DeleteIssueAttachmentParams>) {
  using R = DeleteIssueAttachmentParams;
  return records::record<R>("DeleteIssueAttachmentParams", records::field("directory", &R::directory),
                            records::field("issue_id", &R::issue_id), records::field("attachment_id", &R::attachment_id));
}

struct GetIssueDetailsParams {
  std::string directory;
  // Left out, the tool takes the issue linked to the session that `directory` resolves to.
  std::optional<std::string> issue_id;
};
constexpr auto describe(records::tag<GetIssueDetailsParams>) {
  using R = GetIssueDetailsParams;
  return records::record<R>("GetIssueDetailsParams", records::field("directory", &R::directory),
                            records::field("issue_id", &R::issue_id));
}

}  // namespace quaverlin::mcp
