/*
 * Posts, edits, answers, resolves and reopens line comments on pull requests, and approves them or
 * asks for changes, on GitHub, GitLab and Bitbucket. The forge_* functions visit the client
 * variant and hand over to the code for that forge, which builds the request and maps the answer
 * to a ReviewComment or ReviewThread where one is wanted. A thread id is text whose meaning
 * depends on the forge: the one a create call returns is what reply, resolve and reopen take. No
 * state is kept between calls, so GitHub's ids are translated by reading its lists again. Failures
 * come back as the error of a Result.
 */
#include "forge/review_writes.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "forge/api_base.hpp"
#include "forge/bitbucket_head.hpp"
#include "forge/bitbucket_records.hpp"
#include "forge/github_records.hpp"
#include "forge/gitlab_records.hpp"
#include "forge/overloaded.hpp"
#include "forge/pull_requests.hpp"
#include "forge/review_threads.hpp"
#include "json/parse.hpp"
#include "json/path.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "workspace_delta/text_patch.hpp"

namespace quaverlin::forge {

namespace {

// GitLab's merge request as far as a new line comment needs it.
struct GitLabDiffRefs {
  // The three commits are optional because the answer may lack any of them.
  // gitlab_create_review_discussion sends them back in the comment's position, which GitLab uses
  // to tell which diff the line numbers belong to.
  std::optional<std::string> base_sha;
  // When missing, the head the caller read the line on stands in for it. When present and
  // different from that head, the merge request has moved on and an earlier version is looked up.
  std::optional<std::string> head_sha;
  std::optional<std::string> start_sha;
};
// Pairs the member names of GitLab's JSON with the fields. The quoted names must stay as the forge
// spells them, whatever the C++ fields are called.
constexpr auto describe(records::tag<GitLabDiffRefs>) {
  using R = GitLabDiffRefs;
  return records::record<R>("GitLabDiffRefs", records::field("base_sha", &R::base_sha),
                            records::field("head_sha", &R::head_sha), records::field("start_sha", &R::start_sha));
}

struct GitLabMergeRequestRefs {
  // Empty when the answer has no diff refs. No position can be built then, so
  // gitlab_create_review_discussion fails before it posts anything.
  std::optional<GitLabDiffRefs> diff_refs;
};
constexpr auto describe(records::tag<GitLabMergeRequestRefs>) {
  return records::record<GitLabMergeRequestRefs>("GitLabMRDetail",
                                                 records::field("diff_refs", &GitLabMergeRequestRefs::diff_refs));
}

// One of a GitHub pull request's commits, as far as its id.
struct GitHubPullRequestCommit {
  // Compared whole with the commit asked about in forge_comment_can_anchor_at, so an abbreviated
  // hash matches none of them.
  std::string sha;
};
constexpr auto describe(records::tag<GitHubPullRequestCommit>) {
  return records::record<GitHubPullRequestCommit>("GitHubPRCommit",
                                                  records::field("sha", &GitHubPullRequestCommit::sha));
}

// GitHub lists no more than this many of a pull request's commits (the
// oldest), with no further page.
constexpr std::size_t kGitHubListedPullRequestCommits = 250;

// A GitHub pull request as far as its base commit.
struct GitHubPullRequestBase {
  // Its sha is the starting point of the second comparison in github_commit_in_pull_request, which
  // tells the pull request's own commits from those the base already has.
  github::BranchDetail base;
};
constexpr auto describe(records::tag<GitHubPullRequestBase>) {
  return records::record<GitHubPullRequestBase>("GitHubPRBase", records::field("base", &GitHubPullRequestBase::base));
}

// GitHub's comparison of two commits, as far as how the second lies from the
// first: "ahead", "behind", "identical" or "diverged".
struct GitHubComparison {
  // Read from the second commit's point of view: for "compare/A...B", "ahead" means that B has all
  // of A's history and more, and "behind" means that B is itself part of A's history.
  std::string status;
};
constexpr auto describe(records::tag<GitHubComparison>) {
  return records::record<GitHubComparison>("GitHubComparison", records::field("status", &GitHubComparison::status));
}

// The thread lookup: the review threads of the comment's pull request, each
// with the id of its first comment, one page of 100 at a time. (GitHub's
// schema gives a review comment no field naming its thread, so the thread
// is found among its pull request's.)
constexpr std::string_view kLookupQuery =
    "query($nodeId: ID!, $cursor: String) {\n"
    "  node(id: $nodeId) {\n"
    "    ... on PullRequestReviewComment {\n"
    "      pullRequest {\n"
    "        reviewThreads(first: 100, after: $cursor) {\n"
    "          pageInfo {\n"
    "            hasNextPage\n"
    "            endCursor\n"
    "          }\n"
    "          nodes {\n"
    "            id\n"
    "            comments(first: 1) {\n"
    "              nodes {\n"
    "                id\n"
    "              }\n"
    "            }\n"
    "          }\n"
    "        }\n"
    "      }\n"
    "    }\n"
    "  }\n"
    "}";

// Takes the thread's own id, not a comment's, which is why github_thread_of_comment has to run
// first. The fields selected in the answer are not read back; success is judged by the absence of
// "errors".
constexpr std::string_view kResolveMutation =
    "mutation($threadId: ID!) {\n"
    "                    resolveReviewThread(input: {threadId: $threadId}) {\n"
    "                        thread { id isResolved }\n"
    "                    }\n"
    "                }";

// The counterpart of kResolveMutation with the same variable, so github_set_review_thread_resolved
// can choose between the two and leave the rest of the request alike.
constexpr std::string_view kUnresolveMutation =
    "mutation($threadId: ID!) {\n"
    "                    unresolveReviewThread(input: {threadId: $threadId}) {\n"
    "                        thread { id isResolved }\n"
    "                    }\n"
    "                }";

// Takes the object by value so that callers can move a finished body in. Building bodies as JSON
// values leaves the quoting of user text to the writer.
std::string json_text(json::Object object) { return json::to_string(json::Value(std::move(object))); }

// Whether a new comment is on a removed line, numbered in the base file.
bool is_left_side(const CreateReviewComment& comment) { return comment.side == "LEFT"; }

// The base file's number of the head file's line `new_line` when the patch
// leaves that line unchanged (in a hunk's context or between hunks);
// nothing for an added line or a patch that does not read. A patch of no
// hunks ("" for a file the forge collapsed) says nothing about the lines.
std::optional<std::int64_t> unchanged_line_in_base(std::string_view patch, std::int64_t new_line) {
  const auto parsed = workspace_delta::parse_text_patch(patch);
  // The check for numbers below 1 must come before the cast to an unsigned type: -1 would turn
  // into a huge line number, pass every hunk and come out as a plausible answer.
  if (!parsed || parsed->hunks.empty() || new_line < 1) return std::nullopt;
  const auto wanted = static_cast<std::size_t>(new_line);
  // How far the base's numbers run ahead of the head's after the hunks read so far.
  std::int64_t shift = 0;
  // The hunks must come in ascending order, as a patch lists them, because the loop stops at the
  // first one that starts after the wanted line.
  for (const auto& hunk : parsed->hunks) {
    // A hunk of no head lines names the line before it.
    const std::size_t first_new = hunk.new_count == 0 ? hunk.new_start + 1 : hunk.new_start;
    // The wanted line lies in the gap before this hunk, so the shift left by the hunks already
    // read applies to it. Before the first hunk that shift is 0 and both numbers are the same.
    if (wanted < first_new) break;
    std::size_t old_line = hunk.old_count == 0 ? hunk.old_start + 1 : hunk.old_start;
    std::size_t line = first_new;
    for (const auto& entry : hunk.lines) {
      // A removed line has a number in the base alone. It must be skipped before the comparison
      // below, or it would be taken for the head line that follows it.
      if (entry.kind == workspace_delta::PatchLine::Kind::removed) {
        ++old_line;
        continue;
      }
      // Both counters stand at this entry's own numbers here, since they are advanced only after
      // the comparison.
      if (line == wanted) {
        if (entry.kind == workspace_delta::PatchLine::Kind::added) return std::nullopt;
        return static_cast<std::int64_t>(old_line);
      }
      // A context line moves both counters, an added line only the head's.
      if (entry.kind == workspace_delta::PatchLine::Kind::context) ++old_line;
      ++line;
    }
    shift = static_cast<std::int64_t>(old_line) - static_cast<std::int64_t>(line);
  }
  return new_line + shift;
}

// What a line comment's position takes from the merge request's diff of
// its file: the file's path before the change, and the base line of a
// head-side line the diff leaves unchanged.
struct GitLabLineAnchor {
  // The same as the new path unless the comment or the diff names another; a position carries both
  // paths even when the file was not renamed.
  std::string old_path;
  // Unset for a comment on a removed line, for an added line, and when the diff could not be read
  // or has no usable patch. The position then carries one line number instead of two.
  std::optional<std::int64_t> base_line;
};

// One read of the diffs a line comment is placed by.
using DiffFilesRead = std::function<Result<std::vector<PullRequestFile>>()>;

// The anchor of `comment` from one read of the diffs (`read_files`), when
// the comment leaves something to it: a renamed file's old path (the
// comment's own, when given, else the diff's), and the base line of a
// head-side line. Without the diff the comment goes with its own path and
// its head line alone, as the forge then reads it.
GitLabLineAnchor gitlab_line_anchor(const DiffFilesRead& read_files, const CreateReviewComment& comment, bool left) {
  // Starts from what the comment alone gives, so every early return below is already a complete
  // anchor.
  GitLabLineAnchor anchor{comment.old_path.value_or(comment.path), std::nullopt};
  // A removed line is numbered in the base already, and with the old path given too the diff has
  // nothing to add, so its request is saved. This is why the diff comes in as a function and not
  // as a list.
  if (left && comment.old_path) return anchor;
  auto files = read_files();
  // A failed read is logged and not returned: the diff only refines the position, and the comment
  // can still be posted without it.
  if (!files) {
    logging::logger(kForgeLogTarget)->warn("Merge request diffs could not be read for a line comment: {}",
                                           files.error().text());
    return anchor;
  }
  // Files are matched by their path after the change, which is what the comment names. If none
  // matches, the anchor stays as the comment gave it.
  for (const auto& file : *files) {
    if (file.path != comment.path) continue;
    // An old path given by the caller wins over the diff's. For a file that was not renamed there
    // is no previous path, and both paths stay equal.
    if (!comment.old_path && file.previous_path) anchor.old_path = *file.previous_path;
    // Only a head-side line needs translating. The result may still be empty, which marks the line
    // as added or unknown, and the position then gives its head number alone.
    if (!left && file.patch) anchor.base_line = unchanged_line_in_base(*file.patch, comment.line);
    break;
  }
  return anchor;
}

// The version of merge request `number` whose head is `head_sha`, among its
// latest 100; nothing when none is.
Result<std::optional<gitlab::MergeRequestVersion>> gitlab_version_with_head(const GitLabClient& client,
                                                                            std::int64_t number,
                                                                            std::string_view head_sha) {
  // Two kinds of "no" leave this function and callers must keep them apart: an error when the list
  // could not be read, and an empty optional when it was read but no version has that head.
  auto versions = decode_answer<std::vector<gitlab::MergeRequestVersion>>(
      "GitLab", client.http->send(client.get(
                    fmt::format("{}/merge_requests/{}/versions?per_page=100", client.project_url(), number))));
  if (!versions) return std::unexpected(std::move(versions.error()));
  for (auto& version : *versions) {
    // The comparison is of whole hashes, so `head_sha` must be the full one.
    if (version.head_commit_sha == head_sha) return std::optional(std::move(version));
  }
  return std::nullopt;
}

// An answer judged by its status alone.
Result<void> status_of(std::string_view forge, HttpResult answer) {
  // Lets checked_answer turn a failed exchange or a refusing status into an error, then drops the
  // body. It suits writes whose answer has nothing the caller needs.
  auto response = checked_answer(forge, std::move(answer));
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

// A request whose answer is judged by its status alone.
Result<void> send_for_status(std::string_view forge, const ForgeHttp& http, const HttpRequest& request) {
  // For the clients whose writes go straight through their `http`. GitHub's writes go through
  // GitHubClient::send instead, so those callers pass the answer to status_of themselves.
  return status_of(forge, http.send(request));
}

// Values travel in "variables" and not inside the query text, so ids and cursors need no escaping
// for GraphQL and the query strings can stay constant. The request is built by hand because
// GraphQL has its own endpoint, derived from the REST base.
HttpRequest graphql_request(const GitHubClient& client, std::string_view query, json::Object variables) {
  json::Object body;
  body.insert_or_assign("query", json::Value(std::string(query)));
  body.insert_or_assign("variables", json::Value(std::move(variables)));
  return HttpRequest{"POST",
                     github_graphql_endpoint(client.api_base),
                     {{"Authorization", "Bearer " + client.token},
                      {"User-Agent", "Quaverlin"},
                      {"Content-Type", "application/json"}},
                     json_text(std::move(body))};
}

// The GraphQL answer's body, or the failure of the exchange.
Result<std::string> graphql_exchange(const GitHubClient& client, const HttpRequest& request) {
  // Covers the transport and the HTTP status only. GraphQL reports errors of the query itself in
  // the body of a successful answer, so a caller for whom they matter has to look for "errors"
  // there.
  auto answer = client.http->send(request);
  if (!answer) return std::unexpected(AppError::forge("GitHub GraphQL request failed: " + answer.error()));
  if (!answer->ok()) return std::unexpected(AppError::forge(format_forge_api_error("GitHub", answer->status, answer->body)));
  return std::move(answer->body);
}

// Compares `comment_node_id` with the first comment of each thread, so it has to be the id of the
// comment that opened the thread; a reply's id is not found. The search ends at the first match,
// and otherwise when the pages or the bound run out.
Result<std::string> github_thread_of_comment(const GitHubClient& client, std::string_view comment_node_id) {
  std::optional<std::string> cursor;
  // Pages of 100 up to the list bound, however few threads each page holds.
  for (std::size_t page = 0; page * 100 < kMaxListEntries; ++page) {
    // The variables are built anew for each page because the request takes them over. A null
    // cursor on the first page asks for the list from its start.
    json::Object variables;
    variables.insert_or_assign("nodeId", json::Value(std::string(comment_node_id)));
    variables.insert_or_assign("cursor", cursor ? json::Value(*cursor) : json::Value(nullptr));
    auto body = graphql_exchange(client, graphql_request(client, kLookupQuery, std::move(variables)));
    if (!body) return std::unexpected(std::move(body.error()));
    auto parsed = json::parse(*body);
    if (!parsed) return std::unexpected(AppError::forge("Failed to parse GitHub response: " + parsed.error().to_string()));
    // An answer without this path, for instance because the id names something other than a review
    // comment, ends the search and leads to the "could not find" error. The pointers refer into
    // `parsed`, so they are good for this round of the loop only.
    const auto* threads = json::find_path(*parsed, {"data", "node", "pullRequest", "reviewThreads"});
    const auto* nodes = threads != nullptr ? json::find_path(*threads, {"nodes"}) : nullptr;
    if (nodes == nullptr || !nodes->is_array()) break;
    for (const auto& node : nodes->as_array()) {
      const auto* first = json::find_path(node, {"comments", "nodes"});
      // A thread whose first comment is not given cannot be matched. It is passed over, and the
      // rest of the page is still searched.
      if (first == nullptr || !first->is_array() || first->as_array().empty()) continue;
      const auto* id = json::find_path(first->as_array().front(), {"id"});
      const auto* thread = json::find_path(node, {"id"});
      if (id != nullptr && id->is_string() && id->as_string() == comment_node_id && thread != nullptr &&
          thread->is_string()) {
        return thread->as_string();
      }
    }
    // `threads` cannot be null here: the loop has already ended if it had no "nodes" array.
    const auto* more = json::find_path(*threads, {"pageInfo", "hasNextPage"});
    const auto* end = json::find_path(*threads, {"pageInfo", "endCursor"});
    // Goes on only when the answer says there is more and gives a cursor that differs from the
    // last one. A repeated cursor would fetch the same page again until the bound is reached.
    if (more == nullptr || !more->is_bool() || !more->as_bool() || end == nullptr || !end->is_string() ||
        (cursor && *cursor == end->as_string())) {
      break;
    }
    cursor = end->as_string();
  }
  return std::unexpected(AppError::forge("Could not find thread ID from comment"));
}

// How `head` lies from `base` by GitHub's comparison; nothing for a commit
// GitHub does not have (404).
Result<std::optional<std::string>> github_comparison(const GitHubClient& client, std::string_view base,
                                                     std::string_view head) {
  // One commit per page keeps the answer small, as only its status is used. Both names are encoded
  // as single path segments, so a "/" in one cannot change the address.
  auto answer = client.read(
      fmt::format("{}/compare/{}...{}?per_page=1", client.repo_url(), path_segment(base), path_segment(head)));
  // Has to be checked before decode_answer, which sees the 404 as a failure. An unknown commit is
  // an answer to the question here, not an error.
  if (answer && answer->status == 404) return std::nullopt;
  auto comparison = decode_answer<GitHubComparison>("GitHub", std::move(answer));
  if (!comparison) return std::unexpected(std::move(comparison.error()));
  return std::optional(std::move(comparison->status));
}

// Whether `commit` is one of pull request `number`'s commits past those
// GitHub lists: on the history of `head`, and not on that of its base.
Result<bool> github_commit_in_pull_request(const GitHubClient& client, std::int64_t number, std::string_view head,
                                           std::string_view commit) {
  // Asks first whether the commit is an ancestor of the head: "ahead" means the head has the
  // commit and more, "identical" that it is the head itself. A no here saves the two requests
  // below.
  auto to_head = github_comparison(client, commit, head);
  if (!to_head) return std::unexpected(std::move(to_head.error()));
  // An empty optional differs from both words, so a commit GitHub does not have gives false here
  // too.
  if (*to_head != "ahead" && *to_head != "identical") return false;
  auto pr = decode_answer<GitHubPullRequestBase>("GitHub",
                                                 client.read(fmt::format("{}/pulls/{}", client.repo_url(), number)));
  if (!pr) return std::unexpected(std::move(pr.error()));
  // The order of the arguments is turned round: now the commit is seen from the base. "ahead"
  // means it was built on top of the base, "diverged" that the base has since gained commits of
  // its own. "behind" and "identical" mean the base already contains it, so it is not the pull
  // request's.
  auto from_base = github_comparison(client, pr->base.sha, commit);
  if (!from_base) return std::unexpected(std::move(from_base.error()));
  return *from_base == "ahead" || *from_base == "diverged";
}

// Every review comment of the pull request, read to the end (bounded).
Result<std::vector<github::ReviewComment>> github_review_comments(const GitHubClient& client, std::int64_t number) {
  // The reader tells read_pages how to take the items out of a page, which here is the list
  // itself, and where the next page is, which GitHub gives in the Link header and not in the body.
  PageReader<std::vector<github::ReviewComment>, github::ReviewComment> reader{
      [](std::vector<github::ReviewComment>&& page) { return std::move(page); },
      [](const HttpResponse& response, const std::vector<github::ReviewComment>&) {
        return next_from_link_header(response);
      }};
  auto comments = read_pages("GitHub", *client.http,
                             client.get(fmt::format("{}/pulls/{}/comments?per_page=100", client.repo_url(), number)),
                             reader, kMaxListEntries, kGitHubReadRedirects);
  if (!comments) return std::unexpected(std::move(comments.error()));
  return std::move(comments->items);
}

// Starts from the client's ordinary read request, so a write is addressed and set up the same way,
// and as_write then gives it its method and body. An empty `body` stands for a request without
// one.
HttpRequest github_post(const GitHubClient& client, std::string url, std::optional<std::string> body) {
  return as_write(client.get(std::move(url)), "POST", std::move(body));
}

HttpRequest gitlab_send(const GitLabClient& client, std::string method, std::string url,
                        std::optional<std::string> body) {
  return as_write(client.get(std::move(url)), std::move(method), std::move(body));
}

HttpRequest bitbucket_send(const BitbucketClient& client, std::string method, std::string url,
                           std::optional<std::string> body) {
  return as_write(client.get(std::move(url)), std::move(method), std::move(body));
}

// "<project>/merge_requests/<n>/discussions/<id>", the id as one segment.
std::string gitlab_discussion_url(const GitLabClient& client, std::int64_t number, std::string_view thread_id) {
  // Shared by replies, edits and resolving, which append their own ending. Encoding the id as one
  // segment keeps a "/" or "?" in it from changing which resource is addressed.
  return fmt::format("{}/merge_requests/{}/discussions/{}", client.project_url(), number, path_segment(thread_id));
}

Result<ReviewComment> github_reply(const GitHubClient& client, std::int64_t number, const CreateReplyComment& reply) {
  // A thread is known by the node id of its first comment, while the reply address needs that
  // comment's REST number. The list is read to translate one into the other, so a reply costs at
  // least two requests.
  auto comments = github_review_comments(client, number);
  if (!comments) return std::unexpected(std::move(comments.error()));
  const github::ReviewComment* root = nullptr;
  for (const auto& comment : *comments) {
    // The comment must also open its thread: a node id that belongs to a reply is refused, even
    // though the comment exists.
    if (comment.node_id == reply.thread_id && !comment.in_reply_to_id) {
      root = &comment;
      break;
    }
  }
  if (root == nullptr) return std::unexpected(AppError::forge("Thread root comment not found"));
  json::Object body;
  body.insert_or_assign("body", json::Value(reply.body));
  // `root` points into `comments`, which must stay alive and unchanged until its id has been put
  // into the address.
  auto created = decode_answer<github::ReviewComment>(
      "GitHub", client.send(github_post(
                    client, fmt::format("{}/pulls/{}/comments/{}/replies", client.repo_url(), number, root->id),
                    json_text(std::move(body)))));
  if (!created) return std::unexpected(std::move(created.error()));
  return map_github_review_comment(std::move(*created));
}

Result<ReviewComment> gitlab_reply(const GitLabClient& client, std::int64_t number, const CreateReplyComment& reply) {
  json::Object body;
  body.insert_or_assign("body", json::Value(reply.body));
  // GitLab's thread id is the discussion's id and goes into the address directly, so no list has
  // to be read first.
  auto note = decode_answer<gitlab::Note>(
      "GitLab", client.http->send(gitlab_send(client, "POST",
                                              gitlab_discussion_url(client, number, reply.thread_id) + "/notes",
                                              json_text(std::move(body)))));
  if (!note) return std::unexpected(std::move(note.error()));
  return map_gitlab_note(std::move(*note));
}

Result<ReviewComment> bitbucket_reply(const BitbucketClient& client, std::int64_t number,
                                      const CreateReplyComment& reply) {
  // A Bitbucket thread is named by the number of its first comment, and a reply is an ordinary
  // comment with that number as its parent. Text that is not a number fails here, before anything
  // is sent.
  const auto parent = parse_signed_decimal(reply.thread_id);
  if (!parent) return std::unexpected(AppError::forge("Invalid thread ID"));
  json::Object content;
  content.insert_or_assign("raw", json::Value(reply.body));
  json::Object parent_ref;
  parent_ref.insert_or_assign("id", json::Value(*parent));
  json::Object body;
  body.insert_or_assign("content", json::Value(std::move(content)));
  body.insert_or_assign("parent", json::Value(std::move(parent_ref)));
  auto comment = decode_answer<bitbucket::Comment>(
      "Bitbucket",
      client.http->send(bitbucket_send(client, "POST", fmt::format("{}/pullrequests/{}/comments", client.repo_url(), number),
                                       json_text(std::move(body)))));
  if (!comment) return std::unexpected(std::move(comment.error()));
  return map_bitbucket_comment(std::move(*comment));
}

Result<ReviewComment> github_edit(const GitHubClient& client, std::int64_t number, std::string_view comment_id,
                                  std::string_view text) {
  // Works as github_reply does, from node id to REST number, but accepts any comment of the pull
  // request, replies included. The pull request's number serves this search only; the address of
  // the edit does not contain it.
  auto comments = github_review_comments(client, number);
  if (!comments) return std::unexpected(std::move(comments.error()));
  const github::ReviewComment* found = nullptr;
  for (const auto& comment : *comments) {
    if (comment.node_id == comment_id) {
      found = &comment;
      break;
    }
  }
  if (found == nullptr) return std::unexpected(AppError::forge("Comment not found"));
  json::Object body;
  body.insert_or_assign("body", json::Value(std::string(text)));
  auto edited = decode_answer<github::ReviewComment>(
      "GitHub", client.send(as_write(client.get(fmt::format("{}/pulls/comments/{}", client.repo_url(), found->id)),
                                      "PATCH", json_text(std::move(body)))));
  if (!edited) return std::unexpected(std::move(edited.error()));
  return map_github_review_comment(std::move(*edited));
}

Result<ReviewComment> gitlab_edit(const GitLabClient& client, std::int64_t number, std::string_view thread_id,
                                  std::string_view comment_id, std::string_view text) {
  json::Object body;
  body.insert_or_assign("body", json::Value(std::string(text)));
  // A note is addressed through its discussion, so GitLab needs both ids where the other two
  // forges manage with the comment's alone.
  auto note = decode_answer<gitlab::Note>(
      "GitLab",
      client.http->send(gitlab_send(
          client, "PUT", gitlab_discussion_url(client, number, thread_id) + "/notes/" + path_segment(comment_id),
          json_text(std::move(body)))));
  if (!note) return std::unexpected(std::move(note.error()));
  return map_gitlab_note(std::move(*note));
}

Result<ReviewComment> bitbucket_edit(const BitbucketClient& client, std::int64_t number, std::string_view comment_id,
                                     std::string_view text) {
  // The parsed number, not the text, goes into the address, so "+7" and "007" both address comment
  // 7.
  const auto id = parse_signed_decimal(comment_id);
  if (!id) return std::unexpected(AppError::forge("Invalid comment ID"));
  json::Object content;
  content.insert_or_assign("raw", json::Value(std::string(text)));
  json::Object body;
  body.insert_or_assign("content", json::Value(std::move(content)));
  auto comment = decode_answer<bitbucket::Comment>(
      "Bitbucket", client.http->send(bitbucket_send(
                       client, "PUT", fmt::format("{}/pullrequests/{}/comments/{}", client.repo_url(), number, *id),
                       json_text(std::move(body)))));
  if (!comment) return std::unexpected(std::move(comment.error()));
  return map_bitbucket_comment(std::move(*comment));
}

Result<ReviewThread> github_create(const GitHubClient& client, std::int64_t number, std::string_view head_sha,
                                   const CreateReviewComment& comment) {
  json::Object body;
  body.insert_or_assign("path", json::Value(comment.path));
  body.insert_or_assign("line", json::Value(comment.line));
  body.insert_or_assign("body", json::Value(comment.body));
  // Ties the line to the commit it was read on, so GitHub counts it in that commit's diff even
  // when the pull request has newer commits.
  body.insert_or_assign("commit_id", json::Value(std::string(head_sha)));
  // Left out when the caller gave no side, which leaves the choice to GitHub's default.
  if (comment.side) body.insert_or_assign("side", json::Value(*comment.side));
  auto created = decode_answer<github::ReviewComment>(
      "GitHub", client.send(github_post(client, fmt::format("{}/pulls/{}/comments", client.repo_url(), number),
                                        json_text(std::move(body)))));
  if (!created) return std::unexpected(std::move(created.error()));
  ReviewThread thread;
  // The node id of the opening comment becomes the thread's id, the form that github_reply and
  // github_set_review_thread_resolved look for. The fields are copied before the last step moves
  // `created` into the mapped comment.
  thread.id = created->node_id;
  thread.line = created->line;
  thread.original_line = created->original_line;
  thread.path = created->path;
  thread.side = created->side;
  thread.diff_hunk = created->diff_hunk;
  thread.comments.push_back(map_github_review_comment(std::move(*created)));
  return thread;
}

Result<ReviewThread> bitbucket_create(const BitbucketClient& client, std::int64_t number, std::string_view head_sha,
                                      const CreateReviewComment& comment) {
  // Bitbucket places an inline comment on the pull request's current diff,
  // never on a commit's: a line read on `head_sha` is posted only while that
  // is still the head, never onto other code at the same number.
  if (!head_sha.empty()) {
    // An empty `head_sha` skips this check. Otherwise the head is read just before posting, and a
    // failure to read it also stops the comment, since its place could not be confirmed.
    auto head = bitbucket_pull_request_head(client, number);
    if (!head) return std::unexpected(std::move(head.error()));
    // Bitbucket may name the head by a short hash, so the two are compared by bitbucket_head_names
    // and not for equality.
    if (!bitbucket_head_names(*head, head_sha)) {
      return std::unexpected(AppError::forge(fmt::format(
          "Pull request #{} moved on: its head is no longer commit {}, where the comment's line was read. Reload the "
          "pull request and comment again.",
          number, head_sha.substr(0, 12))));
    }
  }
  json::Object content;
  content.insert_or_assign("raw", json::Value(comment.body));
  // A removed line is numbered in the old file ("from"), any other in the new ("to").
  const bool left = is_left_side(comment);
  json::Object inline_position;
  inline_position.insert_or_assign("path", json::Value(comment.path));
  inline_position.insert_or_assign(left ? "from" : "to", json::Value(comment.line));
  json::Object body;
  body.insert_or_assign("content", json::Value(std::move(content)));
  body.insert_or_assign("inline", json::Value(std::move(inline_position)));
  auto created = decode_answer<bitbucket::Comment>(
      "Bitbucket", client.http->send(bitbucket_send(
                       client, "POST", fmt::format("{}/pullrequests/{}/comments", client.repo_url(), number),
                       json_text(std::move(body)))));
  if (!created) return std::unexpected(std::move(created.error()));
  ReviewThread thread;
  // The comment's number in decimal, which bitbucket_reply and bitbucket_set_resolved parse back.
  thread.id = std::to_string(created->id);
  thread.path = comment.path;
  // Placed where the forge says it put the comment, as the thread list reads it.
  const auto& placed = created->inline_position;
  // With both numbers given the line is in the new file and the side is "RIGHT"; "from" alone
  // means a removed line. If the answer has neither, the requested line and side are used below.
  if (placed && (placed->to || placed->from)) {
    thread.line = placed->to;
    thread.original_line = placed->from;
    thread.side = placed->to ? "RIGHT" : "LEFT";
  } else {
    (left ? thread.original_line : thread.line) = comment.line;
    thread.side = left ? "LEFT" : "RIGHT";
  }
  // Must stay last, because `placed` refers into `created`, which is moved from here.
  thread.comments.push_back(map_bitbucket_comment(std::move(*created)));
  return thread;
}

Result<void> gitlab_set_resolved(const GitLabClient& client, std::int64_t number, std::string_view thread_id,
                                 bool resolved) {
  // The wanted state goes in the query string, so the request has no body and both directions
  // differ in one word.
  return send_for_status("GitLab", *client.http,
                         gitlab_send(client, "PUT",
                                     gitlab_discussion_url(client, number, thread_id) +
                                         (resolved ? "?resolved=true" : "?resolved=false"),
                                     std::nullopt));
}

Result<void> bitbucket_set_resolved(const BitbucketClient& client, std::int64_t number, std::string_view thread_id,
                                    bool resolved) {
  // Both directions share one address: POST marks the thread resolved and DELETE takes the mark
  // away, so the method alone carries `resolved`.
  const auto id = parse_signed_decimal(thread_id);
  if (!id) return std::unexpected(AppError::forge("Invalid thread ID"));
  return send_for_status(
      "Bitbucket", *client.http,
      bitbucket_send(client, resolved ? "POST" : "DELETE",
                     fmt::format("{}/pullrequests/{}/comments/{}/resolve", client.repo_url(), number, *id),
                     std::nullopt));
}

// Whether the forge reads the thread as open. A failed read, or a thread it
// does not list, tells nothing.
bool reads_open(const ForgeClient& client, std::string_view thread_id, std::int64_t number) {
  if (const auto* github = std::get_if<GitHubClient>(&client)) {
    // Asked directly: the thread list reads every thread open when this read fails.
    auto resolution = github_fetch_review_threads_graphql(*github, number);
    // False stands for "not known to be open" as well as for "resolved". The caller uses a true to
    // overrule a failure, so doubt has to come out as false.
    if (!resolution) return false;
    // The map is keyed by the node id of each thread's first comment, the same id that serves as
    // the thread's id on GitHub, and holds true for a resolved thread.
    const auto found = resolution->find(std::string(thread_id));
    return found != resolution->end() && !found->second;
  }
  // GitLab's ids are compared as they are. A Bitbucket id is first brought to plain decimal below,
  // so that "+12" or "012", which the writes accept, also matches the listed "12".
  std::string id(thread_id);
  if (std::holds_alternative<BitbucketClient>(client)) {
    const auto parsed = parse_signed_decimal(thread_id);
    if (!parsed) return false;
    id = std::to_string(*parsed);
  }
  auto threads = forge_list_review_threads(client, number);
  // A list that could not be read gives false by way of the first operand.
  return threads && std::any_of(threads->begin(), threads->end(),
                                [&](const ReviewThread& thread) { return thread.id == id && !thread.resolved; });
}

}  // namespace

// The marker goes last, after a blank line, because detect_thread_marker_state looks for it at the
// end of a comment: "Fixed" becomes "Fixed", an empty line and "(t:ready)". Text added after it
// would hide the marker.
std::string with_ready_marker(std::string_view body) { return fmt::format("{}\n\n{}", body, kReadyMarker); }
std::string with_done_marker(std::string_view body) { return fmt::format("{}\n\n{}", body, kDoneMarker); }
// A heading for forges where a request for changes is posted as an ordinary comment; it is what
// tells readers of that comment what it asks for.
std::string change_request_text(std::string_view body) { return fmt::format("**Changes Requested**\n\n{}", body); }

// Accepts one optional sign followed by digits up to the end of the text. Spaces, other
// characters, a sign alone and empty text give nothing, as do values outside 64 bits. Leading
// zeros are allowed.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Checks the whole text first, so the loop below can do its arithmetic on digits alone.
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read as the negative magnitude so that the lowest value fits.
  std::int64_t value = 0;
  for (const char c : digits) {
    const int digit = c - '0';
    // Tests for overflow before the step that would cause it. With -922337203685477580 so far, a
    // digit 8 gives a limit of exactly that value and passes, ending at the lowest 64-bit number;
    // a digit 9 gives a limit ending in 579, and the value is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The lowest value has no positive counterpart, so negating it would overflow:
  // "-9223372036854775808" is accepted above, while the same digits without the minus are refused
  // here.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

// The three views refer to constants that last as long as the program, so callers may keep them.
std::string_view review_thread_lookup_query() { return kLookupQuery; }
std::string_view resolve_review_thread_mutation() { return kResolveMutation; }
std::string_view unresolve_review_thread_mutation() { return kUnresolveMutation; }

Result<void> github_set_review_thread_resolved(const GitHubClient& client, std::string_view comment_node_id,
                                               bool resolved) {
  // Two exchanges are needed: the first finds the thread that the comment opens, the second
  // changes it. If the first fails, nothing has been changed.
  auto thread = github_thread_of_comment(client, comment_node_id);
  if (!thread) return std::unexpected(std::move(thread.error()));
  json::Object variables;
  variables.insert_or_assign("threadId", json::Value(std::move(*thread)));
  auto body = graphql_exchange(
      client, graphql_request(client, resolved ? kResolveMutation : kUnresolveMutation, std::move(variables)));
  if (!body) return std::unexpected(std::move(body.error()));
  auto parsed = json::parse(*body);
  if (!parsed) return std::unexpected(AppError::forge("Failed to parse GraphQL response: " + parsed.error().to_string()));
  // GraphQL reports a refused mutation with a successful HTTP status, so without this check it
  // would pass for done. The mere presence of "errors" counts as failure, and its JSON goes into
  // the message.
  if (const auto* errors = parsed->find("errors"); errors != nullptr) {
    return std::unexpected(AppError::forge("GitHub GraphQL errors: " + json::to_string(*errors)));
  }
  return {};
}

// What `reply.thread_id` holds depends on the forge: the first comment's node id on GitHub, the
// discussion id on GitLab, the first comment's number on Bitbucket.
Result<ReviewComment> forge_reply_to_review_thread(const ForgeClient& client, std::int64_t number,
                                                   const CreateReplyComment& reply) {
  return std::visit(Overloaded{[&](const GitHubClient& c) { return github_reply(c, number, reply); },
                               [&](const GitLabClient& c) { return gitlab_reply(c, number, reply); },
                               [&](const BitbucketClient& c) { return bitbucket_reply(c, number, reply); }},
                    client);
}

// Takes the same arguments in another order and does nothing of its own.
Result<ReviewComment> post_review_thread_reply(const ForgeClient& client, const CreateReplyComment& reply,
                                               std::int64_t number) {
  return forge_reply_to_review_thread(client, number, reply);
}

Result<ReviewComment> forge_edit_review_comment(const ForgeClient& client, std::int64_t number,
                                                std::string_view thread_id, std::string_view comment_id,
                                                std::string_view body) {
  // `thread_id` matters to GitLab alone; the other two find the comment without it.
  return std::visit(
      Overloaded{[&](const GitHubClient& c) { return github_edit(c, number, comment_id, body); },
                 [&](const GitLabClient& c) { return gitlab_edit(c, number, thread_id, comment_id, body); },
                 [&](const BitbucketClient& c) { return bitbucket_edit(c, number, comment_id, body); }},
      client);
}

Result<ReviewThread> gitlab_create_review_discussion(const GitLabClient& client, std::int64_t number,
                                                     std::string_view head_sha, const CreateReviewComment& comment) {
  // The merge request is read first because a line comment must name the commits of the diff it
  // belongs to. The steps after it choose the version, find the anchor, build the position and
  // post it.
  auto merge_request = decode_answer<GitLabMergeRequestRefs>(
      "GitLab", client.http->send(client.get(fmt::format("{}/merge_requests/{}", client.project_url(), number))));
  if (!merge_request) return std::unexpected(std::move(merge_request.error()));
  if (!merge_request->diff_refs) return std::unexpected(AppError::forge("MR diff_refs not available"));
  const auto& refs = *merge_request->diff_refs;
  // These describe the current diff and are replaced together below when the line was read on an
  // earlier version. Commits of two versions must not be mixed, or the line number would be
  // counted in the wrong diff.
  std::string base = refs.base_sha.value_or("");
  std::string head = refs.head_sha.value_or(std::string(head_sha));
  std::string start = refs.start_sha.value_or("");
  // Nothing is requested yet: gitlab_line_anchor decides whether the diff is needed. The captured
  // references are good because the function is called before this one returns.
  DiffFilesRead read_files = [&] { return forge_list_pull_request_files(ForgeClient(client), number); };
  // The line was read on the diff of `head_sha`: a merge request moved on
  // since is placed by that version's commits and diff, never by the
  // current ones, whose line of that number may be another.
  if (!head_sha.empty() && refs.head_sha && *refs.head_sha != head_sha) {
    auto found = gitlab_version_with_head(client, number, head_sha);
    if (!found) return std::unexpected(std::move(found.error()));
    // Failing here is deliberate strictness: with no matching version, the only commits left are
    // the current ones, on which the same number may be other code.
    if (!*found) {
      return std::unexpected(AppError::forge(fmt::format(
          "Merge request !{} moved on: none of its versions has commit {} as its head, where the comment's line was "
          "read. Reload the merge request and comment again.",
          number, head_sha.substr(0, 12))));
    }
    auto& version = **found;
    base = std::move(version.base_commit_sha);
    head = std::move(version.head_commit_sha);
    start = std::move(version.start_commit_sha);
    // Replaces the reader along with the commits, so the base line is worked out from the
    // version's own diff. The version's id is copied into the function, while its hashes have been
    // moved out above.
    read_files = [&client, number, id = version.id]() -> Result<std::vector<PullRequestFile>> {
      auto diffs = decode_answer<gitlab::MergeRequestVersionDiffs>(
          "GitLab", client.http->send(client.get(
                        fmt::format("{}/merge_requests/{}/versions/{}", client.project_url(), number, id))));
      if (!diffs) return std::unexpected(std::move(diffs.error()));
      return gitlab_pull_request_files(std::move(diffs->diffs));
    };
  }
  // Decides which of the two line keys the comment's number goes under, and whether the diff has
  // to supply the other.
  const bool left = is_left_side(comment);
  const auto anchor = gitlab_line_anchor(read_files, comment, left);
  json::Object position;
  position.insert_or_assign("position_type", json::Value("text"));
  position.insert_or_assign("old_path", json::Value(anchor.old_path));
  position.insert_or_assign("new_path", json::Value(comment.path));
  // A removed line exists in the old file only; an added one in the new,
  // and an unchanged one in both, its old number taken from the file's diff.
  if (anchor.base_line) position.insert_or_assign("old_line", json::Value(*anchor.base_line));
  position.insert_or_assign(left ? "old_line" : "new_line", json::Value(comment.line));
  position.insert_or_assign("base_sha", json::Value(std::move(base)));
  position.insert_or_assign("head_sha", json::Value(std::move(head)));
  position.insert_or_assign("start_sha", json::Value(std::move(start)));
  json::Object body;
  body.insert_or_assign("body", json::Value(comment.body));
  body.insert_or_assign("position", json::Value(std::move(position)));
  auto discussion = decode_answer<gitlab::Discussion>(
      "GitLab", client.http->send(gitlab_send(client, "POST",
                                              fmt::format("{}/merge_requests/{}/discussions", client.project_url(), number),
                                              json_text(std::move(body)))));
  if (!discussion) return std::unexpected(std::move(discussion.error()));
  // A discussion always holds the note it was opened with.
  if (discussion->notes.empty()) {
    // Without this return the call to front() below would read from an empty list.
    return std::unexpected(AppError::forge("Failed to parse GitLab response: the new discussion has no notes"));
  }
  ReviewThread thread;
  thread.id = std::move(discussion->id);
  // The requested side holds unless the answer gives the note a position with a line number, in
  // which case that decides.
  thread.side = left ? "LEFT" : "RIGHT";
  // `first` refers into the discussion's notes, so it has to be used up before the loop at the end
  // moves them away.
  if (const auto& first = discussion->notes.front().position) {
    thread.line = first->new_line;
    thread.original_line = first->old_line;
    thread.path = first->new_path;
    // The side the forge placed it on, as the thread list reads it.
    if (first->new_line || first->old_line) thread.side = first->new_line ? "RIGHT" : "LEFT";
  }
  for (auto& note : discussion->notes) thread.comments.push_back(map_gitlab_note(std::move(note)));
  return thread;
}

// `head_sha` is the commit the line was read on, and each forge uses it differently: GitHub gets
// it with the comment, GitLab's version is chosen by it, and for Bitbucket it is only checked
// against the current head.
Result<ReviewThread> forge_create_review_comment(const ForgeClient& client, std::int64_t number,
                                                 std::string_view head_sha, const CreateReviewComment& comment) {
  return std::visit(
      Overloaded{[&](const GitHubClient& c) { return github_create(c, number, head_sha, comment); },
                 [&](const GitLabClient& c) { return gitlab_create_review_discussion(c, number, head_sha, comment); },
                 [&](const BitbucketClient& c) { return bitbucket_create(c, number, head_sha, comment); }},
      client);
}

Result<bool> forge_comment_can_anchor_at(const ForgeClient& client, std::int64_t number,
                                         std::string_view current_head, std::string_view commit) {
  // Tells whether a comment read on `commit` could still be placed by forge_create_review_comment.
  // The two answers that need no request come first: no commit gives no, the current head gives
  // yes.
  if (commit.empty()) return false;
  if (commit == current_head) return true;
  return std::visit(
      Overloaded{[&](const GitHubClient& c) -> Result<bool> {
                   using Page = std::vector<GitHubPullRequestCommit>;
                   // Works like the reader in github_review_comments: each page is the list
                   // itself, and the Link header leads to the next.
                   const PageReader<Page, GitHubPullRequestCommit> reader{
                       [](Page&& page) { return std::move(page); },
                       [](const HttpResponse& response, const Page&) { return next_from_link_header(response); }};
                   auto commits = read_pages<Page, GitHubPullRequestCommit>(
                       "GitHub", *c.http, c.get(fmt::format("{}/pulls/{}/commits?per_page=100", c.repo_url(), number)),
                       reader, kMaxListEntries, kGitHubReadRedirects);
                   if (!commits) return std::unexpected(std::move(commits.error()));
                   // A commit found in the list settles the question without the comparisons that
                   // github_commit_in_pull_request would need.
                   if (std::any_of(commits->items.begin(), commits->items.end(),
                                   [&](const GitHubPullRequestCommit& one) { return one.sha == commit; })) {
                     return true;
                   }
                   // A list shorter than the limit is complete, so a commit missing from it is not
                   // in the pull request: with 40 listed the answer is no. With 250 listed there
                   // may be newer ones left out, and the history has to be compared.
                   if (commits->items.size() < kGitHubListedPullRequestCommits) return false;
                   return github_commit_in_pull_request(c, number, current_head, commit);
                 },
                 [&](const GitLabClient& c) -> Result<bool> {
                   // The same lookup that gitlab_create_review_discussion relies on for an older
                   // head, so a yes here means it would find a version to place the comment by.
                   auto version = gitlab_version_with_head(c, number, commit);
                   if (!version) return std::unexpected(std::move(version.error()));
                   return version->has_value();
                 },
                 [&](const BitbucketClient&) -> Result<bool> {
                   // Its comments go on the current diff alone, whose head it
                   // names by a short hash.
                   return bitbucket_head_names(current_head, commit);
                 }},
      client);
}

Result<void> forge_resolve_review_thread(const ForgeClient& client, std::string_view thread_id, std::int64_t number) {
  return std::visit(
      Overloaded{[&](const GitHubClient& c) { return github_set_review_thread_resolved(c, thread_id, true); },
                 [&](const GitLabClient& c) { return gitlab_set_resolved(c, number, thread_id, true); },
                 [&](const BitbucketClient& c) { return bitbucket_set_resolved(c, number, thread_id, true); }},
      client);
}

Result<void> forge_unresolve_review_thread(const ForgeClient& client, std::string_view thread_id,
                                           std::int64_t number) {
  // The result is kept and not returned at once, since a failure may still turn out to be
  // harmless.
  auto reopened = std::visit(
      Overloaded{[&](const GitHubClient& c) { return github_set_review_thread_resolved(c, thread_id, false); },
                 [&](const GitLabClient& c) { return gitlab_set_resolved(c, number, thread_id, false); },
                 [&](const BitbucketClient& c) { return bitbucket_set_resolved(c, number, thread_id, false); }},
      client);
  // A forge may refuse to reopen a thread that is open: that is done already.
  if (!reopened && reads_open(client, thread_id, number)) return {};
  // The first error is passed on unchanged when the thread is not seen to be open, so a failure in
  // the second read does not hide the reason.
  return reopened;
}

Result<void> forge_approve_pull_request(const ForgeClient& client, std::int64_t number) {
  return std::visit(
      Overloaded{[&](const GitHubClient& c) {
                   json::Object body;
                   // The event submits the review at once; GitHub keeps a review created without
                   // one as a pending draft.
                   body.insert_or_assign("event", json::Value("APPROVE"));
                   return status_of("GitHub",
                                    c.send(github_post(c, fmt::format("{}/pulls/{}/reviews", c.repo_url(), number),
                                                       json_text(std::move(body)))));
                 },
                 [&](const GitLabClient& c) {
                   // GitLab and Bitbucket have an address of their own for approval, so the
                   // request needs no body.
                   return send_for_status(
                       "GitLab", *c.http,
                       gitlab_send(c, "POST", fmt::format("{}/merge_requests/{}/approve", c.project_url(), number),
                                   std::nullopt));
                 },
                 [&](const BitbucketClient& c) {
                   return send_for_status(
                       "Bitbucket", *c.http,
                       bitbucket_send(c, "POST", fmt::format("{}/pullrequests/{}/approve", c.repo_url(), number),
                                      std::nullopt));
                 }},
      client);
}

Result<void> forge_request_changes(const ForgeClient& client, std::int64_t number, std::string_view text) {
  return std::visit(
      Overloaded{[&](const GitHubClient& c) {
                   json::Object body;
                   // On GitHub this is a real review verdict, so the text goes out as it is,
                   // without the heading that change_request_text adds.
                   body.insert_or_assign("event", json::Value("REQUEST_CHANGES"));
                   body.insert_or_assign("body", json::Value(std::string(text)));
                   return status_of("GitHub",
                                    c.send(github_post(c, fmt::format("{}/pulls/{}/reviews", c.repo_url(), number),
                                                       json_text(std::move(body)))));
                 },
                 [&](const GitLabClient& c) {
                   json::Object body;
                   // Posted as a general note on the merge request, outside any diff thread. It
                   // sets no review state, so the heading alone marks it as a request for changes.
                   body.insert_or_assign("body", json::Value(change_request_text(text)));
                   return send_for_status(
                       "GitLab", *c.http,
                       gitlab_send(c, "POST", fmt::format("{}/merge_requests/{}/notes", c.project_url(), number),
                                   json_text(std::move(body))));
                 },
                 [&](const BitbucketClient& c) {
                   json::Object content;
                   // As on GitLab, an ordinary comment with the heading. It has neither "inline"
                   // nor "parent", so it belongs to the pull request as a whole and not to a line
                   // or thread.
                   content.insert_or_assign("raw", json::Value(change_request_text(text)));
                   json::Object body;
                   body.insert_or_assign("content", json::Value(std::move(content)));
                   return send_for_status(
                       "Bitbucket", *c.http,
                       bitbucket_send(c, "POST", fmt::format("{}/pullrequests/{}/comments", c.repo_url(), number),
                                      json_text(std::move(body))));
                 }},
      client);
}

}  // namespace quaverlin::forge
