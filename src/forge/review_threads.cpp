/*
 * Lists the review threads of a pull request from GitHub, GitLab or Bitbucket as one ReviewThread
 * form, and derives a thread's status from markers in its comments. GitLab answers with
 * discussions already grouped, while GitHub and Bitbucket answer with flat comments that are
 * grouped here under their root comment. GitHub's REST comments do not tell whether a thread is
 * resolved, so a GraphQL query fetches that separately and the two are joined by the node id of
 * the thread's first comment. The listing leaves derived_status alone; detect_thread_marker_state
 * sets it afterwards from the resolved flag and the comments in time order.
 */
#include "forge/review_threads.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "forge/api_base.hpp"
#include "forge/gitlab_records.hpp"
#include "forge/overloaded.hpp"
#include "forge/pull_requests.hpp"
#include "json/parse.hpp"
#include "json/path.hpp"
#include "json/write.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::forge {
namespace {

// Asks for one comment per thread, because its id is all that is needed to match the thread to a
// REST comment's node_id. $cursor may be null, which asks for the first page.
constexpr std::string_view kQuery =
    "query($owner: String!, $name: String!, $number: Int!, $cursor: String) {\n"
    "  repository(owner: $owner, name: $name) {\n"
    "    pullRequest(number: $number) {\n"
    "      reviewThreads(first: 100, after: $cursor) {\n"
    "        pageInfo {\n"
    "          hasNextPage\n"
    "          endCursor\n"
    "        }\n"
    "        nodes {\n"
    "          id\n"
    "          isResolved\n"
    "          comments(first: 1) {\n"
    "            nodes {\n"
    "              id\n"
    "            }\n"
    "          }\n"
    "        }\n"
    "      }\n"
    "    }\n"
    "  }\n"
    "}";

// GitHub's name for an account that no longer exists.
constexpr std::string_view kGitHubGhostAuthor = "ghost";

// Tries the nickname, then the username; a comment without a user, or whose user has neither, is
// by "unknown".
std::string bitbucket_author(const std::optional<bitbucket::CommentUser>& user) {
  if (user && user->nickname) return *user->nickname;
  if (user && user->username) return *user->username;
  return "unknown";
}

Result<std::vector<ReviewThread>> github_threads(const GitHubClient& client, std::int64_t number) {
  // Both start as errors only to have a value until the two tasks below assign them. Each task
  // writes its own result, so they share no variable they change.
  Result<Paged<github::ReviewComment>> comments = std::unexpected(AppError::forge(""));
  Result<std::unordered_map<std::string, bool>> resolution = std::unexpected(AppError::forge(""));
  run_together({[&] {
                  PageReader<std::vector<github::ReviewComment>, github::ReviewComment> reader{
                      [](std::vector<github::ReviewComment>&& page) { return std::move(page); },
                      [](const HttpResponse& response, const std::vector<github::ReviewComment>&) {
                        return next_from_link_header(response);
                      }};
                  comments = read_pages(
                      "GitHub", *client.http,
                      client.get(fmt::format("{}/pulls/{}/comments?per_page=100", client.repo_url(), number)), reader,
                      kMaxListEntries, kGitHubReadRedirects);
                },
                [&] { resolution = github_fetch_review_threads_graphql(client, number); }});
  if (!comments) return std::unexpected(std::move(comments.error()));
  // The comments are the list itself, so their failure fails the call. The resolution only adds to
  // it: without it the threads are still listed, all as unresolved.
  if (!resolution) {
    logging::logger(kPullRequestLogTarget)->warn("Review thread resolution left out: {}", resolution.error().text());
    resolution = std::unordered_map<std::string, bool>{};
  }
  // A comment without in_reply_to_id starts a thread; the others are collected under the id they
  // answer. The split needs a full pass first, as a reply may be listed before its root.
  std::vector<github::ReviewComment> roots;
  std::map<std::int64_t, std::vector<github::ReviewComment>> replies;
  for (auto& comment : comments->items) {
    if (comment.in_reply_to_id) {
      replies[*comment.in_reply_to_id].push_back(std::move(comment));
    } else {
      roots.push_back(std::move(comment));
    }
  }
  std::vector<ReviewThread> out;
  out.reserve(roots.size());
  for (auto& root : roots) {
    ReviewThread thread;
    thread.id = root.node_id;
    // The map is keyed by the id of a thread's first comment, which is the root here. A root the
    // query did not return counts as unresolved.
    const auto found = resolution->find(root.node_id);
    thread.resolved = found != resolution->end() && found->second;
    std::vector<github::ReviewComment> list;
    const auto root_id = root.id;
    list.push_back(std::move(root));
    if (auto it = replies.find(root_id); it != replies.end()) {
      for (auto& reply : it->second) list.push_back(std::move(reply));
      replies.erase(it);
    }
    // Stable, so comments with equal times keep their order and the root stays ahead of its
    // replies.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
    const auto& first = list.front();
    thread.path = first.path;
    thread.line = first.line;
    thread.original_line = first.original_line;
    thread.side = first.side;
    thread.diff_hunk = first.diff_hunk;
    thread.outdated = !first.line && first.original_line;
    // Last, because it moves the strings out of the comments that `first` still refers to above.
    for (auto& comment : list) thread.comments.push_back(map_github_review_comment(std::move(comment)));
    out.push_back(std::move(thread));
  }
  return out;
}

// Pages through the merge request's discussions by the Link header and keeps those that start on a
// diff; general comments and system notes are left out.
Result<std::vector<ReviewThread>> gitlab_threads(const GitLabClient& client, std::int64_t number) {
  PageReader<std::vector<gitlab::Discussion>, gitlab::Discussion> reader{
      [](std::vector<gitlab::Discussion>&& page) { return std::move(page); },
      [](const HttpResponse& response, const std::vector<gitlab::Discussion>&) {
        return next_from_link_header(response);
      }};
  auto discussions = read_pages(
      "GitLab", *client.http,
      client.get(fmt::format("{}/merge_requests/{}/discussions?per_page=100", client.project_url(), number)), reader);
  if (!discussions) return std::unexpected(std::move(discussions.error()));
  std::vector<ReviewThread> out;
  for (auto& discussion : discussions->items) {
    if (is_gitlab_diff_discussion(discussion)) out.push_back(map_gitlab_discussion(std::move(discussion)));
  }
  return out;
}

Result<std::vector<ReviewThread>> bitbucket_threads(const BitbucketClient& client, std::int64_t number) {
  // Bitbucket names the next page in the answer's body, not in a Link header, so the reader takes
  // it from there.
  PageReader<bitbucket::Page<bitbucket::Comment>, bitbucket::Comment> reader{
      [](bitbucket::Page<bitbucket::Comment>&& page) { return std::move(page.values); },
      [](const HttpResponse&, const bitbucket::Page<bitbucket::Comment>& page) { return page.next; }};
  auto comments = read_pages(
      "Bitbucket", *client.http,
      client.get(fmt::format("{}/pullrequests/{}/comments?pagelen=100", client.repo_url(), number)), reader);
  if (!comments) return std::unexpected(std::move(comments.error()));
  const auto log = logging::logger(kBitbucketLogTarget);
  log->info("Bitbucket list_review_threads: PR#{}, total_comments={}", number, comments->items.size());
  // Filled before the loop below moves the comments away, and complete before the first walk, so a
  // chain can be followed whatever order the comments came in.
  std::map<std::int64_t, std::int64_t> parent_of;
  for (const auto& comment : comments->items) {
    if (comment.parent) parent_of[comment.id] = comment.parent->id;
  }
  std::vector<bitbucket::Comment> roots;
  std::map<std::int64_t, std::vector<bitbucket::Comment>> under;
  for (auto& comment : comments->items) {
    if (!comment.parent) {
      roots.push_back(std::move(comment));
      continue;
    }
    // Walk to the top of the chain; a cycle ends the walk where it repeats.
    std::int64_t top = comment.parent->id;
    // With 2 answering 1 and 3 answering 2, the walk for 3 goes from 2 to 1, finds no parent for 1
    // and files 3 under 1. If 5 and 6 name each other, the walk for 5 ends at 5 again. That id is
    // no root, so such comments appear in no thread, and neither do those whose chain ends at an
    // id that was not listed.
    std::set<std::int64_t> visited{comment.id};
    while (visited.insert(top).second) {
      const auto up = parent_of.find(top);
      if (up == parent_of.end()) break;
      top = up->second;
    }
    under[top].push_back(std::move(comment));
  }
  std::vector<ReviewThread> out;
  for (auto& root : roots) {
    ReviewThread thread;
    thread.id = std::to_string(root.id);
    // Bitbucket marks a resolved comment by the presence of a resolution object, so its content
    // does not matter here.
    thread.resolved = root.resolution.has_value();
    if (root.inline_position) {
      thread.path = root.inline_position->path;
      // "to" is the line in the new version of the file and "from" the one in the old; side and
      // outdated keep their defaults.
      thread.line = root.inline_position->to;
      thread.original_line = root.inline_position->from;
    }
    std::vector<bitbucket::Comment> list;
    const auto root_id = root.id;
    list.push_back(std::move(root));
    if (auto it = under.find(root_id); it != under.end()) {
      for (auto& reply : it->second) list.push_back(std::move(reply));
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.created_on < b.created_on; });
    for (auto& comment : list) thread.comments.push_back(map_bitbucket_comment(std::move(comment)));
    out.push_back(std::move(thread));
  }
  log->info("Bitbucket list_review_threads: PR#{}, threads={}", number, out.size());
  return out;
}

// White space around the body is dropped first, so a newline after the marker does not hide it.
bool ends_with_marker(std::string_view body, std::string_view marker) {
  return text::trim_white_space(body).ends_with(marker);
}

}  // namespace

std::string_view review_threads_query() { return kQuery; }

std::string github_graphql_endpoint(std::string_view api_base) {
  // The public endpoint only for the public API itself: an Enterprise host
  // whose name holds "api.github.com" keeps its token on its own host.
  if (api_base == "https://api.github.com") return "https://api.github.com/graphql";
  // GitHub Enterprise Cloud with data residency answers both on its own API
  // host: "https://api.<name>.ghe.com" and its "/graphql".
  constexpr std::string_view kApiHost = "https://api.";
  if (api_base.starts_with(kApiHost) && api_base.find('/', kApiHost.size()) == std::string_view::npos &&
      is_ghe_cloud_host(api_base.substr(kApiHost.size()))) {
    return std::string(api_base) + "/graphql";
  }
  std::string base(api_base);
  if (base.ends_with("/api/v3")) base.resize(base.size() - 7);
  return base + "/api/graphql";
}

// Adds one page's resolved flags to `out`, keyed by the id of each thread's first comment, and
// returns how many threads it held and where the next page starts. An answer without the nodes
// array gives a page with no next cursor and no error, which ends the caller's loop.
ReviewThreadPage read_review_thread_page(const json::Value& answer, std::unordered_map<std::string, bool>& out) {
  ReviewThreadPage page;
  const auto* threads = json::find_path(answer, {"data", "repository", "pullRequest", "reviewThreads"});
  const auto* nodes = threads ? json::find_path(*threads, {"nodes"}) : nullptr;
  if (nodes == nullptr || !nodes->is_array()) return page;
  for (const auto& node : nodes->as_array()) {
    // Counted before the checks, so a thread without a usable comment id still counts towards the
    // caller's limit.
    ++page.threads;
    const auto* resolved = json::find_path(node, {"isResolved"});
    const auto* first = json::find_path(node, {"comments", "nodes"});
    if (first == nullptr || !first->is_array() || first->as_array().empty()) continue;
    const auto* id = json::find_path(first->as_array().front(), {"id"});
    if (id == nullptr || !id->is_string()) continue;
    // A missing or non-boolean isResolved reads as unresolved.
    out.insert_or_assign(id->as_string(), resolved != nullptr && resolved->is_bool() && resolved->as_bool());
  }
  const auto* more = json::find_path(*threads, {"pageInfo", "hasNextPage"});
  const auto* end = json::find_path(*threads, {"pageInfo", "endCursor"});
  // Both are needed: a cursor while hasNextPage is false would lead to a needless request, and
  // true without a cursor leaves nothing to continue from.
  if (more != nullptr && more->is_bool() && more->as_bool() && end != nullptr && end->is_string()) {
    page.next_cursor = end->as_string();
  }
  return page;
}

// Reads page after page into one map until no cursor is left, a cursor repeats or a limit is met.
// A failed request or unreadable answer on a later page discards what the earlier ones gave.
Result<std::unordered_map<std::string, bool>> github_fetch_review_threads_graphql(const GitHubClient& client,
                                                                                 std::int64_t number) {
  std::unordered_map<std::string, bool> out;
  std::optional<std::string> cursor;
  // Pages that hold no threads count too, and a cursor handed out again
  // would only lead round the same pages.
  std::set<std::string> seen;
  const std::string endpoint = github_graphql_endpoint(client.api_base);
  std::size_t read = 0;
  for (std::size_t pages = 0; read < kMaxListEntries && pages < kMaxListPages; ++pages) {
    json::Object variables;
    variables.insert_or_assign("owner", json::Value(client.owner));
    variables.insert_or_assign("name", json::Value(client.repo));
    variables.insert_or_assign("number", json::Value(number));
    variables.insert_or_assign("cursor", cursor ? json::Value(*cursor) : json::Value(nullptr));
    json::Object body;
    body.insert_or_assign("query", json::Value(std::string(kQuery)));
    body.insert_or_assign("variables", json::Value(std::move(variables)));
    HttpRequest request{"POST",
                        endpoint,
                        {{"Authorization", "Bearer " + client.token},
                         {"User-Agent", "Quaverlin"},
                         {"Content-Type", "application/json"}},
                        json::to_string(json::Value(std::move(body)))};
    auto answer = client.http->send(request);
    // No answer came at all; an answer that reports a failure is left to checked_answer below.
    if (!answer) return std::unexpected(AppError::forge("GitHub GraphQL request failed: " + answer.error()));
    auto response = checked_answer("GitHub", std::move(answer));
    if (!response) return std::unexpected(std::move(response.error()));
    auto parsed = json::parse(response->body);
    if (!parsed) return std::unexpected(AppError::forge("Failed to parse GitHub response: " + parsed.error().to_string()));
    auto page = read_review_thread_page(*parsed, out);
    read += page.threads;
    // insert reports false for a cursor seen before, so a repeated one ends the reading with what
    // is there.
    if (!page.next_cursor || !seen.insert(*page.next_cursor).second) return out;
    cursor = std::move(page.next_cursor);
  }
  // Reached only when a limit stopped the loop with another page still to read. The partial map is
  // returned as a success, and threads beyond it are shown as unresolved.
  detail::log_cut(endpoint, read);
  return out;
}

ReviewComment map_github_review_comment(github::ReviewComment comment) {
  std::string author = comment.user ? std::move(comment.user->login) : std::string(kGitHubGhostAuthor);
  std::optional<std::string> avatar = comment.user ? std::move(comment.user->avatar_url) : std::nullopt;
  // The values follow the member order of ReviewComment; the empty one is body_html, which is not
  // filled for GitHub. The id is the node id, the same one github_threads gives the thread of a
  // root comment.
  return {std::move(comment.node_id), std::move(author),           std::move(avatar),
          std::move(comment.body),    std::nullopt,                std::move(comment.created_at),
          std::move(comment.updated_at)};
}

ReviewComment map_bitbucket_comment(bitbucket::Comment comment) {
  ReviewComment out;
  out.id = std::to_string(comment.id);
  out.author = bitbucket_author(comment.user);
  if (comment.user && comment.user->links && comment.user->links->avatar) {
    out.author_avatar_url = comment.user->links->avatar->href;
  }
  // A comment without raw text gets an empty body, while the rendered HTML is passed on as it
  // came.
  out.body = comment.content.raw.value_or("");
  out.body_html = std::move(comment.content.html);
  out.created_at = std::move(comment.created_on);
  out.updated_at = std::move(comment.updated_on);
  return out;
}

bool is_gitlab_diff_discussion(const gitlab::Discussion& discussion) {
  // The first note decides for the whole discussion. The empty check has to come first, as front()
  // of an empty list is undefined.
  return !discussion.notes.empty() && discussion.notes.front().type == "DiffNote";
}

ReviewComment map_gitlab_note(gitlab::Note note) {
  return {std::to_string(note.id),  std::move(note.author.username), std::move(note.author.avatar_url),
          std::move(note.body),     std::nullopt,                    std::move(note.created_at),
          std::move(note.updated_at)};
}

ReviewThread map_gitlab_discussion(gitlab::Discussion discussion) {
  ReviewThread thread;
  thread.id = std::move(discussion.id);
  // As GitLab itself decides: by the notes that can be resolved, its own
  // system notes in the thread aside. A discussion where no note says so is
  // resolved when every note is.
  const auto& notes = discussion.notes;
  const auto resolvable = [](const gitlab::Note& note) { return note.resolvable.value_or(false); };
  const auto resolved = [](const gitlab::Note& note) { return note.resolved.value_or(false); };
  // For example, a resolved diff note followed by a system note that is not resolvable gives a
  // resolved thread, because the second note is passed over.
  if (std::any_of(notes.begin(), notes.end(), resolvable)) {
    thread.resolved = std::all_of(notes.begin(), notes.end(),
                                  [&](const gitlab::Note& note) { return !resolvable(note) || resolved(note); });
  } else {
    // all_of is true for an empty list, so a discussion without notes has to be ruled out here.
    thread.resolved = !notes.empty() && std::all_of(notes.begin(), notes.end(), resolved);
  }
  if (!discussion.notes.empty()) {
    // The first note's position places the thread; positions of later notes are not read.
    if (const auto& position = discussion.notes.front().position) {
      thread.path = position->new_path;
      thread.line = position->new_line;
      thread.original_line = position->old_line;
      thread.side = position->new_line ? "RIGHT" : "LEFT";
      thread.outdated = !position->new_line && position->old_line;
    }
  }
  // Moves the notes from, so it comes after everything that reads them through `notes`.
  for (auto& note : discussion.notes) thread.comments.push_back(map_gitlab_note(std::move(note)));
  return thread;
}

// `number` is the one in the forge's own address of the pull request; for GitLab that is the merge
// request's number within its project (iid), not its global id.
Result<std::vector<ReviewThread>> forge_list_review_threads(const ForgeClient& client, std::int64_t number) {
  return std::visit(Overloaded{[&](const GitHubClient& c) { return github_threads(c, number); },
                               [&](const GitLabClient& c) { return gitlab_threads(c, number); },
                               [&](const BitbucketClient& c) { return bitbucket_threads(c, number); }},
                    client);
}

// Expects the comments oldest first, as both scans start from the end. Resolution on the forge
// outweighs any marker.
void detect_thread_marker_state(ReviewThread& thread, std::string_view pr_author) {
  if (thread.resolved) {
    thread.derived_status = ReviewThreadStatus::completed;
    return;
  }
  // Finds the latest comment by someone other than the pull request's author, whose own done
  // marker thus never counts. An author's reply after a reviewer's done marker leaves the thread
  // completed.
  for (auto it = thread.comments.rbegin(); it != thread.comments.rend(); ++it) {
    if (it->author == pr_author) continue;
    if (ends_with_marker(it->body, kDoneMarker)) {
      thread.derived_status = ReviewThreadStatus::completed;
      return;
    }
    // Only that latest comment counts: a reviewer who signed off and then wrote again without the
    // marker has reopened the thread.
    break;
  }
  // The ready marker holds only while it ends the very last comment. After a reviewer's answer, or
  // a further comment by the author without it, the thread is open again.
  if (!thread.comments.empty() && thread.comments.back().author == pr_author &&
      ends_with_marker(thread.comments.back().body, kReadyMarker)) {
    thread.derived_status = ReviewThreadStatus::ready_for_review;
    return;
  }
  thread.derived_status = ReviewThreadStatus::open;
}

}  // namespace quaverlin::forge
