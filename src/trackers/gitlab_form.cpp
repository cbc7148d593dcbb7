// GitLab's create and edit form: the board lists as statuses, issue types,
// labels (the board lists' held apart), members and active milestones.

#include <future>

#include "trackers/gitlab_operations.hpp"
#include "trackers/gitlab_records.hpp"
#include "trackers/issue_forms.hpp"
#include "trackers/form_options.hpp"

namespace quaverlin::trackers {

namespace {

using form::field;
using form::keep_current;
using form::metadata_copy;
using form::milestone_value;

// A template because the form's requests have different result types; only the error is passed on,
// and a successful result logs nothing.
template <class T>
void warn_unread(const Result<T>& result, std::string_view what) {
  if (!result) form::warn_unread(result.error(), what);
}

// The path is appended to the project's base URL as it stands, so it must begin with a slash and
// bring its own query and escaping.
template <class T>
Result<T> gitlab_list(const GitLabIssuesClient& client, std::string_view path, std::string_view send_failed) {
  return fetch_tracker_record<T>(
      gitlab_issues_client_get(client, gitlab_project_base(client) + std::string(path)),
      {send_failed, "GitLab Issues API error", "Failed to parse GitLab Issues response"});
}

// The edited issue's assignees with their ids, which its detail gives by
// username only.
struct IssueAssignees {
  std::optional<std::vector<GlUser>> assignees;
};
constexpr auto describe(records::tag<IssueAssignees>) {
  return records::record<IssueAssignees>("GitLabIssueAssignees", records::field("assignees", &IssueAssignees::assignees));
}

// A new issue has no assignees to read: the empty success, made without a request, lets the create
// form pass the same check as an edit whose read succeeded.
Result<IssueAssignees> issue_assignees(const GitLabIssuesClient& client, const std::optional<IssueDetail>& issue) {
  if (!issue) return IssueAssignees{};
  return gitlab_list<IssueAssignees>(client, "/issues/" + path_segment(issue->id), "GitLab Issues request failed");
}

}  // namespace

FormSchema gitlab_form_schema(const GitLabIssuesClient& client, const std::optional<IssueDetail>& issue) {
  // The four tasks and the board read below run side by side. They hold client and issue by
  // reference, which works because each future is waited for before this function returns; a
  // future from std::async also waits in its destructor if an exception leaves early.
  auto labels = std::async(std::launch::async, [&] {
    return gitlab_list<std::vector<GlProjectLabel>>(client, "/labels?per_page=100", "GitLab labels request failed");
  });
  auto members = std::async(std::launch::async, [&] {
    return gitlab_list<std::vector<GlMember>>(client, "/members/all?per_page=100", "GitLab members request failed");
  });
  auto milestones = std::async(std::launch::async, [&] {
    return gitlab_list<std::vector<GlMilestone>>(client, "/milestones?state=active&per_page=100",
                                                 "GitLab milestones request failed");
  });
  auto own = std::async(std::launch::async, [&] { return issue_assignees(client, issue); });
  auto board = list_gitlab_board_labels(client);
  auto label_list = labels.get();
  auto member_list = members.get();
  auto milestone_list = milestones.get();
  auto assigned = own.get();
  warn_unread(board, "the GitLab board lists");
  // Empty when the read failed, when board statuses are off or when the board has no labelled
  // lists. Then no status field is added and is_list is false for every name, so all of the
  // issue's labels count as ordinary ones below.
  const std::vector<std::string> lists = board.value_or(std::vector<std::string>{});
  auto is_list = [&](const std::string& name) { return std::find(lists.begin(), lists.end(), name) != lists.end(); };

  FormSchema schema;
  if (client.use_board_statuses && !lists.empty()) {
    auto f = field("status", "Status", FormFieldType::select, {FormFieldContext::edit});
    for (const auto& name : lists) f.options.push_back(name_to_form_option(name));
    if (issue) {
      // The first match in the order of the issue's labels wins, not the board's order: with lists
      // Doing and Review, an issue labelled bug, Review, Doing shows Review.
      for (const auto& label : issue->labels) {
        if (is_list(label.name)) {
          f.current_value = json::Value(label.name);
          break;
        }
      }
    }
    schema.fields.push_back(std::move(f));
  }
  // Offered on creation only; gitlab_update_issue sends no issue_type.
  auto type = field("issue_type", "Issue Type", FormFieldType::select, {FormFieldContext::create});
  type.options = {{"issue", "Issue", std::nullopt}, {"incident", "Incident", std::nullopt}, {"test_case", "Test Case", std::nullopt}};
  type.current_value = json::Value("issue");
  schema.fields.push_back(std::move(type));
  warn_unread(label_list, "GitLab labels");
  if (label_list) {
    auto f = field("labels", "Labels", FormFieldType::multi_select);
    for (const auto& l : *label_list) {
      if (exclude_board_list_labels(l, lists)) f.options.push_back(label_to_form_option(l.name, l.color));
    }
    if (issue) {
      // List labels are left to the status field: with the list Doing, an issue labelled bug and
      // Doing keeps only bug here. On a change of labels alone, keep_board_status adds Doing back
      // before sending.
      std::vector<FormFieldOption> own_labels;
      for (const auto& label : issue->labels) {
        if (!is_list(label.name)) own_labels.push_back(label_to_form_option(label.name, label.color));
      }
      keep_current(f, std::move(own_labels));
    }
    schema.fields.push_back(std::move(f));
  }
  warn_unread(member_list, "GitLab members");
  // Without the issue's own ids an edit goes without its assignees: sent
  // back, a list missing one of them would unassign that user.
  warn_unread(assigned, "the issue's assignees");
  if (member_list && assigned) {
    auto f = field("assignees", "Assignees", FormFieldType::multi_select);
    // The value is the user id as decimal text, which assignee_ids later takes as an id without a
    // lookup; the username is only shown.
    for (const auto& m : *member_list) f.options.push_back({std::to_string(m.id), m.username, std::nullopt});
    if (issue) {
      // A user without an id goes by username, which the update looks up.
      std::vector<FormFieldOption> own_users;
      for (const auto& u : assigned->assignees.value_or(std::vector<GlUser>{})) {
        own_users.push_back({u.id ? std::to_string(*u.id) : u.username, u.username, std::nullopt});
      }
      keep_current(f, std::move(own_users));
    }
    schema.fields.push_back(std::move(f));
  }
  warn_unread(milestone_list, "GitLab milestones");
  // Unlike labels and members, an empty list gives no field at all, as there would be nothing to
  // choose.
  if (milestone_list && !milestone_list->empty()) {
    auto f = field("milestone", "Milestone", FormFieldType::select);
    for (const auto& m : *milestone_list) f.options.push_back(numbered_item_to_form_option(m.title, m.id));
    // The issue's detail holds the milestone by title while the options carry ids, so the field is
    // handed over after its options are filled.
    f.current_value = milestone_value(f, issue);
    schema.fields.push_back(std::move(f));
  }
  auto due = field("due_date", "Due Date", FormFieldType::date);
  // The key must match the one map_gitlab_issue writes into the metadata, as must "weight" below.
  // Both fields need no request of their own, so they are present even when every read above
  // failed.
  due.current_value = metadata_copy(issue, "due_date");
  schema.fields.push_back(std::move(due));
  auto weight = field("weight", "Weight", FormFieldType::number);
  weight.current_value = metadata_copy(issue, "weight");
  schema.fields.push_back(std::move(weight));
  return schema;
}

}  // namespace quaverlin::trackers
