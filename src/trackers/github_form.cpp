// GitHub's create and edit form: the issue forms of the repository, its
// labels, assignable users and open milestones.

#include <future>

#include "trackers/form_options.hpp"
#include "trackers/github_forms.hpp"
#include "trackers/github_records.hpp"
#include "trackers/issue_forms.hpp"

namespace quaverlin::trackers {

namespace {

using form::field;
using form::keep_current;
using form::milestone_value;

// Hands the error on when a list could not be read and does nothing otherwise, so it can be called
// before the result is tested.
template <class T>
void warn_unread(const Result<T>& result, std::string_view what) {
  if (!result) form::warn_unread(result.error(), what);
}

// `path` is appended directly to the repository's base URL, so it has to start with a slash and
// bring its own query.
template <class T>
Result<T> github_list(const GitHubIssuesClient& client, std::string_view path, std::string_view send_failed) {
  return fetch_tracker_record<T>(
      github_issues_client_get(client, github_repo_base(client) + std::string(path)),
      {send_failed, "GitHub Issues API error", "Failed to parse GitHub Issues response"});
}

}  // namespace

// Requests the three lists in parallel while the templates are read on the calling thread, then
// adds the fields in a fixed order: template, its elements, labels, assignees, milestone. A list
// that fails costs only its own field, and the rest of the form is still returned.
FormSchema github_form_schema(const GitHubIssuesClient& client, const std::optional<std::string>& issue_type,
                              const std::optional<IssueDetail>& issue) {
  // Capturing `client` by reference holds because each future is waited for before the function
  // returns: by get(), or by its destructor if an exception leaves early.
  auto labels = std::async(std::launch::async, [&] {
    return github_list<std::vector<GhLabel>>(client, "/labels?per_page=100", "GitHub labels request failed");
  });
  auto assignees = std::async(std::launch::async, [&] {
    return github_list<std::vector<GhUser>>(client, "/assignees?per_page=100", "GitHub assignees request failed");
  });
  auto milestones = std::async(std::launch::async, [&] {
    return github_list<std::vector<GhMilestone>>(client, "/milestones?state=open&per_page=100",
                                                 "GitHub milestones request failed");
  });
  std::vector<GhIssueFormTemplate> templates = fetch_github_issue_templates(client);
  auto label_list = labels.get();
  auto assignee_list = assignees.get();
  auto milestone_list = milestones.get();

  FormSchema schema;
  if (!templates.empty()) {
    auto f = field("issue_type", "Issue Template", FormFieldType::select, {FormFieldContext::create});
    f.options = issue_templates_to_options(templates);
    // The fields added below depend on the chosen template, so a new choice calls for a new
    // schema.
    f.refresh_on_change = true;
    schema.fields.push_back(std::move(f));
    if (issue_type) {
      if (auto chosen = choose_github_issue_template(templates, *issue_type)) {
        // The prefix keeps the keys of different templates apart: an element with id "version" in
        // the template at position 2 gets "tmpl2_version". create_github_issue builds the same
        // prefix to find the answers, so the two have to change together.
        const std::string prefix = "tmpl" + std::to_string(chosen->index);
        for (const auto& element : chosen->form.body) {
          // Elements that map to no field, such as markdown blocks, are passed over.
          if (auto mapped = map_github_issue_form_fields(element, prefix)) schema.fields.push_back(std::move(*mapped));
        }
      }
    }
  }
  warn_unread(label_list, "GitHub labels");
  if (label_list) {
    auto f = field("labels", "Labels", FormFieldType::multi_select);
    for (const auto& l : *label_list) f.options.push_back(label_to_form_option(l.name, l.color));
    if (issue) {
      std::vector<FormFieldOption> own;
      // Built like the offered options, with the name as id, so that the issue's own labels and
      // the repository's can be matched by id.
      for (const auto& l : issue->labels) own.push_back(label_to_form_option(l.name, l.color));
      keep_current(f, std::move(own));
    }
    schema.fields.push_back(std::move(f));
  }
  warn_unread(assignee_list, "GitHub assignees");
  if (assignee_list) {
    auto f = field("assignees", "Assignees", FormFieldType::multi_select);
    for (const auto& u : *assignee_list) f.options.push_back(name_to_form_option(u.login));
    if (issue) {
      std::vector<FormFieldOption> own;
      for (const auto& login : issue->assignees) own.push_back(name_to_form_option(login));
      keep_current(f, std::move(own));
    }
    schema.fields.push_back(std::move(f));
  }
  warn_unread(milestone_list, "GitHub milestones");
  // With no open milestones the field is left out, whereas labels and assignees keep their field
  // even when their list is empty.
  if (milestone_list && !milestone_list->empty()) {
    auto f = field("milestone", "Milestone", FormFieldType::select);
    // The id is the milestone's number because creating and editing send the number, not the
    // title.
    for (const auto& m : *milestone_list) f.options.push_back(numbered_item_to_form_option(m.title, m.number));
    f.current_value = milestone_value(f, issue);
    schema.fields.push_back(std::move(f));
  }
  return schema;
}

}  // namespace quaverlin::trackers
