/*
 * Carries out issue operations against GitHub's REST API and maps its records to the types shared
 * by the trackers. Work on an existing issue begins by fetching it, so that a pull request is
 * refused before anything is written. After a create or an edit, GitHub's answer is compared with
 * the request, because a success status alone does not show that labels, assignees and milestone
 * were applied. The first step that fails ends the operation with its error, and a change applied
 * only in part is reported as an error too, although it already stands on GitHub.
 */
#include "trackers/github_operations.hpp"

#include "trackers/creation_checks.hpp"
#include "trackers/github_forms.hpp"
#include "trackers/list_paging.hpp"
#include "trackers/record_rules.hpp"

namespace quaverlin::trackers {

namespace {

constexpr std::string_view kApiError = "GitHub Issues API error";
constexpr std::string_view kParseFailed = "Failed to parse GitHub Issues response";

// Requests differ only in the text for a failed send; the texts for an API error and an unreadable
// answer are shared.
AnswerTexts texts(std::string_view send_failed) { return {send_failed, kApiError, kParseFailed}; }

std::string issue_url(const GitHubIssuesClient& client, std::string_view issue_id) {
  return github_repo_base(client) + "/issues/" + path_segment(issue_id);
}

// Moves the strings out of `labels`, so the caller must not read the names or colours from the
// record afterwards.
std::vector<IssueLabel> labels_of(std::vector<GhLabel>& labels) {
  std::vector<IssueLabel> out;
  for (auto& l : labels) out.push_back({std::move(l.name), std::move(l.color)});
  return out;
}

// An absent list gives no logins. The logins are moved out, leaving the users in the record
// without them.
std::vector<std::string> logins_of(std::optional<std::vector<GhUser>>& users) {
  std::vector<std::string> out;
  if (!users) return out;
  for (auto& u : *users) out.push_back(std::move(u.login));
  return out;
}

json::Array strings(const std::vector<std::string>& texts) {
  json::Array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

std::pair<std::string_view, std::string_view> sort_params(IssueSort sort) {
  switch (sort) {
    case IssueSort::updated_desc: return {"updated", "desc"};
    case IssueSort::updated_asc: return {"updated", "asc"};
    case IssueSort::created_desc: return {"created", "desc"};
    case IssueSort::created_asc: return {"created", "asc"};
  }
  // Reached only for a value outside the enumeration, which then sorts like updated_desc.
  return {"updated", "desc"};
}

// GitHub serves pull requests as issues too; one is no issue here, so that
// editing or closing an "issue" never edits or closes a pull request.
std::optional<AppError> not_an_issue(const GitHubIssuesClient& client, const GhIssue& issue, std::string_view issue_id) {
  if (!issue.pull_request) return std::nullopt;
  return issue_outside_scope(issue_id, client.owner + "/" + client.repo + " (it is a pull request)");
}

// Reading the detail, editing and commenting all go through this fetch, which makes it the one
// place where pull requests are turned away.
Result<GhIssue> fetch_github_issue(const GitHubIssuesClient& client, std::string_view issue_id) {
  auto issue = fetch_tracker_record<GhIssue>(github_issues_client_get(client, issue_url(client, issue_id)),
                                             texts("GitHub Issues request failed"));
  if (!issue) return fail(std::move(issue.error()));
  if (auto refused = not_an_issue(client, *issue, issue_id)) return fail(std::move(*refused));
  return issue;
}

constexpr std::string_view kDropped =
    "GitHub dropped what was asked for (the account may lack push access to the repository)";

// For an account without push access GitHub drops the labels, assignees and
// milestone of a new or edited issue and answers 201 or 200 all the same.
// Compares the answered `issue` with what was asked: the labels and
// assignees a change sets replace the issue's whole set; `milestone` holds
// nothing when it was not asked for, and an empty number for a clear.
CreationCheck check_github_answer(const GhIssue& issue, const std::optional<std::vector<std::string>>& labels,
                                  const std::optional<std::vector<std::string>>& assignees,
                                  std::optional<std::optional<std::int64_t>> milestone) {
  CreationCheck check;
  if (labels) {
    std::vector<std::string> set_labels;
    for (const auto& label : issue.labels) set_labels.push_back(label.name);
    // same_names also notices labels that stayed: asked {"bug"} and answered {"bug", "ui"} reports
    // the labels as not done.
    check.same_names("labels", *labels, set_labels);
  }
  if (assignees) {
    std::vector<std::string> set_logins;
    // An answer without an assignee list counts as nobody assigned.
    for (const auto& user : issue.assignees.value_or(std::vector<GhUser>{})) set_logins.push_back(user.login);
    check.same_names("assignees", *assignees, set_logins);
  }
  if (milestone) {
    const auto set = issue.milestone ? std::optional<std::int64_t>(issue.milestone->number) : std::nullopt;
    // At most one of these two calls records the milestone, since number() acts only on an asked
    // number and cleared() only when there is none. With milestone 5 set in the answer, asking for
    // 3 fails the first and asking for a clear fails the second.
    check.number("milestone", *milestone, set);
    check.cleared("milestone", !*milestone, set.has_value());
  }
  return check;
}

}  // namespace

// Discards the fetched issue and keeps only whether it may be worked on. Writing operations call
// it before they send their change.
Result<void> check_github_issue(const GitHubIssuesClient& client, std::string_view issue_id) {
  if (auto issue = fetch_github_issue(client, issue_id); !issue) return fail(std::move(issue.error()));
  return {};
}

IssueDetail map_github_issue(GhIssue issue, std::vector<IssueComment> comments) {
  IssueDetail out;
  out.id = std::to_string(issue.number);
  out.url = std::move(issue.html_url);
  out.title = std::move(issue.title);
  // Has to be read before the next line moves `state` away.
  out.is_closed = issue.state == "closed";
  out.state = std::move(issue.state);
  out.labels = labels_of(issue.labels);
  out.assignees = logins_of(issue.assignees);
  // An issue without a user gets an empty author.
  out.author = issue.user ? std::move(issue.user->login) : "";
  out.created_at = std::move(issue.created_at);
  out.updated_at = std::move(issue.updated_at);
  out.description = std::move(issue.body);
  out.comments = std::move(comments);
  // The key exists only when a milestone is set, and it holds the title rather than the number.
  if (issue.milestone) out.metadata.insert_or_assign("milestone", std::move(issue.milestone->title));
  return out;
}

// The list counterpart of map_github_issue: a preview of the body and the number of comments take
// the place of the full description and the comments themselves.
IssueInfo map_github_issue_info(GhIssue issue) {
  IssueInfo out;
  out.id = std::to_string(issue.number);
  out.url = std::move(issue.html_url);
  out.title = std::move(issue.title);
  // As in map_github_issue, `state` is compared before it is moved.
  out.is_closed = issue.state == "closed";
  out.state = std::move(issue.state);
  out.labels = labels_of(issue.labels);
  out.assignees = logins_of(issue.assignees);
  out.created_at = std::move(issue.created_at);
  out.updated_at = std::move(issue.updated_at);
  out.body_preview = strip_markdown_preview(issue.body);
  out.comment_count = issue.comments;
  return out;
}

Result<IssueDetail> get_github_issue_detail(const GitHubIssuesClient& client, std::string_view issue_id) {
  const std::string url = issue_url(client, issue_id);
  // Fetched ahead of the comments, so that a pull request or an unknown number is refused without
  // a second request.
  auto issue = fetch_github_issue(client, issue_id);
  if (!issue) return fail(std::move(issue.error()));
  // Comments may span several pages and are gathered into one list, whereas github_list_issues
  // hands out a single page per call.
  auto comments = fetch_tracker_pages<GhComment>(github_issues_client_get(client, url + "/comments?per_page=100"),
                                                 texts("GitHub Issues comments request failed"));
  if (!comments) return fail(std::move(comments.error()));
  std::vector<IssueComment> mapped;
  for (auto& c : *comments) mapped.push_back(map_github_issue_comment(std::move(c)));
  return map_github_issue(std::move(*issue), std::move(mapped));
}

Result<IssueListPage> github_list_issues(const GitHubIssuesClient& client, std::string_view state_filter,
                                         IssueSort sort, const std::optional<std::string>& cursor,
                                         bool assigned_to_me) {
  // A filter other than "open" or "closed" lists issues in both states.
  const std::string_view state = state_filter == "open" ? "open" : state_filter == "closed" ? "closed" : "all";
  const auto [sort_key, direction] = sort_params(sort);
  const std::uint32_t page = page_number(cursor);
  std::string url = github_repo_base(client) + "/issues?state=" + std::string(state) +
                    "&per_page=100&sort=" + std::string(sort_key) + "&direction=" + std::string(direction) +
                    "&page=" + std::to_string(page);
  if (assigned_to_me) {
    // The assignee filter takes a login, so the account behind the client is looked up first. If
    // that fails, the listing fails instead of returning everyone's issues.
    auto user = fetch_tracker_record<GhUser>(github_issues_client_get(client, client.base_url + "/user"),
                                             texts("GitHub user request failed"));
    if (!user) return fail(std::move(user.error()));
    url += "&assignee=" + percent_encode(user->login);
  }
  auto issues =
      fetch_tracker_record<std::vector<GhIssue>>(github_issues_client_get(client, url), texts("GitHub Issues request failed"));
  if (!issues) return fail(std::move(issues.error()));
  IssueListPage out;
  // Counts the entries as received, before pull requests are dropped. If 40 of 100 entries are
  // pull requests, 100 is passed on while 60 issues are returned; counting only the issues would
  // make a full page look like a short one.
  out.next_cursor = next_page_cursor(page, issues->size());
  for (auto& issue : *issues) {
    // GitHub lists pull requests among the issues.
    if (issue.pull_request) continue;
    out.issues.push_back(map_github_issue_info(std::move(issue)));
  }
  out.supported_sorts = all_sorts();
  out.supported_states = base_state_options();
  return out;
}

Result<CreatedIssue> create_github_issue(const GitHubIssuesClient& client, const CreateIssueInput& input) {
  // Labels and assignees are read before the first request, so input that is refused creates
  // nothing.
  auto given_labels = get_create_labels(input);
  if (!given_labels) return fail(std::move(given_labels.error()));
  auto assignees = get_create_assignees(input);
  if (!assignees) return fail(std::move(assignees.error()));
  json::Object body;
  body.insert_or_assign("title", input.title);
  const std::string description = input.description.value_or("");
  std::vector<std::string> labels = std::move(*given_labels);
  std::optional<ChosenTemplate> chosen;
  if (auto issue_type = field_text(input.fields, "issue_type")) {
    // The list is fetched again here, and a position is applied to this new list. A choice that
    // matches no template leaves `chosen` empty, and the issue is made from the description alone.
    chosen = choose_github_issue_template(fetch_github_issue_templates(client), *issue_type);
  }
  if (chosen) {
    // Has to be the prefix that github_form_schema gave the fields, "tmpl0" for the first
    // template, or no answer is found.
    const std::string answers =
        render_github_issue_form_body(input.fields, "tmpl" + std::to_string(chosen->index), chosen->form);
    const std::string text = description.empty() ? answers : description + "\n\n" + answers;
    if (!text.empty()) body.insert_or_assign("body", text);
    for (const auto& label : chosen->form.labels) {
      // The template's labels join those asked for without exact repeats: {"bug"} and a template's
      // {"bug", "triage"} give {"bug", "triage"}. The merged list is also the one checked against
      // the answer, so a template label that GitHub drops is reported as well.
      if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
    }
  } else if (!description.empty()) {
    body.insert_or_assign("body", description);
  }
  // Empty lists are left out of the request.
  if (!labels.empty()) body.insert_or_assign("labels", strings(labels));
  if (!assignees->empty()) body.insert_or_assign("assignees", strings(*assignees));
  const auto milestone = field_number(input.fields, "milestone");
  if (milestone) body.insert_or_assign("milestone", *milestone);
  auto request = with_json_body(github_issues_client_post(client, github_repo_base(client) + "/issues"), body);
  auto issue = fetch_tracker_record<GhIssue>(request, texts("GitHub create issue request failed"));
  if (!issue) return fail(std::move(issue.error()));
  const std::string number = std::to_string(issue->number);
  std::optional<std::optional<std::int64_t>> asked_milestone;
  // Assigned only when there is a number. Assigning an empty `milestone` would still fill the
  // outer optional, and the check would take that for a request to clear.
  if (milestone) asked_milestone = milestone;
  if (auto dropped = check_github_answer(*issue, labels, *assignees, asked_milestone).left_out(number, kDropped)) {
    // The issue exists by now, which is why the error carries its number; creating it again would
    // make a second one.
    return fail(std::move(*dropped));
  }
  return CreatedIssue{number, std::move(issue->html_url)};
}

Result<IssueDetail> github_update_issue(const GitHubIssuesClient& client, std::string_view issue_id,
                                        const UpdateIssueInput& input) {
  // Of the fields asked to be cleared, only these three are accepted; another one ends the edit
  // before a request is sent.
  auto clearable = refuse_unclearable(input.fields, "GitHub", [](std::string_view key) {
    return key == "labels" || key == "assignees" || key == "milestone";
  });
  if (!clearable) return fail(std::move(clearable.error()));
  auto labels = get_update_labels(input);
  if (!labels) return fail(std::move(labels.error()));
  auto assignees = get_update_assignees(input);
  if (!assignees) return fail(std::move(assignees.error()));
  // The last step before the change is put together: input has been checked without a request, and
  // now the number is confirmed to be an issue.
  if (auto checked = check_github_issue(client, issue_id); !checked) return fail(std::move(checked.error()));
  json::Object body;
  if (input.title) body.insert_or_assign("title", *input.title);
  if (input.description) body.insert_or_assign("body", *input.description);
  // Whatever state was asked for is reduced to the two that GitHub takes, "closed" and "open".
  if (input.state) body.insert_or_assign("state", is_closing_state(*input.state, false) ? "closed" : "open");
  // An empty optional keeps the key out of the request and leaves the labels alone, while an empty
  // list is sent as [] and removes them all. Assignees work the same way.
  if (*labels) body.insert_or_assign("labels", strings(**labels));
  if (*assignees) body.insert_or_assign("assignees", strings(**assignees));
  // GitHub takes a null milestone as none.
  std::optional<std::optional<std::int64_t>> milestone;
  // A number sets the milestone and a clear sends null. In the remaining case the key stays out of
  // the request and the milestone goes unchecked.
  if (auto number = field_number(input.fields, "milestone")) {
    body.insert_or_assign("milestone", *number);
    milestone = number;
  } else if (field_cleared(input.fields, "milestone")) {
    body.insert_or_assign("milestone", nullptr);
    // emplace fills the outer optional with an empty inner one, which stands for a clear.
    // Assigning std::nullopt would empty the outer one instead, which stands for not asked.
    milestone.emplace(std::nullopt);
  }
  auto request = with_json_body(github_issues_client_patch(client, issue_url(client, issue_id)), body);
  auto issue = fetch_tracker_record<GhIssue>(request, texts("GitHub update issue request failed"));
  if (!issue) return fail(std::move(issue.error()));
  // Only what was asked is compared: labels, assignees or a milestone that the edit did not
  // mention are passed on as empty optionals and skipped.
  if (auto dropped = check_github_answer(*issue, *labels, *assignees, milestone)
                         .left_out_of_update(std::to_string(issue->number), kDropped)) {
    return fail(std::move(*dropped));
  }
  // The answer to the edit holds no comments, so issue and comments are read again. The change has
  // already been made at this point, and an error from this read does not mean that it failed.
  return get_github_issue_detail(client, issue_id);
}

Result<IssueComment> github_add_comment(const GitHubIssuesClient& client, std::string_view issue_id,
                                        std::string_view body) {
  // GitHub accepts comments on pull requests at this same address, so without the check one could
  // be commented on as if it were an issue.
  if (auto checked = check_github_issue(client, issue_id); !checked) return fail(std::move(checked.error()));
  auto request = with_json_body(github_issues_client_post(client, issue_url(client, issue_id) + "/comments"),
                                json::Object{{"body", std::string(body)}});
  auto comment = fetch_tracker_record<GhComment>(request, texts("GitHub add comment request failed"));
  if (!comment) return fail(std::move(comment.error()));
  // Maps the comment as GitHub stored it, through the same function as the comments of an issue's
  // detail.
  return map_github_issue_comment(std::move(*comment));
}

}  // namespace quaverlin::trackers
