#pragma once
// Every change a reviewer makes to a pull request's review on its forge
// (GitHub, GitLab, Bitbucket): a new line comment (a thread), a reply in a
// thread, an edit of a comment, resolving and reopening a thread, and the
// two verdicts, approve and request changes.
//
// Ids that callers hand in never shape a request: GitHub ids are looked up
// among the pull request's review comments or travel as GraphQL variables,
// GitLab ids are percent-encoded as one path segment each, and Bitbucket ids
// must read as a signed 64-bit decimal number before anything is sent.
// These operations keep no state, emit no event and never retry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "forge/forge_client.hpp"
#include "forge/forge_records.hpp"
#include "records/record.hpp"

namespace quaverlin::forge {

// A new thread anchored on one line of a changed file.
struct CreateReviewComment {
  std::string path;  // the path in the pull request's head
  std::int64_t line = 0;
  std::optional<std::string> side;  // "LEFT" (a removed line, `line` in the base file) or "RIGHT"
  std::string body;
  bool is_issue = true;  // false: a remark whose thread is resolved at once (GitHub, GitLab)
  std::optional<std::string> old_path;  // the path before a rename; only GitLab takes it
  friend bool operator==(const CreateReviewComment&, const CreateReviewComment&) = default;
};
constexpr auto describe(records::tag<CreateReviewComment>) {
  using R = CreateReviewComment;
  return records::record<R>("CreateReviewComment", records::field("path", &R::path), records::field("line", &R::line),
                            records::field("side", &R::side), records::field("body", &R::body),
                            records::field("is_issue", &R::is_issue).defaulted(),
                            records::field("old_path", &R::old_path));
}

struct CreateReplyComment {
  std::string thread_id;
  std::string body;
  friend bool operator==(const CreateReplyComment&, const CreateReplyComment&) = default;
};
constexpr auto describe(records::tag<CreateReplyComment>) {
  using R = CreateReplyComment;
  return records::record<R>("CreateReplyComment", records::field("thread_id", &R::thread_id),
                            records::field("body", &R::body));
}

struct EditReviewComment {
  std::string thread_id;
  std::string comment_id;
  std::string body;
  friend bool operator==(const EditReviewComment&, const EditReviewComment&) = default;
};
constexpr auto describe(records::tag<EditReviewComment>) {
  using R = EditReviewComment;
  return records::record<R>("EditReviewComment", records::field("thread_id", &R::thread_id),
                            records::field("comment_id", &R::comment_id), records::field("body", &R::body));
}

// "(t:ready)" and "(t:done)" appended after two line feeds.
[[nodiscard]] std::string with_ready_marker(std::string_view body);
[[nodiscard]] std::string with_done_marker(std::string_view body);
// "**Changes Requested**", two line feeds, then the body.
[[nodiscard]] std::string change_request_text(std::string_view body);

// An optional "+" or "-" then one or more ASCII digits, in range; nothing else.
[[nodiscard]] std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// The GraphQL documents sent by `github_set_review_thread_resolved`.
[[nodiscard]] std::string_view review_thread_lookup_query();
[[nodiscard]] std::string_view resolve_review_thread_mutation();
[[nodiscard]] std::string_view unresolve_review_thread_mutation();

// Finds the review thread whose first comment is `comment_node_id` (every
// page of the pull request's threads, up to kMaxListEntries) and resolves or
// reopens it. Fails with "GitHub GraphQL request failed: …", the forge's
// error for a refused status, "Failed to parse GitHub response: …",
// "Could not find thread ID from comment" (no mutation is sent then),
// "Failed to parse GraphQL response: …" or "GitHub GraphQL errors: …".
Result<void> github_set_review_thread_resolved(const GitHubClient& client, std::string_view comment_node_id,
                                               bool resolved);

// Posts `reply.body` unchanged in the thread and returns the new comment.
// GitHub: the thread's root comment (no reply itself) is looked up by node id
// ("Thread root comment not found"); Bitbucket: "Invalid thread ID".
Result<ReviewComment> forge_reply_to_review_thread(const ForgeClient& client, std::int64_t number,
                                                   const CreateReplyComment& reply);
// The entry the review tools post a final reply text through.
Result<ReviewComment> post_review_thread_reply(const ForgeClient& client, const CreateReplyComment& reply,
                                               std::int64_t number);

// Replaces a comment's text. GitHub: the comment whose node id is
// `comment_id` ("Comment not found"); GitLab: the note `comment_id` of the
// discussion `thread_id`; Bitbucket: the comment number ("Invalid comment ID").
Result<ReviewComment> forge_edit_review_comment(const ForgeClient& client, std::int64_t number,
                                                std::string_view thread_id, std::string_view comment_id,
                                                std::string_view body);

// GitLab's new discussion on one line, positioned by the merge request's
// `diff_refs` ("MR diff_refs not available" and nothing posted without them).
// A `head_sha` that is no longer the merge request's head names the diff the
// line was read on: the version of that head gives the commits and the diff
// instead, and without one nothing is posted ("Merge request !<n> moved on:
// …").
Result<ReviewThread> gitlab_create_review_discussion(const GitLabClient& client, std::int64_t number,
                                                     std::string_view head_sha, const CreateReviewComment& comment);

// Opens a new thread on one line and returns it with its first comment. A
// LEFT line is sent as GitLab's `old_line` or Bitbucket's `from`, any other
// as `new_line` or `to`; on GitLab a line the merge request's diff of the
// file leaves unchanged also carries its `old_line`, read from that diff
// (without the diff it goes alone), and a comment without `old_path` takes
// the file's path before a rename from the same read (the diff of the
// version whose head is `head_sha` on GitLab, when that is not the current
// head: see above). Bitbucket, which places the comment on its current diff
// alone, is asked for its head first when `head_sha` is given, and a head
// that is no longer `head_sha` (compared by prefix, its own being a short
// hash) fails with "Pull request #<n> moved on: … Reload the pull request and
// comment again." and nothing is posted. The thread comes back
// placed, and on the side, as the forge answered. It comes back unresolved
// with no derived status; resolving a remark (`is_issue` false) is the
// caller's step.
Result<ReviewThread> forge_create_review_comment(const ForgeClient& client, std::int64_t number,
                                                 std::string_view head_sha, const CreateReviewComment& comment);

// Whether a line comment read on `commit` can be placed on pull request
// `number` as of that commit, whose head is now `current_head`: the head
// itself always; else on GitHub one of the pull request's commits (past the
// 250 it lists, a commit its comparisons put on the head's history and off
// the base's; one it does not have is none), on GitLab
// the head of one of its versions; on Bitbucket, which places comments on
// the current diff alone (its head a short hash), only the head.
Result<bool> forge_comment_can_anchor_at(const ForgeClient& client, std::int64_t number,
                                         std::string_view current_head, std::string_view commit);

// Resolves, or reopens, the thread. 2xx is success; the body is not read.
// A refused reopening is success when the forge then reads the thread as
// open (on GitHub its resolution read itself, not the thread list).
Result<void> forge_resolve_review_thread(const ForgeClient& client, std::string_view thread_id, std::int64_t number);
Result<void> forge_unresolve_review_thread(const ForgeClient& client, std::string_view thread_id,
                                           std::int64_t number);

// The verdicts: one request each, 2xx is success. Requesting changes is a
// review on GitHub and a comment headed "**Changes Requested**" elsewhere.
Result<void> forge_approve_pull_request(const ForgeClient& client, std::int64_t number);
Result<void> forge_request_changes(const ForgeClient& client, std::int64_t number, std::string_view body);

}  // namespace quaverlin::forge
