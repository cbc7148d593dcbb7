// Linear's create and edit form: the team's workflow states, labels and
// members, with priority, estimate and due date.

#include <future>

#include "trackers/issue_forms.hpp"
#include "trackers/linear_graphql.hpp"
#include "trackers/linear_records.hpp"

namespace quaverlin::trackers {

namespace {

using form::field;
using form::keep_current;
using form::label_match;
using form::metadata_copy;
using form::offer;

// Drops the type of the result, so that the reads below, each with an answer type of its own, can
// share one way to log a failure. A successful result logs nothing.
template <class T>
void warn_unread(const Result<T>& result, std::string_view what) {
  if (!result) form::warn_unread(result.error(), what);
}

// The connected team's key is passed where the argument is called `id`; the variable's name tells
// which of the two is meant.
constexpr std::string_view kTeamStatesQuery =
    "query($teamKey: String!) {\n                team(id: $teamKey) { states { nodes { id name type } } }\n            }";
// A page of 250, Linear's most, where it would answer 50.
constexpr std::string_view kTeamLabelsQuery =
    "query($teamKey: String!) {\n                team(id: $teamKey) { labels(first: 250) { nodes { id name color } } }\n"
    "            }";
constexpr std::string_view kTeamMembersQuery =
    "query($teamKey: String!) {\n                team(id: $teamKey) { members(first: 250) { nodes { id name } } }\n"
    "            }";
// The edited issue's labels and assignee with their ids, which its detail
// gives by name only; workspace labels are not among the team's.
constexpr std::string_view kIssueChoicesQuery =
    "query($id: String!) {\n                issue(id: $id) { labels(first: 250) { nodes { id name color } } "
    "assignee { id name } }\n            }";

// Holds the ids the form needs to preselect the issue's own choices. When it is left as
// constructed, it stands for an issue without labels or assignee.
struct IssueChoices {
  Nodes<LinearLabel> labels;
  std::optional<LinearMember> assignee;
};
constexpr auto describe(records::tag<IssueChoices>) {
  using R = IssueChoices;
  return records::record<R>("LinearIssueChoices", records::field("labels", &R::labels),
                            records::field("assignee", &R::assignee));
}

struct IssueChoicesData {
  IssueChoices issue;
};
constexpr auto describe(records::tag<IssueChoicesData>) {
  return records::record<IssueChoicesData>("LinearIssueChoicesData", records::field("issue", &IssueChoicesData::issue));
}

Result<IssueChoicesData> issue_choices(const LinearClient& client, const std::optional<IssueDetail>& issue) {
  // On a create form nothing is asked and an empty success is returned. The later tests of
  // `current` then pass, and the labels and assignee are still offered.
  if (!issue) return IssueChoicesData{};
  return linear_graphql_request<IssueChoicesData>(client, kIssueChoicesQuery, json::Object{{"id", issue->id}});
}

}  // namespace

// Runs its reads side by side and builds the form from those that succeeded: a failed read is
// logged and costs the fields that depend on it, not the whole form.
FormSchema linear_form_schema(const LinearClient& client, const std::optional<IssueDetail>& issue) {
  // Declared before the futures because their threads use it by reference. Futures from std::async
  // wait for their thread when destroyed, and they are destroyed first, so `team` outlives its
  // readers even if an exception leaves the function early.
  const json::Object team{{"teamKey", client.team_key}};
  auto states = std::async(std::launch::async,
                           [&] { return linear_graphql_request<TeamStatesData>(client, kTeamStatesQuery, team); });
  auto labels = std::async(std::launch::async,
                           [&] { return linear_graphql_request<TeamLabelsData>(client, kTeamLabelsQuery, team); });
  auto own = std::async(std::launch::async, [&] { return issue_choices(client, issue); });
  // The fourth read runs on the calling thread, which would otherwise just wait for the other
  // three.
  auto members = linear_graphql_request<TeamMembersData>(client, kTeamMembersQuery, team);
  auto state_list = states.get();
  auto label_list = labels.get();
  auto current = own.get();

  FormSchema schema;
  warn_unread(state_list, "Linear workflow states");
  if (state_list) {
    auto f = field("status", "Status", FormFieldType::select, {FormFieldContext::edit});
    for (const auto& s : state_list->team.states.nodes) f.options.push_back({s.id, s.name, std::nullopt});
    if (issue) {
      // The detail gives the state by name, while the options are keyed by id, so the id is looked
      // up by label. Without a match the field shows no current value.
      if (auto id = label_match(f.options, issue->state)) f.current_value = json::Value(*id);
    }
    schema.fields.push_back(std::move(f));
  }
  auto priority = field("priority", "Priority", FormFieldType::select);
  // The option ids are texts because the detail's metadata holds the priority as text: Linear's
  // 2.0 is stored as "2", which selects High.
  priority.options = {{"0", "No Priority", std::nullopt}, {"1", "Urgent", std::nullopt}, {"2", "High", std::nullopt},
                      {"3", "Medium", std::nullopt},      {"4", "Low", std::nullopt}};
  priority.current_value = metadata_copy(issue, "priority");
  schema.fields.push_back(std::move(priority));
  warn_unread(label_list, "Linear labels");
  // Without the issue's own ids an edit goes without its labels and assignee:
  // sent back, a list missing one of them would take it off the issue.
  warn_unread(current, "the issue's labels and assignee");
  if (label_list && current) {
    auto f = field("labels", "Labels", FormFieldType::multi_select);
    for (const auto& l : label_list->team.labels.nodes) f.options.push_back({l.id, l.name, l.color});
    if (issue) {
      std::vector<FormFieldOption> own_labels;
      for (auto& l : current->issue.labels.nodes) {
        own_labels.push_back({std::move(l.id), std::move(l.name), std::move(l.color)});
      }
      // Whole options are handed over, not just ids, because a workspace label on the issue is
      // missing from the team's list and needs its name and colour to be shown.
      keep_current(f, std::move(own_labels));
    }
    schema.fields.push_back(std::move(f));
  }
  warn_unread(members, "Linear members");
  if (members && current) {
    auto f = field("assignees", "Assignee", FormFieldType::select);
    for (const auto& m : members->team.members.nodes) f.options.push_back({m.id, m.name, std::nullopt});
    if (issue) {
      // Null, not absent: the edited issue has no assignee to show.
      f.current_value = json::Value();
      if (auto& a = current->issue.assignee) {
        // The assignee is offered with a name as well, since the person may not be among the
        // members read, for instance after leaving the team.
        f.current_value = json::Value(offer(f, {std::move(a->id), std::move(a->name), std::nullopt}));
      }
    }
    schema.fields.push_back(std::move(f));
  }
  auto estimate = field("estimate", "Estimate", FormFieldType::number);
  estimate.current_value = metadata_copy(issue, "estimate");
  schema.fields.push_back(std::move(estimate));
  auto due = field("due_date", "Due Date", FormFieldType::date);
  due.current_value = metadata_copy(issue, "due_date");
  schema.fields.push_back(std::move(due));
  return schema;
}

}  // namespace quaverlin::trackers
