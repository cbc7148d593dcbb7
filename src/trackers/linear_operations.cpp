/*
 * Reads, lists, creates, changes and comments on Linear issues, each request going through
 * linear_graphql_request. An issue id can name an issue of any team, so the operations on one
 * issue confirm its team before they return or change anything, while the listing filters by the
 * team's key. Create and update first refuse field values Linear cannot take and turn label names
 * into ids; MutationInput then assembles a mutation from the inputs given. Answers are moved into
 * the shared issue records, and lists of labels and comments are followed page by page up to
 * ListBounds.
 */
#include "trackers/linear_operations.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "json/write.hpp"
#include "text/utf8.hpp"
#include "trackers/linear_graphql.hpp"
#include "trackers/list_paging.hpp"

namespace quaverlin::trackers {

namespace {

// The `team` is asked for so that get_linear_issue_detail can check it, and the `pageInfo` of the
// comments so that read_later_comments knows whether and where to go on.
constexpr std::string_view kIssueQuery = R"(query($id: String!) {
            issue(id: $id) {
                identifier
                url
                title
                description
                state { name type }
                labels { nodes { id name color } }
                assignee { name }
                creator { name }
                priority
                estimate
                dueDate
                createdAt
                updatedAt
                team { id key }
                comments(first: 100) {
                    nodes {
                        id
                        body
                        user { name }
                        createdAt
                    }
                    pageInfo {
                        hasNextPage
                        endCursor
                    }
                }
            }
        })";

// Asks for the same comment members as kIssueQuery, because the nodes of both end up in one list.
// A member added to one belongs in the other.
constexpr std::string_view kCommentsPageQuery = R"(query($id: String!, $after: String) {
            issue(id: $id) {
                comments(first: 100, after: $after) {
                    nodes {
                        id
                        body
                        user { name }
                        createdAt
                    }
                    pageInfo {
                        hasNextPage
                        endCursor
                    }
                }
            }
        })";

constexpr std::string_view kIssueTeamQuery = R"(query($id: String!) {
            issue(id: $id) {
                team { id key }
            }
        })";

// Used when an update must compare the issue's present state with the one asked for; the plain
// check does without the state.
constexpr std::string_view kIssueTeamStateQuery = R"(query($id: String!) {
            issue(id: $id) {
                team { id key }
                state { name type }
            }
        })";

// Leaves out team and comments: the filter already keeps to the connected team, and a list entry
// shows no comments.
constexpr std::string_view kListQuery =
    R"(query($filter: IssueFilter!, $orderBy: PaginationOrderBy!, $after: String) {
                issues(filter: $filter, orderBy: $orderBy, first: 100, after: $after) {
                    nodes {
                        identifier
                        url
                        title
                        description
                        state { name type }
                        labels { nodes { id name color } }
                        assignee { name }
                        creator { name }
                        createdAt
                        updatedAt
                    }
                    pageInfo {
                        hasNextPage
                        endCursor
                    }
                }
            })";

constexpr std::string_view kStatesQuery = R"(query($teamKey: String!) {
                team(id: $teamKey) {
                    states { nodes { id name type } }
                }
            })";

// Creating an issue takes the team's id, while the client may hold just its key.
constexpr std::string_view kTeamIdQuery = R"(query($teamKey: String!) {
            team(id: $teamKey) { id }
        })";

// Linear's most per page, where it would answer 50.
constexpr std::string_view kTeamLabelsQuery = R"(query($teamKey: String!, $after: String) {
            team(id: $teamKey) {
                labels(first: 250, after: $after) {
                    nodes { id name }
                    pageInfo { hasNextPage endCursor }
                }
            }
        })";

// Workspace labels belong to no team, and the team's list leaves them out.
constexpr std::string_view kWorkspaceLabelsQuery = R"(query($after: String) {
            issueLabels(first: 250, after: $after, filter: { team: { null: true } }) {
                nodes { id name }
                pageInfo { hasNextPage endCursor }
            }
        })";

// `labelIds` replaces the whole set of labels on the issue; it does not add to it.
constexpr std::string_view kLabelsMutation = R"(mutation($issueId: String!, $labelIds: [String!]!) {
                issueUpdate(id: $issueId, input: { labelIds: $labelIds }) { success }
            })";

constexpr std::string_view kCommentMutation = R"(mutation($issueId: String!, $body: String!) {
            commentCreate(input: { issueId: $issueId, body: $body }) {
                success
                comment { id body user { name } createdAt }
            }
        })";

// Linear files an issue marked as a duplicate among the closed ones.
bool is_closed_type(const std::optional<std::string>& type) {
  return type == "completed" || type == "canceled" || type == "duplicate";
}

// A state that closing moves an issue into: never the one of duplicates,
// which Linear sets when an issue is marked as a duplicate of another.
bool is_close_target(const std::optional<std::string>& type) { return type == "completed" || type == "canceled"; }

// Fills what the detail and the list entry have in common by moving it out of `issue`. Afterwards
// callers may use just the members left alone here: description, creator, comments, priority,
// estimate and due date.
template <class R>
void fill_common(R& out, LinearIssue& issue) {
  out.id = std::move(issue.identifier);
  out.url = std::move(issue.url);
  out.title = std::move(issue.title);
  out.is_closed = is_closed_type(issue.state.type);
  out.state = std::move(issue.state.name);
  for (auto& label : issue.labels.nodes) out.labels.push_back({std::move(label.name), std::move(label.color)});
  // Linear has at most one assignee per issue, so the shared list gets one name or stays empty.
  if (issue.assignee) out.assignees.push_back(std::move(issue.assignee->name));
  out.created_at = std::move(issue.created_at);
  out.updated_at = std::move(issue.updated_at);
}

// Cuts a number to its whole part as text: 2.0 gives "2", 2.9 gives "2" and -0.5 gives "0".
// Converting a double outside the integer's range is undefined behaviour in C++, so NaN and
// out-of-range values are dealt with before the cast.
std::string truncated_decimal(double value) {
  if (std::isnan(value)) return "0";
  // The literal is 2^63, one more than the largest std::int64_t, hence the test with `>=`. An
  // input of 1e30 gives "9223372036854775807".
  if (value >= 9.2233720368547758e18) return std::to_string(std::numeric_limits<std::int64_t>::max());
  if (value <= -9.2233720368547758e18) return std::to_string(std::numeric_limits<std::int64_t>::min());
  return std::to_string(static_cast<std::int64_t>(value));
}

IssueComment map_comment(LinearComment comment) {
  // A comment without a user gets an empty author name.
  return {std::move(comment.id), comment.user ? std::move(comment.user->name) : "", std::move(comment.body),
          std::move(comment.created_at)};
}

// A JSON number of any kind as a double; nothing for any other value.
std::optional<double> field_float(const FieldValues& fields, std::string_view key) {
  const auto found = fields.find(std::string(key));
  if (found == fields.end() || !found->second.is_number()) return std::nullopt;
  return found->second.as_double();
}

// An estimate as Linear takes it: a whole number of points (its inputs
// declare an Int); nothing when none is given, a refusal for a fraction.
Result<std::optional<long long>> whole_estimate(const FieldValues& fields) {
  const auto value = field_float(fields, "estimate");
  if (!value) return std::optional<long long>();
  constexpr double kLargest = 9007199254740992.0;  // 2^53: every whole number below is exact
  // 3.0 passes and becomes 3, while 2.5 is refused because its whole part differs from it. The
  // tests for finiteness and size also make the cast below well defined.
  if (!std::isfinite(*value) || std::trunc(*value) != *value || std::fabs(*value) > kLargest) {
    // The refusal quotes the value from the original JSON. `at` finds it, since field_float has
    // just read a number under this key.
    return fail(AppError::invalid_operation(
        fmt::format("A Linear estimate is a whole number of points (not {})", json::to_string(fields.at("estimate")))));
  }
  return std::optional<long long>(static_cast<long long>(*value));
}

json::Array strings(const std::vector<std::string>& texts) {
  json::Array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// The pieces of a mutation's input: fragments, declarations and variables.
struct MutationInput {
  std::vector<std::string> fragments;
  std::vector<std::string> declarations;
  json::Object variables;

  // Keeps the three collections in step. add("title", "String!", "Fix") yields the fragment
  // "title: $title", the declaration "$title: String!" and the variable title = "Fix". The value
  // travels as a variable and so needs no quoting inside the document. A name must be added once
  // at most: a second call would replace the variable but repeat the fragment and the declaration.
  void add(std::string_view name, std::string_view type, json::Value value) {
    fragments.push_back(std::string(name) + ": $" + std::string(name));
    declarations.push_back("$" + std::string(name) + ": " + std::string(type));
    variables.insert_or_assign(std::string(name), std::move(value));
  }
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// An issue id names an issue of any team of the workspace: only the
// connected team's issues are found (the team by its key, as the listing
// filters it, or by its id).
std::optional<AppError> outside_team(const LinearClient& client, const std::optional<LinearTeamRef>& team,
                                     std::string_view issue_id) {
  // An issue for which no team came back is refused as well, as if it belonged to another team.
  if (team && (team->key == client.team_key || team->id == client.team_key)) return std::nullopt;
  return issue_outside_scope(issue_id, "Linear team " + client.team_key);
}

// Every page of one list of labels into `out`, up to the bound every list
// reader keeps; the first failing page fails the read.
template <class Data, class Pick>
Result<void> read_labels(const LinearClient& client, std::string_view query, json::Object variables, Pick pick,
                         std::vector<LinearLabel>& out) {
  // The bounds limit both the number of pages and the number of labels, so a very long list cannot
  // keep the loop running.
  const ListBounds bounds;
  for (std::size_t pages = 1;; ++pages) {
    auto data = linear_graphql_request<Data>(client, query, variables);
    if (!data) return fail(std::move(data.error()));
    // `pick` returns a reference into `data`, so the labels are moved out of the answer without a
    // copy of the page. The reference ends with this round of the loop.
    LabelConnection& page = pick(*data);
    for (auto& label : page.nodes) out.push_back(std::move(label));
    const auto& info = page.page_info;
    // A further page needs both the flag and a cursor. Going on without a cursor would send the
    // same variables again and read the same page.
    if (!info || !info->has_next_page || !info->end_cursor) return {};
    // Tested after a page has been added in full and just when more would follow: a list that ends
    // exactly at the bound is not logged as cut, and `out` may go past the bound by part of a
    // page. Entries that `out` held before the call count too.
    if (pages == bounds.pages || out.size() >= bounds.items) {
      tracker_log()->warn("Linear labels were cut after {} entries on {} pages", out.size(), pages);
      return {};
    }
    // Replaces the cursor of the round before; the other variables stay as they were.
    variables.insert_or_assign("after", *info->end_cursor);
  }
}

// Formats names for a message: bug and ui become "bug", "ui".
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "\"" : ", \"") + t + "\"";
  return out;
}

// Linear sets labels by id, while agents name them. Each entry is the id of
// a label of the team or the workspace, else the name of one in any letter
// case (the team's first); the entries that are neither are refused, all
// named, before anything is sent.
Result<std::vector<std::string>> linear_label_ids(const LinearClient& client, const std::vector<std::string>& wanted) {
  // An empty list needs no lookup. It is returned as it is and, in an update, takes every label
  // off the issue.
  if (wanted.empty()) return wanted;
  // Holds the team's labels first and the workspace's after them. The searches below take the
  // first match, so this order is what gives the team's label precedence when both have one of the
  // same name.
  std::vector<LinearLabel> known;
  auto team = read_labels<TeamLabelPageData>(client, kTeamLabelsQuery, json::Object{{"teamKey", client.team_key}},
                                             [](TeamLabelPageData& d) -> LabelConnection& { return d.team.labels; }, known);
  if (!team) return fail(std::move(team.error()));
  auto workspace = read_labels<WorkspaceLabelPageData>(
      client, kWorkspaceLabelsQuery, json::Object{},
      [](WorkspaceLabelPageData& d) -> LabelConnection& { return d.issue_labels; }, known);
  if (!workspace) return fail(std::move(workspace.error()));
  std::vector<std::string> ids;
  std::vector<std::string> unknown;
  for (const auto& entry : wanted) {
    const std::string lower = text::lowercase_unicode(entry);
    // Ids are tried over the whole list before any name, so an entry that is one label's id cannot
    // be taken for another label's name.
    auto found = std::find_if(known.begin(), known.end(), [&](const LinearLabel& l) { return l.id == entry; });
    if (found == known.end()) {
      found = std::find_if(known.begin(), known.end(),
                           [&](const LinearLabel& l) { return text::lowercase_unicode(l.name) == lower; });
    }
    if (found == known.end()) {
      // Collected rather than refused at once, so that one message can name every entry that
      // matched nothing.
      unknown.push_back(entry);
    } else if (std::find(ids.begin(), ids.end(), found->id) == ids.end()) {
      // Added once per label: the entries "Bug" and "bug" lead to the same id, which is sent a
      // single time.
      ids.push_back(found->id);
    }
  }
  if (!unknown.empty()) {
    return fail(AppError::invalid_operation("No label " + quoted_list(unknown) + " in Linear team " + client.team_key +
                                            " or its workspace"));
  }
  return ids;
}

}  // namespace

namespace {

// The issue's team, and its workflow state when `with_state`, once the team
// is known to be the connected one.
Result<IssueTeam> fetch_team_issue(const LinearClient& client, std::string_view issue_id, bool with_state) {
  // The state is asked for just when the caller needs it. Without it, the `state` of the returned
  // record is not to be relied on.
  auto data = linear_graphql_request<IssueTeamData>(client, with_state ? kIssueTeamStateQuery : kIssueTeamQuery,
                                                    json::Object{{"id", std::string(issue_id)}});
  if (!data) return fail(std::move(data.error()));
  // An issue of another team gets the same kind of answer as in every other operation here, made
  // by outside_team, and none of its content is returned.
  if (auto refused = outside_team(client, data->issue.team, issue_id)) return fail(std::move(*refused));
  return std::move(data->issue);
}

}  // namespace

Result<void> check_linear_team(const LinearClient& client, std::string_view issue_id) {
  // Discards the issue and passes on just whether the check held.
  if (auto issue = fetch_team_issue(client, issue_id, false); !issue) return fail(std::move(issue.error()));
  return {};
}

namespace {

// The pages of comments after the first, up to the bound every list reader
// keeps; the first failing page fails the read.
Result<void> read_later_comments(const LinearClient& client, std::string_view issue_id, CommentConnection& comments) {
  const ListBounds bounds;
  // Counting starts at 1 because the first page came with the issue itself.
  for (std::size_t pages = 1;; ++pages) {
    // Refers to the page info kept in `comments`, which the end of each round replaces, so every
    // round judges the page read last.
    const auto& info = comments.page_info;
    if (!info || !info->has_next_page || !info->end_cursor) return {};
    if (pages == bounds.pages || comments.nodes.size() >= bounds.items) {
      tracker_log()->warn("Linear comments were cut after {} entries on {} pages", comments.nodes.size(), pages);
      return {};
    }
    auto page = linear_graphql_request<IssueCommentsData>(
        client, kCommentsPageQuery, json::Object{{"id", std::string(issue_id)}, {"after", *info->end_cursor}});
    if (!page) return fail(std::move(page.error()));
    auto& more = page->issue.comments;
    for (auto& comment : more.nodes) {
      // Comments are cut at the bound itself, within a page if need be. Were the bound 250 with
      // pages of 100, the third page would give its first 50 comments.
      if (comments.nodes.size() == bounds.items) {
        tracker_log()->warn("Linear comments were cut after {} entries", comments.nodes.size());
        return {};
      }
      comments.nodes.push_back(std::move(comment));
    }
    // Taken over after the nodes, and needed for the loop to advance: with the old page info the
    // same cursor would be sent again.
    comments.page_info = std::move(more.page_info);
  }
}

}  // namespace

IssueDetail convert_linear_issue_to_detail(LinearIssue issue) {
  IssueDetail out;
  // Must come first or at least not be followed by reads of what it moves; the members used below
  // are ones it leaves untouched.
  fill_common(out, issue);
  out.description = std::move(issue.description);
  out.author = issue.creator ? std::move(issue.creator->name) : "";
  if (issue.comments) {
    for (auto& c : issue.comments->nodes) out.comments.push_back(map_comment(std::move(c)));
  }
  // Stored as text, since the form compares it with its option ids. A priority of 0 is stored too,
  // as "0", and means that none is set.
  if (issue.priority) out.metadata.insert_or_assign("priority", truncated_decimal(*issue.priority));
  if (issue.estimate) {
    // JSON has no way to write infinity or NaN, so such an estimate is stored as null.
    out.metadata.insert_or_assign("estimate", std::isfinite(*issue.estimate) ? json::Value(*issue.estimate) : json::Value());
  }
  if (issue.due_date) out.metadata.insert_or_assign("due_date", std::move(*issue.due_date));
  return out;
}

IssueInfo convert_linear_issue_to_info(LinearIssue issue) {
  IssueInfo out;
  fill_common(out, issue);
  // The list shows a short plain preview in place of the description, so the Markdown is stripped
  // here.
  out.body_preview = strip_markdown_preview(issue.description);
  return out;
}

// Builds Linear's filter object. "open" and "closed" compare the state's type, any other text must
// equal a state's name exactly, and an empty filter sets no condition on the state. For "closed"
// the result holds {"state": {"type": {"in": ["completed", "canceled", "duplicate"]}}} beside the
// team.
json::Object linear_list_filter(std::string_view team_key, std::string_view state_filter, bool assigned_to_me) {
  json::Object filter;
  filter.insert_or_assign("team", json::Object{{"key", json::Object{{"eq", std::string(team_key)}}}});
  // The same types as in is_closed_type. If the two differed, a listing of open issues could hold
  // entries marked as closed.
  const json::Array closed_types{"completed", "canceled", "duplicate"};
  if (state_filter == "open") {
    filter.insert_or_assign("state", json::Object{{"type", json::Object{{"nin", closed_types}}}});
  } else if (state_filter == "closed") {
    filter.insert_or_assign("state", json::Object{{"type", json::Object{{"in", closed_types}}}});
  } else if (!state_filter.empty()) {
    filter.insert_or_assign("state", json::Object{{"name", json::Object{{"eq", std::string(state_filter)}}}});
  }
  // `isMe` stands for the account the request is signed in as, so no user id has to be looked up.
  if (assigned_to_me) filter.insert_or_assign("assignee", json::Object{{"isMe", json::Object{{"eq", true}}}});
  return filter;
}

std::string_view linear_list_query() { return kListQuery; }

Result<IssueDetail> get_linear_issue_detail(const LinearClient& client, std::string_view issue_id) {
  // The issue and the first page of its comments arrive in one request, before the team is known.
  // The check that follows keeps an issue of another team from being returned, and no further
  // pages are asked for it.
  auto data = linear_graphql_request<IssueData>(client, kIssueQuery, json::Object{{"id", std::string(issue_id)}});
  if (!data) return fail(std::move(data.error()));
  if (auto refused = outside_team(client, data->issue.team, issue_id)) return fail(std::move(*refused));
  if (data->issue.comments) {
    // A later page that fails makes the whole read fail, so a caller does not take part of a
    // discussion for all of it.
    if (auto read = read_later_comments(client, issue_id, *data->issue.comments); !read) return fail(std::move(read.error()));
  }
  return convert_linear_issue_to_detail(std::move(data->issue));
}

Result<IssueListPage> linear_list_issues(const LinearClient& client, std::string_view state_filter, IssueSort sort,
                                         const std::optional<std::string>& cursor, bool assigned_to_me) {
  // Linear's `orderBy` names a field and has no direction, so both sorts by update map to
  // `updatedAt` and the others to `createdAt`. The page reports the two descending sorts as the
  // supported ones.
  const bool by_update = sort == IssueSort::updated_desc || sort == IssueSort::updated_asc;
  json::Object variables;
  variables.insert_or_assign("filter", linear_list_filter(client.team_key, state_filter, assigned_to_me));
  variables.insert_or_assign("orderBy", by_update ? "updatedAt" : "createdAt");
  if (cursor) variables.insert_or_assign("after", *cursor);
  // The team's states are read on another thread while this one reads the issues, so the listing
  // takes about as long as the slower of the two. The thread uses `client` by reference, and its
  // result is collected before the function returns.
  auto states = std::async(std::launch::async, [&client] {
    return linear_graphql_request<TeamStatesData>(client, kStatesQuery, json::Object{{"teamKey", client.team_key}});
  });
  auto found = linear_graphql_request<IssuesData>(client, kListQuery, std::move(variables));
  auto team = states.get();
  // Without the issues there is no page, so this error is returned. A failure to read the states
  // is just logged below and leaves the page with the basic state options.
  if (!found) return fail(std::move(found.error()));
  IssueListPage page;
  for (auto& issue : found->issues.nodes) page.issues.push_back(convert_linear_issue_to_info(std::move(issue)));
  // An answer can carry an end cursor on its last page too, so the cursor is passed on just when
  // the flag says that more follows.
  if (found->issues.page_info.has_next_page) page.next_cursor = std::move(found->issues.page_info.end_cursor);
  page.supported_sorts = {IssueSort::updated_desc, IssueSort::created_desc};
  page.supported_states = base_state_options();
  if (team) {
    std::vector<std::string> names;
    for (const auto& state : team->team.states.nodes) names.push_back(state.name);
    append_named_states(page.supported_states, names);
  } else {
    tracker_log()->warn("Linear workflow states could not be read: {}", team.error().text());
  }
  return page;
}

namespace {

// Linear's priorities as its own screens name them; "Normal" is the API's
// word for "Medium".
const std::vector<NamedValue>& linear_priority_names() {
  // Built on the first call and kept for the life of the program, which makes it valid to return a
  // reference.
  static const std::vector<NamedValue> names{{"Urgent", 1}, {"High", 2}, {"Medium", 3},
                                             {"Normal", 3}, {"Low", 4},  {"No priority", 0}};
  return names;
}

// The priority a change sets, by number (0 to 4) or by name, else a refusal
// before anything is sent.
Result<std::optional<std::int64_t>> linear_priority(const FieldValues& fields) {
  constexpr std::string_view kNumbers = "0 to 4";
  // The names come from a fixed table, so the function that supplies them cannot fail here.
  auto priority = field_priority(fields, "Linear", kNumbers,
                                 [] { return Result<std::vector<NamedValue>>(linear_priority_names()); });
  // The three tests go through the layers of the result: the read succeeded, a priority was given,
  // and it lies outside the range. 4 passes and 5 is refused; no priority at all passes as an
  // empty optional.
  if (priority && *priority && (**priority < 0 || **priority > 4)) {
    return fail(priority_refused("Linear", kNumbers, linear_priority_names(), fields.at("priority")));
  }
  return priority;
}

}  // namespace

// Works in three stages: the fields are checked without a request, then labels and team are looked
// up, and then the issue is created. A refused value or an unknown label therefore leaves no issue
// behind.
Result<CreatedIssue> create_linear_issue(const LinearClient& client, const CreateIssueInput& input) {
  auto assignee = single_assignee(input.fields, "Linear");
  if (!assignee) return fail(std::move(assignee.error()));
  auto priority = linear_priority(input.fields);
  if (!priority) return fail(std::move(priority.error()));
  auto estimate = whole_estimate(input.fields);
  if (!estimate) return fail(std::move(estimate.error()));
  auto given_labels = get_create_labels(input);
  if (!given_labels) return fail(std::move(given_labels.error()));
  // Resolved before the issue exists, although the ids are not needed until the second mutation.
  auto labels = linear_label_ids(client, *given_labels);
  if (!labels) return fail(std::move(labels.error()));
  auto team = linear_graphql_request<TeamIdData>(client, kTeamIdQuery, json::Object{{"teamKey", client.team_key}});
  if (!team) return fail(std::move(team.error()));
  MutationInput m;
  m.add("teamId", "String!", team->team.id);
  m.add("title", "String!", input.title);
  if (input.description) m.add("description", "String", *input.description);
  // Null means that nobody is assigned, which is how a new issue starts anyway, so it is left out.
  if (*assignee && !(*assignee)->is_null()) m.add("assigneeId", "String", std::move(**assignee));
  // The test asks whether a priority was given, not whether it is nonzero: 0 is sent as well.
  if (*priority) m.add("priority", "Int", static_cast<long long>(**priority));
  if (*estimate) m.add("estimate", "Int", **estimate);
  if (auto due = field_text(input.fields, "due_date")) m.add("dueDate", "TimelessDate", *due);
  // With a title alone this gives mutation($teamId: String!, $title: String!) and the input {
  // teamId: $teamId, title: $title }. Inputs that were not given do not appear in the document, so
  // Linear applies its own defaults to them.
  const std::string mutation = "mutation(" + joined(m.declarations) + ") {\n                issueCreate(input: { " +
                               joined(m.fragments) +
                               " }) {\n                    success\n                    issue { identifier url }\n"
                               "                }\n            }";
  auto created = linear_graphql_request<IssueCreateData>(client, mutation, std::move(m.variables));
  if (!created) return fail(std::move(created.error()));
  // A mutation can be answered without GraphQL errors and still report that it did not succeed, so
  // the flag is tested apart from the request.
  if (!created->issue_create.success) return fail(AppError::forge("Linear issue creation failed"));
  if (!created->issue_create.issue) return fail(AppError::forge("Linear returned no issue after creation"));
  // Made before the labels are set, so that a failure there can still name the issue that now
  // exists.
  CreatedIssue out{created->issue_create.issue->identifier, created->issue_create.issue->url};
  if (!labels->empty()) {
    auto labelled = linear_graphql_request<IssueUpdateData>(
        client, kLabelsMutation, json::Object{{"issueId", out.id}, {"labelIds", strings(*labels)}});
    // The issue has been created by now. The error says so and names it, as a plain failure would
    // invite the caller to create it a second time.
    if (!labelled) return fail(created_in_part(out.id, "labels", labelled.error()));
    if (!labelled->issue_update.success) {
      return fail(created_in_part(out.id, "labels", AppError::forge("Linear refused them")));
    }
  }
  return out;
}

namespace {

// A word that opens or closes takes the first state of the matching kind; a
// workflow state's id (or, failing that, its name) takes that state.
Result<std::string> choose_workflow_state(const LinearClient& client, std::string_view wanted) {
  // The states are read afresh for each choice, so the id returned belongs to the team's present
  // workflow.
  auto team = linear_graphql_request<TeamStatesData>(client, kStatesQuery, json::Object{{"teamKey", client.team_key}});
  if (!team) return fail(std::move(team.error()));
  const auto& states = team->team.states.nodes;
  if (!is_open_close_word(wanted)) {
    // All ids are compared before any name, so a state that happens to be named like another's id
    // does not win. Names must match exactly, letter case included.
    for (const auto& state : states) {
      if (state.id == wanted) return state.id;
    }
    for (const auto& state : states) {
      if (state.name == wanted) return state.id;
    }
    return fail(AppError::invalid_operation("No workflow state \"" + std::string(wanted) + "\" in the Linear team"));
  }
  const bool closing = is_closing_state(wanted, true);
  for (const auto& state : states) {
    if (closing ? is_close_target(state.type) : !is_closed_type(state.type)) return state.id;
  }
  return fail(AppError::invalid_operation(std::string("No matching workflow state to ") +
                                          (closing ? "close" : "reopen") + " this issue"));
}

}  // namespace

Result<IssueDetail> linear_update_issue(const LinearClient& client, std::string_view issue_id,
                                        const UpdateIssueInput& input) {
  // Checked before anything is sent: what Linear cannot clear, and that it
  // takes one assignee per issue.
  auto clearable = refuse_unclearable(input.fields, "Linear", [](std::string_view key) {
    // Each of these keys has a way to be cleared below: labels by an empty list, the priority by
    // 0, and the assignee, estimate and due date by null. A key added here needs one too.
    return key == "labels" || key == "assignees" || key == "priority" || key == "estimate" || key == "due_date";
  });
  if (!clearable) return fail(std::move(clearable.error()));
  auto assignee = single_assignee(input.fields, "Linear");
  if (!assignee) return fail(std::move(assignee.error()));
  auto priority = linear_priority(input.fields);
  if (!priority) return fail(std::move(priority.error()));
  auto estimate = whole_estimate(input.fields);
  if (!estimate) return fail(std::move(estimate.error()));
  // Two layers: a failed result is a refusal, while an empty optional means that the update does
  // not touch the labels. A list without entries is a third case and removes them all.
  auto labels = get_update_labels(input);
  if (!labels) return fail(std::move(labels.error()));
  // Opening an issue that is open, or closing one that is closed, leaves it
  // in the state it has: "open" never moves an issue in progress back.
  const bool by_word = !field_text(input.fields, "status") && input.state && is_open_close_word(*input.state);
  // The team check runs for every update, even one that changes nothing.
  auto checked = fetch_team_issue(client, issue_id, by_word);
  if (!checked) return fail(std::move(checked.error()));
  // True when the issue is already on the side the word asks for. Closing a duplicate compares
  // true with true and stays; opening one in progress compares false with false and stays; closing
  // one in progress differs and moves. When the type is unknown the issue does not count as
  // staying, and a state is chosen.
  const bool stays = by_word && checked->state && checked->state->type &&
                     is_closed_type(checked->state->type) == is_closing_state(*input.state, true);
  std::optional<std::vector<std::string>> label_ids;
  if (*labels) {
    auto ids = linear_label_ids(client, **labels);
    if (!ids) return fail(std::move(ids.error()));
    label_ids = std::move(*ids);
  }
  MutationInput m;
  if (input.title) m.add("title", "String", *input.title);
  if (input.description) m.add("description", "String", *input.description);
  if (auto state = field_text(input.fields, "status")) {
    // Sent as it stands: the form's options for this field carry the ids of workflow states.
    m.add("stateId", "String", *state);
  } else if (input.state && !stays) {
    // Words, ids and names given as `state` are turned into an id here. A failure still stops the
    // update before its mutation is sent.
    auto chosen = choose_workflow_state(client, *input.state);
    if (!chosen) return fail(std::move(chosen.error()));
    m.add("stateId", "String", *chosen);
  }
  // The optional is tested, not the list: an empty list is sent too, and clears the labels.
  if (label_ids) m.add("labelIds", "[String!]", strings(*label_ids));
  // A null or an empty list unassigns: the null travels as the variable's
  // value, as it does for a cleared estimate or due date. Linear's "no
  // priority" is the priority 0.
  if (*assignee) m.add("assigneeId", "String", std::move(**assignee));
  if (*priority) {
    m.add("priority", "Int", static_cast<long long>(**priority));
  } else if (field_cleared(input.fields, "priority")) {
    m.add("priority", "Int", 0LL);
  }
  if (*estimate) {
    m.add("estimate", "Int", **estimate);
  } else if (field_cleared(input.fields, "estimate")) {
    // The null has to be sent as a value. Leaving the input out would tell Linear to keep the
    // estimate.
    m.add("estimate", "Int", nullptr);
  }
  if (auto due = field_text(input.fields, "due_date")) {
    m.add("dueDate", "TimelessDate", *due);
  } else if (field_cleared(input.fields, "due_date")) {
    m.add("dueDate", "TimelessDate", nullptr);
  }
  // GraphQL does not accept an empty list of changes as a change, so this case ends before a
  // mutation is built.
  if (m.fragments.empty()) {
    // An update that asks for something yet leaves nothing to send made no
    // change, and must not be reported as one; one that asks for nothing
    // reads the issue as it is.
    const bool asked = input.title || input.description || (input.state && !stays) || !input.fields.empty();
    // Closing an issue that is already closed, with no other input, does not count as asked:
    // `stays` is true, and the issue is returned as it is.
    if (asked) {
      return fail(AppError::invalid_operation("Nothing was changed on " + std::string(issue_id) +
                                              ": the update holds nothing Linear can set"));
    }
    return get_linear_issue_detail(client, issue_id);
  }
  // The issue's id is an argument of the mutation, not part of its input, so it is declared by
  // hand and kept out of MutationInput.
  json::Object variables{{"issueId", std::string(issue_id)}};
  for (auto& [key, value] : m.variables) variables.insert_or_assign(key, std::move(value));
  // With a new title alone this declares ($issueId: String!, $title: String) and sends the input {
  // title: $title }. At least one declaration follows the comma, because an empty set of changes
  // has returned above.
  const std::string mutation = "mutation($issueId: String!, " + joined(m.declarations) +
                               ") {\n                    issueUpdate(id: $issueId, input: { " + joined(m.fragments) +
                               " }) {\n                        success\n                    }\n                }";
  auto updated = linear_graphql_request<IssueUpdateData>(client, mutation, std::move(variables));
  if (!updated) return fail(std::move(updated.error()));
  if (!updated->issue_update.success) return fail(AppError::forge("Linear issue update failed"));
  // The mutation answers just whether it succeeded, so the issue is read again to return it as
  // Linear now has it, comments included.
  return get_linear_issue_detail(client, issue_id);
}

Result<IssueComment> linear_add_comment(const LinearClient& client, std::string_view issue_id, std::string_view body) {
  // The mutation takes the id of any issue in the workspace, so the team has to be confirmed
  // before it is sent.
  if (auto checked = check_linear_team(client, issue_id); !checked) return fail(std::move(checked.error()));
  auto created = linear_graphql_request<CommentCreateData>(
      client, kCommentMutation, json::Object{{"issueId", std::string(issue_id)}, {"body", std::string(body)}});
  if (!created) return fail(std::move(created.error()));
  if (!created->comment_create.success) return fail(AppError::forge("Linear comment creation failed"));
  if (!created->comment_create.comment) return fail(AppError::forge("Linear returned no comment after creation"));
  // The comment is returned as Linear stored it, with its id, author and time, so no second read
  // is needed.
  return map_comment(std::move(*created->comment_create.comment));
}

}  // namespace quaverlin::trackers
