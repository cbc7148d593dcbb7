/*
 * Maps JSON objects onto plain structs: each struct has a constexpr describe overload that pairs a
 * JSON key with a member pointer. The overload is picked by the type inside records::tag, and
 * argument-dependent lookup can find it because the structs live in this same namespace. An answer
 * is read as GqlResponse around one of the ...Data structs, whose single member names the root
 * field of the query or mutation; the smaller records nest below it by value. The structs hold no
 * behaviour and share no state. A nested type has to be complete before the struct that holds it,
 * so the order of declarations matters.
 */
#pragma once
// Linear's GraphQL answers as the issue client reads them: the envelope of
// every answer and the data records of each query and mutation.

#include <optional>
#include <string>
#include <vector>

#include "records/describe.hpp"
#include "records/record.hpp"

namespace quaverlin::trackers {

struct GqlError {
  std::string message;
};
constexpr auto describe(records::tag<GqlError>) {
  return records::record<GqlError>("GqlError", records::field("message", &GqlError::message));
}

// Data is the root record of one operation, so the same envelope serves queries and mutations
// alike. For example {"data":{"issueUpdate":{"success":true}}} matches
// GqlResponse<IssueUpdateData>, with the flag at data->issue_update.success.
template <class Data>
struct GqlResponse {
  // GraphQL leaves data null or out when the request fails as a whole, so test it before
  // dereferencing.
  std::optional<Data> data;
  // GraphQL allows errors beside partial data, so the presence of data alone does not prove
  // success. An absent list and an empty one stay distinct here.
  std::optional<std::vector<GqlError>> errors;
};
template <class Data>
constexpr auto describe(records::tag<GqlResponse<Data>>) {
  using R = GqlResponse<Data>;
  return records::record<R>("GqlResponse", records::field("data", &R::data), records::field("errors", &R::errors));
}

// Holds a display name and no id, so it can be shown but not used to tell two users of the same
// name apart; LinearMember carries the id as well.
struct LinearUser {
  std::string name;
};
constexpr auto describe(records::tag<LinearUser>) {
  return records::record<LinearUser>("LinearUser", records::field("name", &LinearUser::name));
}

// The state as embedded in an issue. It has no id, so moving an issue to another state needs a
// WorkflowState, which has one.
struct LinearState {
  std::string name;
  // Optional, so code that sorts states by type needs a path for a state without one.
  std::optional<std::string> type;
};
constexpr auto describe(records::tag<LinearState>) {
  using R = LinearState;
  return records::record<R>("LinearState", records::field("name", &R::name), records::field("type", &R::type));
}

struct LinearLabel {
  std::string id;
  std::string name;
  std::optional<std::string> color;
};
constexpr auto describe(records::tag<LinearLabel>) {
  using R = LinearLabel;
  return records::record<R>("LinearLabel", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("color", &R::color));
}

// The GraphQL connection shape {"nodes":[...]} without page information. A holder of Nodes cannot
// tell whether the list was cut off at the page size; where that matters, use a record with a
// PageInfo, such as LabelConnection.
template <class T>
struct Nodes {
  std::vector<T> nodes;
};
template <class T>
constexpr auto describe(records::tag<Nodes<T>>) {
  return records::record<Nodes<T>>("Nodes", records::field("nodes", &Nodes<T>::nodes));
}

struct LinearComment {
  std::string id;
  std::string body;
  // Empty when the answer names no user for the comment, so check it before reading the name.
  std::optional<LinearUser> user;
  std::string created_at;
};
constexpr auto describe(records::tag<LinearComment>) {
  using R = LinearComment;
  // The key strings must match the spelling in the answer, while the members keep the local style:
  // createdAt fills created_at. A member can be renamed freely, but a changed key no longer
  // matches the JSON.
  return records::record<R>("LinearComment", records::field("id", &R::id), records::field("body", &R::body),
                            records::field("user", &R::user), records::field("createdAt", &R::created_at));
}

struct PageInfo {
  // Starts as false, so a default-constructed PageInfo ends a paging loop instead of prolonging
  // it.
  bool has_next_page = false;
  // The position to continue from when has_next_page is true. It can be empty, as on a page
  // without nodes, so a loop needs both values before it asks for more.
  std::optional<std::string> end_cursor;
};
constexpr auto describe(records::tag<PageInfo>) {
  using R = PageInfo;
  return records::record<R>("PageInfo", records::field("hasNextPage", &R::has_next_page),
                            records::field("endCursor", &R::end_cursor));
}

// A page of an issue's comments; an answer without pageInfo has no more.
struct CommentConnection {
  std::vector<LinearComment> nodes;
  std::optional<PageInfo> page_info;
};
constexpr auto describe(records::tag<CommentConnection>) {
  using R = CommentConnection;
  return records::record<R>("CommentConnection", records::field("nodes", &R::nodes),
                            records::field("pageInfo", &R::page_info));
}

// The team an issue belongs to.
struct LinearTeamRef {
  std::string id;
  std::string key;
};
constexpr auto describe(records::tag<LinearTeamRef>) {
  using R = LinearTeamRef;
  return records::record<R>("LinearTeamRef", records::field("id", &R::id), records::field("key", &R::key));
}

// The full issue, used both alone in IssueData and as the element of a listing in IssueConnection.
// Members that are not optional have no way to show a missing value, so a query read into this
// record should select all of them; the optional ones may be null or left unselected.
struct LinearIssue {
  std::string identifier;
  std::string url;
  std::string title;
  std::optional<std::string> description;
  LinearState state;
  // A bare node list: labels beyond the page that was returned leave no trace here.
  Nodes<LinearLabel> labels;
  std::optional<LinearUser> assignee;
  std::optional<LinearUser> creator;
  // Timestamps stay as the text received; nothing in this record parses or checks them.
  std::string created_at;
  std::string updated_at;
  // Empty means the answer carried no comments connection, which differs from a connection with
  // zero nodes. It holds one page only; further pages arrive as IssueCommentsData.
  std::optional<CommentConnection> comments;
  // A double, as the JSON number may have a fraction; absent stays distinct from 0.
  std::optional<double> priority;
  std::optional<double> estimate;
  std::optional<std::string> due_date;
  // Optional, so a comparison with the connected team must also handle an issue that comes without
  // a team.
  std::optional<LinearTeamRef> team;
};
constexpr auto describe(records::tag<LinearIssue>) {
  using R = LinearIssue;
  return records::record<R>(
      "LinearIssue", records::field("identifier", &R::identifier), records::field("url", &R::url),
      records::field("title", &R::title), records::field("description", &R::description),
      records::field("state", &R::state), records::field("labels", &R::labels),
      records::field("assignee", &R::assignee), records::field("creator", &R::creator),
      records::field("createdAt", &R::created_at), records::field("updatedAt", &R::updated_at),
      records::field("comments", &R::comments), records::field("priority", &R::priority),
      records::field("estimate", &R::estimate), records::field("dueDate", &R::due_date),
      records::field("team", &R::team));
}

// The issue is not optional, so an answer with a null issue has no representation here.
struct IssueData {
  LinearIssue issue;
};
constexpr auto describe(records::tag<IssueData>) {
  return records::record<IssueData>("IssueData", records::field("issue", &IssueData::issue));
}

// An issue asked for only its team, or only a further page of its comments.
struct IssueTeam {
  std::optional<LinearTeamRef> team;
  // Present when asked for with the team: the issue's workflow state.
  std::optional<LinearState> state;
};
constexpr auto describe(records::tag<IssueTeam>) {
  return records::record<IssueTeam>("IssueTeam", records::field("team", &IssueTeam::team),
                                    records::field("state", &IssueTeam::state));
}
// Shares the root key "issue" with IssueData but asks for far less: LinearIssue could not serve,
// since its title, url and other plain members would be missing from such an answer.
struct IssueTeamData {
  IssueTeam issue;
};
constexpr auto describe(records::tag<IssueTeamData>) {
  return records::record<IssueTeamData>("IssueTeamData", records::field("issue", &IssueTeamData::issue));
}

struct IssueComments {
  CommentConnection comments;
};
constexpr auto describe(records::tag<IssueComments>) {
  return records::record<IssueComments>("IssueComments", records::field("comments", &IssueComments::comments));
}
struct IssueCommentsData {
  IssueComments issue;
};
constexpr auto describe(records::tag<IssueCommentsData>) {
  return records::record<IssueCommentsData>("IssueCommentsData", records::field("issue", &IssueCommentsData::issue));
}

struct IssueConnection {
  std::vector<LinearIssue> nodes;
  // Required here, unlike in CommentConnection and LabelConnection, so a listing query has to
  // select pageInfo.
  PageInfo page_info;
};
constexpr auto describe(records::tag<IssueConnection>) {
  using R = IssueConnection;
  return records::record<R>("IssueConnection", records::field("nodes", &R::nodes),
                            records::field("pageInfo", &R::page_info));
}

struct IssuesData {
  IssueConnection issues;
};
constexpr auto describe(records::tag<IssuesData>) {
  return records::record<IssuesData>("IssuesData", records::field("issues", &IssuesData::issues));
}

// A state that can be chosen as the target of an update, hence the id beside the name and type.
struct WorkflowState {
  std::string id;
  std::string name;
  std::optional<std::string> type;
};
constexpr auto describe(records::tag<WorkflowState>) {
  using R = WorkflowState;
  // The id is the one field of these records marked defaulted(); the name is plain and the type
  // optional.
  return records::record<R>("WorkflowState", records::field("id", &R::id).defaulted(), records::field("name", &R::name),
                            records::field("type", &R::type));
}

struct TeamStates {
  Nodes<WorkflowState> states;
};
constexpr auto describe(records::tag<TeamStates>) {
  return records::record<TeamStates>("TeamStates", records::field("states", &TeamStates::states));
}

// The states sit two levels down, as in {"team":{"states":{"nodes":[...]}}}, read as
// team.states.nodes.
struct TeamStatesData {
  TeamStates team;
};
constexpr auto describe(records::tag<TeamStatesData>) {
  return records::record<TeamStatesData>("TeamStatesData", records::field("team", &TeamStatesData::team));
}

struct TeamIdInfo {
  std::string id;
};
constexpr auto describe(records::tag<TeamIdInfo>) {
  return records::record<TeamIdInfo>("TeamIdInfo", records::field("id", &TeamIdInfo::id));
}

struct TeamIdData {
  TeamIdInfo team;
};
constexpr auto describe(records::tag<TeamIdData>) {
  return records::record<TeamIdData>("TeamIdData", records::field("team", &TeamIdData::team));
}

struct SuccessPayload {
  // False until an answer says otherwise. A mutation can answer without GraphQL errors and still
  // report false, so check this flag as well as the envelope.
  bool success = false;
};
constexpr auto describe(records::tag<SuccessPayload>) {
  return records::record<SuccessPayload>("SuccessPayload", records::field("success", &SuccessPayload::success));
}

struct IssueUpdateData {
  SuccessPayload issue_update;
};
constexpr auto describe(records::tag<IssueUpdateData>) {
  return records::record<IssueUpdateData>("IssueUpdateData",
                                          records::field("issueUpdate", &IssueUpdateData::issue_update));
}

struct LinearCreatedIssue {
  std::string identifier;
  std::string url;
};
constexpr auto describe(records::tag<LinearCreatedIssue>) {
  using R = LinearCreatedIssue;
  return records::record<R>("LinearCreatedIssue", records::field("identifier", &R::identifier),
                            records::field("url", &R::url));
}

// The flag and the issue are independent members: success does not guarantee at the type level
// that issue is filled, so test both before using the identifier or url.
struct IssueCreatePayload {
  bool success = false;
  std::optional<LinearCreatedIssue> issue;
};
constexpr auto describe(records::tag<IssueCreatePayload>) {
  using R = IssueCreatePayload;
  return records::record<R>("IssueCreatePayload", records::field("success", &R::success),
                            records::field("issue", &R::issue));
}

struct IssueCreateData {
  IssueCreatePayload issue_create;
};
constexpr auto describe(records::tag<IssueCreateData>) {
  return records::record<IssueCreateData>("IssueCreateData",
                                          records::field("issueCreate", &IssueCreateData::issue_create));
}

struct CommentCreatePayload {
  bool success = false;
  // Optional apart from success, so a true flag alone does not allow a dereference.
  std::optional<LinearComment> comment;
};
constexpr auto describe(records::tag<CommentCreatePayload>) {
  using R = CommentCreatePayload;
  return records::record<R>("CommentCreatePayload", records::field("success", &R::success),
                            records::field("comment", &R::comment));
}

struct CommentCreateData {
  CommentCreatePayload comment_create;
};
constexpr auto describe(records::tag<CommentCreateData>) {
  return records::record<CommentCreateData>("CommentCreateData",
                                            records::field("commentCreate", &CommentCreateData::comment_create));
}

// Pairs the id with the name, so a member found by name can be referred to by id.
struct LinearMember {
  std::string id;
  std::string name;
};
constexpr auto describe(records::tag<LinearMember>) {
  using R = LinearMember;
  return records::record<R>("LinearMember", records::field("id", &R::id), records::field("name", &R::name));
}

struct TeamLabels {
  Nodes<LinearLabel> labels;
};
constexpr auto describe(records::tag<TeamLabels>) {
  return records::record<TeamLabels>("TeamLabels", records::field("labels", &TeamLabels::labels));
}

// The labels of a team as a single list without a cursor; TeamLabelPageData reads the same
// team.labels path with page information.
struct TeamLabelsData {
  TeamLabels team;
};
constexpr auto describe(records::tag<TeamLabelsData>) {
  return records::record<TeamLabelsData>("TeamLabelsData", records::field("team", &TeamLabelsData::team));
}

// A page of labels, of the team or of the workspace (labels of no team).
struct LabelConnection {
  std::vector<LinearLabel> nodes;
  std::optional<PageInfo> page_info;
};
constexpr auto describe(records::tag<LabelConnection>) {
  using R = LabelConnection;
  return records::record<R>("LabelConnection", records::field("nodes", &R::nodes),
                            records::field("pageInfo", &R::page_info));
}
struct TeamLabelPage {
  LabelConnection labels;
};
constexpr auto describe(records::tag<TeamLabelPage>) {
  return records::record<TeamLabelPage>("TeamLabelPage", records::field("labels", &TeamLabelPage::labels));
}
struct TeamLabelPageData {
  TeamLabelPage team;
};
constexpr auto describe(records::tag<TeamLabelPageData>) {
  return records::record<TeamLabelPageData>("TeamLabelPageData", records::field("team", &TeamLabelPageData::team));
}
// The connection hangs directly from the root as "issueLabels", with no team level between. Its
// type is the same LabelConnection as in TeamLabelPage, so code that walks the pages can treat
// both sources alike once the connection is taken out.
struct WorkspaceLabelPageData {
  LabelConnection issue_labels;
};
constexpr auto describe(records::tag<WorkspaceLabelPageData>) {
  return records::record<WorkspaceLabelPageData>("WorkspaceLabelPageData",
                                                 records::field("issueLabels", &WorkspaceLabelPageData::issue_labels));
}

struct TeamMembers {
  // Without page information, so a name not found in this list may still belong to a member
  // outside the returned page.
  Nodes<LinearMember> members;
};
constexpr auto describe(records::tag<TeamMembers>) {
  return records::record<TeamMembers>("TeamMembers", records::field("members", &TeamMembers::members));
}

struct TeamMembersData {
  TeamMembers team;
};
constexpr auto describe(records::tag<TeamMembersData>) {
  return records::record<TeamMembersData>("TeamMembersData", records::field("team", &TeamMembersData::team));
}

}  // namespace quaverlin::trackers
