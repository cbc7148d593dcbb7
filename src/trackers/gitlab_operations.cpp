#include "trackers/gitlab_operations.hpp"

#include <algorithm>
#include <future>

#include "json/write.hpp"
#include "text/unicode_chars.hpp"
#include "trackers/creation_checks.hpp"
#include "trackers/list_paging.hpp"
#include "trackers/record_rules.hpp"

namespace quaverlin::trackers {

namespace {

constexpr std::string_view kApiError = "GitLab Issues API error";
constexpr std::string_view kParseFailed = "Failed to parse GitLab Issues response";

AnswerTexts texts(std::string_view send_failed) { return {send_failed, kApiError, kParseFailed}; }

std::string issues_base(const GitLabIssuesClient& client) { return gitlab_project_base(client) + "/issues"; }

std::string issue_url(const GitLabIssuesClient& client, std::string_view issue_id) {
  return issues_base(client) + "/" + path_segment(issue_id);
}

template <class R>
void fill_common(R& out, GlIssue& issue) {
  out.id = std::to_string(issue.iid);
  out.url = std::move(issue.web_url);
  out.title = std::move(issue.title);
  out.is_closed = issue.state == "closed";
  out.state = std::move(issue.state);
  if (issue.labels) {
    for (auto& name : *issue.labels) out.labels.push_back({std::move(name), std::nullopt});
  }
  if (issue.assignees) {
    for (auto& user : *issue.assignees) out.assignees.push_back(std::move(user.username));
  }
  out.created_at = std::move(issue.created_at);
  out.updated_at = std::move(issue.updated_at);
}

std::pair<std::string_view, std::string_view> sort_params(IssueSort sort) {
  switch (sort) {
    case IssueSort::updated_desc: return {"updated_at", "desc"};
    case IssueSort::updated_asc: return {"updated_at", "asc"};
    case IssueSort::created_desc: return {"created_at", "desc"};
    case IssueSort::created_asc: return {"created_at", "asc"};
  }
  return {"updated_at", "desc"};
}

// The assignees as GitLab's user ids: a decimal text is one already, any
// other text a username, looked up. GitLab replaces the whole list with the
// one sent, so a name that maps to no user fails the change instead of being
// left out (an empty list unassigns everyone).
Result<json::Array> assignee_ids(const GitLabIssuesClient& client, const std::vector<std::string>& assignees) {
  json::Array out;
  for (const auto& text : assignees) {
    if (auto id = parse_decimal_integer(text)) {
      out.emplace_back(static_cast<long long>(*id));
      continue;
    }
    auto users = fetch_tracker_record<std::vector<GlUser>>(
        gitlab_issues_client_get(client, client.base_url + "/users?username=" + percent_encode(text)),
        texts("GitLab users request failed"));
    if (!users) return fail(std::move(users.error()));
    const auto user = std::find_if(users->begin(), users->end(), [](const GlUser& u) { return u.id.has_value(); });
    if (user == users->end()) return fail(AppError::invalid_operation("No GitLab user named \"" + text + "\" to assign"));
    out.emplace_back(static_cast<long long>(*user->id));
  }
  return out;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ",";
    out += t;
  }
  return out;
}

// The label names of a comma-separated list as GitLab reads it: each piece
// without white space at its ends, empty pieces left out.
std::vector<std::string> label_names(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view piece = text::trim_white_space(list.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

IssueDetail map_gitlab_issue(GlIssue issue, std::vector<IssueComment> comments) {
  IssueDetail out;
  fill_common(out, issue);
  out.description = std::move(issue.description);
  out.author = issue.author ? std::move(issue.author->username) : "";
  out.comments = std::move(comments);
  if (issue.milestone) out.metadata.insert_or_assign("milestone", std::move(issue.milestone->title));
  if (issue.due_date) out.metadata.insert_or_assign("due_date", std::move(*issue.due_date));
  if (issue.weight) out.metadata.insert_or_assign("weight", static_cast<long long>(*issue.weight));
  return out;
}

IssueInfo map_gitlab_issue_info(GlIssue issue) {
  IssueInfo out;
  fill_common(out, issue);
  out.body_preview = strip_markdown_preview(issue.description);
  return out;
}

Result<IssueDetail> get_gitlab_issue_detail(const GitLabIssuesClient& client, std::string_view issue_id) {
  const std::string url = issue_url(client, issue_id);
  auto issue = fetch_tracker_record<GlIssue>(gitlab_issues_client_get(client, url), texts("GitLab Issues request failed"));
  if (!issue) return fail(std::move(issue.error()));
  auto notes = fetch_tracker_pages<GlNote>(gitlab_issues_client_get(client, url + "/notes?per_page=100&sort=asc"),
                                           texts("GitLab Issues notes request failed"));
  if (!notes) return fail(std::move(notes.error()));
  std::vector<IssueComment> comments;
  for (auto& note : *notes) {
    if (auto comment = map_gitlab_issue_note(std::move(note))) comments.push_back(std::move(*comment));
  }
  return map_gitlab_issue(std::move(*issue), std::move(comments));
}

Result<std::vector<std::string>> list_gitlab_board_labels(const GitLabIssuesClient& client) {
  if (!client.use_board_statuses) return std::vector<std::string>{};
  const std::string boards_url = gitlab_project_base(client) + "/boards";
  auto boards = fetch_tracker_record<std::vector<GlBoard>>(gitlab_issues_client_get(client, boards_url),
                                                           texts("GitLab boards request failed"));
  if (!boards) return fail(std::move(boards.error()));
  if (boards->empty()) return std::vector<std::string>{};
  auto lists = fetch_tracker_record<std::vector<GlBoardList>>(
      gitlab_issues_client_get(client, boards_url + "/" + std::to_string(boards->front().id) + "/lists"),
      texts("GitLab board lists request failed"));
  if (!lists) return fail(std::move(lists.error()));
  std::vector<std::string> names;
  for (auto& list : *lists) {
    if (list.label) names.push_back(std::move(list.label->name));
  }
  return names;
}

Result<IssueListPage> gitlab_list_issues(const GitLabIssuesClient& client, std::string_view state_filter,
                                         IssueSort sort, const std::optional<std::string>& cursor,
                                         bool assigned_to_me) {
  std::optional<std::string_view> label;
  std::string_view state = "all";
  if (state_filter.starts_with("label:")) {
    label = state_filter.substr(6);
    state = "opened";
  } else if (state_filter == "open") {
    state = "opened";
  } else if (state_filter == "closed") {
    state = "closed";
  }
  const auto [order_by, direction] = sort_params(sort);
  const std::uint32_t page = page_number(cursor);
  std::string url = issues_base(client) + "?state=" + std::string(state) + "&per_page=100&order_by=" +
                    std::string(order_by) + "&sort=" + std::string(direction) + "&page=" + std::to_string(page);
  if (label) url += "&labels=" + percent_encode(*label);
  if (assigned_to_me) url += "&scope=assigned_to_me";
  auto board = std::async(std::launch::async, [&client] { return list_gitlab_board_labels(client); });
  auto issues = fetch_tracker_record<std::vector<GlIssue>>(gitlab_issues_client_get(client, url),
                                                           texts("GitLab Issues request failed"));
  auto labels = board.get();
  if (!issues) return fail(std::move(issues.error()));
  IssueListPage out;
  out.next_cursor = next_page_cursor(page, issues->size());
  for (auto& issue : *issues) out.issues.push_back(map_gitlab_issue_info(std::move(issue)));
  out.supported_sorts = all_sorts();
  out.supported_states = base_state_options();
  if (labels) {
    for (const auto& name : *labels) out.supported_states.push_back({"label:" + name, name});
  } else {
    tracker_log()->warn("GitLab board lists could not be read: {}", labels.error().text());
  }
  return out;
}

namespace {

constexpr std::string_view kDropped =
    "GitLab dropped what was asked for (the account may lack the permission to set it)";

// The labels named by the comma-separated list under `key` of `body`, if any.
std::optional<std::vector<std::string>> sent_labels(const json::Object& body, std::string_view key) {
  const json::Value* list = body.find(key);
  if (list == nullptr || !list->is_string()) return std::nullopt;
  return label_names(list->as_string());
}

// GitLab leaves out, without an error, the labels, assignees and milestone
// that the account may not set, of a new issue and of an edit alike. Compares
// the answered `issue` with the `body` sent. The labels and assignees an edit
// sets (`replaces`) are the issue's whole set after it; those of a new issue
// need only be among its set. A milestone id 0 is a clear.
bool holds_quick_actions(const json::Object& body) {
  const json::Value* description = body.find("description");
  if (description == nullptr || !description->is_string()) return false;
  const std::string& text = description->as_string();
  for (std::size_t start = 0; start < text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    if (text.compare(start, 1, "/") == 0) return true;
    start = end + 1;
  }
  return false;
}

CreationCheck check_gitlab_answer(const GlIssue& issue, const json::Object& body, bool replaces) {
  CreationCheck check;
  const auto set_labels = issue.labels.value_or(std::vector<std::string>{});
  if (auto labels = sent_labels(body, "labels")) {
    if (replaces) {
      check.same_names("labels", *labels, set_labels);
    } else {
      check.names("labels", *labels, set_labels);
    }
  }
  if (auto added = sent_labels(body, "add_labels")) check.names("labels", *added, set_labels);
  if (auto removed = sent_labels(body, "remove_labels")) check.absent_names("labels", *removed, set_labels);
  if (const json::Value* ids = body.find("assignee_ids"); ids != nullptr && ids->is_array()) {
    std::vector<std::string> asked;
    for (const auto& id : ids->as_array()) asked.push_back(json::to_string(id));
    std::vector<std::string> set;
    for (const auto& user : issue.assignees.value_or(std::vector<GlUser>{})) {
      if (user.id) set.push_back(std::to_string(*user.id));
    }
    if (replaces) {
      check.same_names("assignees", asked, set);
    } else {
      check.names("assignees", asked, set);
    }
  }
  if (const json::Value* milestone = body.find("milestone_id"); milestone != nullptr && milestone->is_number()) {
    const std::string asked = json::to_string(*milestone);
    const auto set = issue.milestone ? issue.milestone->id : std::nullopt;
    if (asked == "0") {
      check.cleared("milestone", true, set.has_value());
    } else {
      check.number("milestone", parse_decimal_integer(asked), set);
    }
  }
  return check;
}

}  // namespace

Result<CreatedIssue> create_gitlab_issue(const GitLabIssuesClient& client, const CreateIssueInput& input) {
  auto labels = get_create_labels(input);
  if (!labels) return fail(std::move(labels.error()));
  auto named = get_create_assignees(input);
  if (!named) return fail(std::move(named.error()));
  json::Object body;
  body.insert_or_assign("title", input.title);
  if (input.description) body.insert_or_assign("description", *input.description);
  if (!labels->empty()) body.insert_or_assign("labels", joined(*labels));
  auto ids = assignee_ids(client, *named);
  if (!ids) return fail(std::move(ids.error()));
  if (!ids->empty()) body.insert_or_assign("assignee_ids", std::move(*ids));
  const auto milestone = field_number(input.fields, "milestone");
  if (milestone) body.insert_or_assign("milestone_id", *milestone);
  if (auto due = field_text(input.fields, "due_date")) body.insert_or_assign("due_date", *due);
  if (auto weight = field_number(input.fields, "weight")) body.insert_or_assign("weight", *weight);
  if (auto type = field_text(input.fields, "issue_type")) body.insert_or_assign("issue_type", *type);
  auto request = with_json_body(gitlab_issues_client_post(client, issues_base(client)), body);
  auto issue = fetch_tracker_record<GlIssue>(request, texts("GitLab create issue request failed"));
  if (!issue) return fail(std::move(issue.error()));
  const std::string iid = std::to_string(issue->iid);
  if (auto dropped = check_gitlab_answer(*issue, body, false).left_out(iid, kDropped)) return fail(std::move(*dropped));
  return CreatedIssue{iid, std::move(issue->web_url)};
}

namespace {

// The board lists' labels for a change that moves the issue between lists
// or keeps it on its list. Without them it is not known which labels hold
// the status: the change is refused rather than sent, as it could leave the
// issue on two lists or take it off its list.
Result<std::vector<std::string>> board_lists_for_change(const GitLabIssuesClient& client) {
  auto board = list_gitlab_board_labels(client);
  if (!board) {
    return fail(board.error().with_text("GitLab board lists could not be read, so nothing was changed: " +
                                        board.error().text()));
  }
  return board;
}

// Moves the issue to the board list of `status`: the other lists' labels go.
Result<void> apply_board_status(const GitLabIssuesClient& client, json::Object& body, const std::string& status) {
  auto board = board_lists_for_change(client);
  if (!board) return fail(std::move(board.error()));
  const std::vector<std::string>& lists = *board;
  auto is_list = [&](const std::string& name) { return std::find(lists.begin(), lists.end(), name) != lists.end(); };
  json::Value* labels = body.find("labels");
  if (labels == nullptr) {
    // GitLab removes after it adds: the target list's label must not be
    // among those removed, or the issue would leave every list.
    std::vector<std::string> others;
    for (const auto& name : lists) {
      if (name != status) others.push_back(name);
    }
    if (!others.empty()) body.insert_or_assign("remove_labels", joined(others));
    body.insert_or_assign("add_labels", status);
    return {};
  }
  std::vector<std::string> kept;
  std::string_view rest = labels->as_string();
  while (true) {
    const auto comma = rest.find(',');
    const std::string piece(rest.substr(0, comma));
    if (!piece.empty() && !is_list(piece)) kept.push_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  kept.push_back(status);
  *labels = joined(kept);
  return {};
}

// The labels to send for a change of the labels alone: GitLab replaces the
// whole set, and the edit form holds the board lists' labels apart (as the
// status), so the issue's current list labels are kept unless `labels`
// names a list itself. Without the board lists or the issue's labels the
// change is refused rather than sent, as it could take the issue off its list.
Result<std::vector<std::string>> keep_board_status(const GitLabIssuesClient& client, std::string_view issue_id,
                                                   std::vector<std::string> labels) {
  auto board = board_lists_for_change(client);
  if (!board) return fail(std::move(board.error()));
  auto is_list = [&](std::string_view name) { return std::find(board->begin(), board->end(), name) != board->end(); };
  if (board->empty() || std::any_of(labels.begin(), labels.end(), is_list)) return labels;
  auto issue = fetch_tracker_record<GlIssue>(gitlab_issues_client_get(client, issue_url(client, issue_id)),
                                             texts("GitLab Issues request failed"));
  if (!issue) return fail(std::move(issue.error()));
  for (auto& name : issue->labels.value_or(std::vector<std::string>{})) {
    if (is_list(name)) labels.push_back(std::move(name));
  }
  return labels;
}

}  // namespace

Result<IssueDetail> gitlab_update_issue(const GitLabIssuesClient& client, std::string_view issue_id,
                                        const UpdateIssueInput& input) {
  // A board status kept from when the project used board statuses names a
  // board list that is no status any more: it is refused before anything is
  // sent, rather than answered as done after a bare "reopen".
  if (input.state && input.state->starts_with("label:") && !client.use_board_statuses) {
    return fail(AppError::invalid_operation("Board statuses are off for this project: \"" + *input.state +
                                            "\" cannot be set"));
  }
  auto clearable = refuse_unclearable(input.fields, "GitLab", [](std::string_view key) {
    return key == "labels" || key == "assignees" || key == "milestone" || key == "due_date" || key == "weight";
  });
  if (!clearable) return fail(std::move(clearable.error()));
  auto labels = get_update_labels(input);
  if (!labels) return fail(std::move(labels.error()));
  auto named = get_update_assignees(input);
  if (!named) return fail(std::move(named.error()));
  std::optional<json::Array> assignees;
  if (*named) {
    auto ids = assignee_ids(client, **named);
    if (!ids) return fail(std::move(ids.error()));
    assignees = std::move(*ids);
  }
  json::Object body;
  if (input.title) body.insert_or_assign("title", *input.title);
  if (input.description) body.insert_or_assign("description", *input.description);
  if (input.state) body.insert_or_assign("state_event", is_closing_state(*input.state, false) ? "close" : "reopen");
  if (*labels) body.insert_or_assign("labels", joined(**labels));
  if (auto status = field_text(input.fields, "status"); status && client.use_board_statuses) {
    if (auto moved = apply_board_status(client, body, *status); !moved) return fail(std::move(moved.error()));
  } else if (input.state && input.state->starts_with("label:")) {
    // A board status moves the open issue into that board list.
    if (auto moved = apply_board_status(client, body, input.state->substr(6)); !moved) {
      return fail(std::move(moved.error()));
    }
  } else if (*labels && client.use_board_statuses) {
    auto kept = keep_board_status(client, issue_id, **labels);
    if (!kept) return fail(std::move(kept.error()));
    body.insert_or_assign("labels", joined(*kept));
  }
  // GitLab's own clears: the milestone id 0, an empty due date, a null weight.
  if (auto milestone = field_number(input.fields, "milestone")) {
    body.insert_or_assign("milestone_id", *milestone);
  } else if (field_cleared(input.fields, "milestone")) {
    body.insert_or_assign("milestone_id", 0LL);
  }
  if (auto due = field_text(input.fields, "due_date")) {
    body.insert_or_assign("due_date", *due);
  } else if (field_cleared(input.fields, "due_date")) {
    body.insert_or_assign("due_date", "");
  }
  if (auto weight = field_number(input.fields, "weight")) {
    body.insert_or_assign("weight", *weight);
  } else if (field_cleared(input.fields, "weight")) {
    body.insert_or_assign("weight", nullptr);
  }
  if (assignees) body.insert_or_assign("assignee_ids", std::move(*assignees));
  auto request = with_json_body(gitlab_issues_client_put(client, issue_url(client, issue_id)), body);
  auto issue = fetch_tracker_record<GlIssue>(
      request, {"GitLab update issue request failed", "GitLab update issue failed", kParseFailed});
  if (!issue) return fail(std::move(issue.error()));
  // A description's quick actions (a line "/label ~x") change the sets on
  // their own: then only what was asked is looked for.
  const bool replaces = !holds_quick_actions(body);
  if (auto dropped = check_gitlab_answer(*issue, body, replaces).left_out_of_update(std::to_string(issue->iid), kDropped)) {
    return fail(std::move(*dropped));
  }
  return get_gitlab_issue_detail(client, issue_id);
}

Result<IssueComment> gitlab_add_comment(const GitLabIssuesClient& client, std::string_view issue_id,
                                        std::string_view body) {
  auto request = with_json_body(gitlab_issues_client_post(client, issue_url(client, issue_id) + "/notes"),
                                json::Object{{"body", std::string(body)}});
  auto note = fetch_tracker_record<GlNote>(request, texts("GitLab add comment request failed"));
  if (!note) return fail(std::move(note.error()));
  if (auto comment = map_gitlab_issue_note(std::move(*note))) return std::move(*comment);
  return fail(AppError::forge("GitLab answered the new comment with a system note"));
}

}  // namespace quaverlin::trackers
