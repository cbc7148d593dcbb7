/*
 * Declares the shapes that GitHub's JSON is read into before it is turned into the forge-neutral
 * records. The member type decides how strict a key is: a plain member is required, an optional
 * one may be absent or null, and a `defaulted()` one may be missing. Small records such as `User`,
 * `Branch` and `Label` are reused inside the larger ones. Some facts are spread over several
 * answers: a reviewer's state over the pull request and its reviews, a commit's CI over check runs
 * and combined status. Several struct names also occur in the enclosing namespace with other
 * members, so the namespace matters when naming them.
 */
#pragma once
// GitHub's REST answers as the pull-request reads take them. Only the keys
// read are declared; the others are skipped. A missing required key fails
// the whole answer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::forge::github {

struct User {
  std::string login;
  std::optional<std::string> avatar_url;
};
constexpr auto describe(records::tag<User>) {
  return records::record<User>("GitHubUser", records::field("login", &User::login),
                               records::field("avatar_url", &User::avatar_url));
}

struct Repository {
  std::string full_name;
};
constexpr auto describe(records::tag<Repository>) {
  return records::record<Repository>("GitHubRepository", records::field("full_name", &Repository::full_name));
}

struct Branch {
  std::string ref;
  // Absent, null (a fork deleted since) or the repository the branch is in.
  std::optional<std::optional<Repository>> repo;
};
// The doubled optional keeps a missing key apart from a null one. With no "repo" key the outer
// optional is empty; with "repo": null the outer is set and the inner is empty. Code must test
// both levels before reaching `full_name`, because `has_value()` on the outer one is true for a
// deleted fork as well.
constexpr auto describe(records::tag<Branch>) {
  return records::record<Branch>("GitHubBranch", records::field("ref", &Branch::ref),
                                 records::field("repo", &Branch::repo));
}

// The head branch as the detail read needs it: `sha` is required here, while `Branch` does not
// read it. The repository is not read, so this type alone can't tell whether the head lies in a
// fork.
struct BranchDetail {
  std::string ref;
  std::string sha;
};
constexpr auto describe(records::tag<BranchDetail>) {
  using R = BranchDetail;
  return records::record<R>("GitHubBranchDetail", records::field("ref", &R::ref), records::field("sha", &R::sha));
}

struct Label {
  std::string name;
};
constexpr auto describe(records::tag<Label>) {
  return records::record<Label>("GitHubLabel", records::field("name", &Label::name));
}

// A pull request in a list or read alone for its state.
struct PullRequest {
  std::int64_t number = 0;
  std::string html_url;
  std::string title;
  std::string state;
  // Optional, so an answer without the key is still accepted; the forge-neutral record has a plain
  // bool, and absence has to be settled when filling it.
  std::optional<bool> draft;
  Branch head;
  Branch base;
  // Set on a merged pull request (its `state` then reads "closed").
  std::optional<bool> merged;
  // GitHub's list answers carry this time but not `merged`, so a listed pull request shows its
  // merge only here. Looking at `merged` alone would take it for merely closed.
  std::optional<std::string> merged_at;
};
constexpr auto describe(records::tag<PullRequest>) {
  using R = PullRequest;
  return records::record<R>("GitHubPR", records::field("number", &R::number), records::field("html_url", &R::html_url),
                            records::field("title", &R::title), records::field("state", &R::state),
                            records::field("draft", &R::draft), records::field("head", &R::head),
                            records::field("base", &R::base), records::field("merged", &R::merged),
                            records::field("merged_at", &R::merged_at));
}

// Mixes two branch types: the head is a `BranchDetail`, for its commit, and the base a plain
// `Branch`, of which the name suffices.
struct PullRequestDetail {
  std::int64_t number = 0;
  std::string html_url;
  std::string title;
  std::string state;
  BranchDetail head;
  Branch base;
  User user;
  std::optional<std::string> body;
  std::optional<bool> draft;
  // The counts are optional here but plain integers in the forge-neutral detail, so an absent one
  // needs a fallback value on the way.
  std::optional<std::int64_t> additions;
  std::optional<std::int64_t> deletions;
  std::optional<std::int64_t> changed_files;
  std::optional<bool> mergeable;
  std::optional<std::vector<Label>> labels;
  // Holds those still asked for a review. GitHub takes a user off this list once they submit one,
  // so the reviewers who have answered must come from the `Review` records, and neither source is
  // complete alone.
  std::optional<std::vector<User>> requested_reviewers;
  std::optional<bool> merged;
  std::optional<std::string> merged_at;
};
constexpr auto describe(records::tag<PullRequestDetail>) {
  using R = PullRequestDetail;
  return records::record<R>(
      "GitHubPRDetail", records::field("number", &R::number), records::field("html_url", &R::html_url),
      records::field("title", &R::title), records::field("state", &R::state), records::field("head", &R::head),
      records::field("base", &R::base), records::field("user", &R::user), records::field("body", &R::body),
      records::field("draft", &R::draft), records::field("additions", &R::additions),
      records::field("deletions", &R::deletions), records::field("changed_files", &R::changed_files),
      records::field("mergeable", &R::mergeable), records::field("labels", &R::labels),
      records::field("requested_reviewers", &R::requested_reviewers), records::field("merged", &R::merged),
      records::field("merged_at", &R::merged_at));
}

// The answer to a merge: whether it merged, and GitHub's words.
struct MergeResult {
  // Optional, so an answer carrying only a message still reads. An empty value is not a merge:
  // test for a set and true value, since `has_value()` alone is also true for false.
  std::optional<bool> merged;
  std::optional<std::string> message;
};
constexpr auto describe(records::tag<MergeResult>) {
  using R = MergeResult;
  return records::record<R>("GitHubMergeResult", records::field("merged", &R::merged),
                            records::field("message", &R::message));
}

struct Review {
  // Null for an account deleted since.
  std::optional<User> user;
  // GitHub sends these words in upper case, such as "APPROVED", while `PullRequestReviewer::state`
  // is in lower case, so they can't be passed through as they are. One user may have several
  // reviews on a pull request.
  std::string state;
};
constexpr auto describe(records::tag<Review>) {
  return records::record<Review>("GitHubReview", records::field("user", &Review::user),
                                 records::field("state", &Review::state));
}

struct File {
  std::string filename;
  std::string status;
  std::int64_t additions = 0;
  std::int64_t deletions = 0;
  std::optional<std::string> patch;
  // GitHub sends this for a renamed file; it corresponds to `previous_path` in the forge-neutral
  // record.
  std::optional<std::string> previous_filename;
};
constexpr auto describe(records::tag<File>) {
  using R = File;
  return records::record<R>("GitHubFile", records::field("filename", &R::filename), records::field("status", &R::status),
                            records::field("additions", &R::additions), records::field("deletions", &R::deletions),
                            records::field("patch", &R::patch),
                            records::field("previous_filename", &R::previous_filename));
}

struct CheckOutput {
  std::optional<std::string> title;
};
constexpr auto describe(records::tag<CheckOutput>) {
  return records::record<CheckOutput>("GitHubCheckOutput", records::field("title", &CheckOutput::title));
}

struct CheckRun {
  std::int64_t id = 0;
  std::string name;
  // Tells how far the run has got, not how it ended. A "completed" run may have failed, so the
  // result must be read from `conclusion`, which is null until then.
  std::string status;
  std::optional<std::string> conclusion;
  std::optional<std::string> html_url;
  // Optional at both levels: the output may be absent, and so may the title within it, so each
  // needs its own test.
  std::optional<CheckOutput> output;
};
constexpr auto describe(records::tag<CheckRun>) {
  using R = CheckRun;
  return records::record<R>("GitHubCheckRun", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("status", &R::status), records::field("conclusion", &R::conclusion),
                            records::field("html_url", &R::html_url), records::field("output", &R::output));
}

struct CheckRuns {
  // Counts the runs GitHub has, not those in this answer, which comes in pages. With a total of
  // 130 and 100 runs in the first page, 30 remain to be asked for.
  std::optional<std::int64_t> total_count;
  std::vector<CheckRun> check_runs;
};
constexpr auto describe(records::tag<CheckRuns>) {
  using R = CheckRuns;
  return records::record<R>("GitHubCheckRuns", records::field("total_count", &R::total_count),
                            records::field("check_runs", &R::check_runs));
}

// One context of a commit's combined status (CI that reports through the
// commit status API: Jenkins, Buildkite, deploy previews).
struct CommitStatus {
  std::string context;
  std::string state;  // "error", "failure", "pending" or "success"
  std::optional<std::string> target_url;
  std::optional<std::string> description;
};
constexpr auto describe(records::tag<CommitStatus>) {
  using R = CommitStatus;
  return records::record<R>("GitHubCommitStatus", records::field("context", &R::context),
                            records::field("state", &R::state), records::field("target_url", &R::target_url),
                            records::field("description", &R::description));
}

struct CombinedStatus {
  std::vector<CommitStatus> statuses;
};
// `defaulted()` lets an answer without "statuses" read as an empty list, where the plain required
// form would refuse the whole answer.
constexpr auto describe(records::tag<CombinedStatus>) {
  using R = CombinedStatus;
  return records::record<R>("GitHubCombinedStatus", records::field("statuses", &R::statuses).defaulted());
}

struct ReviewComment {
  std::int64_t id = 0;
  // GitHub's id for its GraphQL interface, a text, unlike the integer `id` of the REST interface;
  // the two are not interchangeable.
  std::string node_id;
  // Null for an account deleted since.
  std::optional<User> user;
  std::string body;
  std::string created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> path;
  std::optional<std::string> side;
  std::optional<std::string> diff_hunk;
  // Null once the commented code has moved out of the current diff; `original_line` then still
  // says where the comment was made.
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> original_line;
  // Links a reply to the comment that started its thread, by that comment's `id`. Comments with
  // ids 10, 11 and 12, the last two with 10 here, form one thread of three; an empty value marks a
  // thread's first comment.
  std::optional<std::int64_t> in_reply_to_id;
};
constexpr auto describe(records::tag<ReviewComment>) {
  using R = ReviewComment;
  return records::record<R>(
      "GitHubReviewComment", records::field("id", &R::id), records::field("node_id", &R::node_id),
      records::field("user", &R::user), records::field("body", &R::body), records::field("created_at", &R::created_at),
      records::field("updated_at", &R::updated_at), records::field("path", &R::path), records::field("side", &R::side),
      records::field("diff_hunk", &R::diff_hunk), records::field("line", &R::line),
      records::field("original_line", &R::original_line), records::field("in_reply_to_id", &R::in_reply_to_id));
}

}  // namespace quaverlin::forge::github
