/*
 * Gives pull requests, their files, checks and review threads one shape that doesn't depend on the
 * forge, next to the forge-specific structs GitHub and GitLab answers are read into. A plain
 * struct holds the values, and the `describe` overload beside it ties members to key names. That
 * overload is selected by its `records::tag` argument and lives in the struct's own namespace,
 * where argument-dependent lookup can find it. Records nest by member type: `PrReviewData` holds
 * the detail, files, threads and checks, and a thread holds its comments. A member added to a
 * struct has no key until its `describe` lists it too.
 */
#pragma once
// The records in which every pull-request read reaches the front end, the
// web remote and the tools, whatever forge answered. Keys and their order
// are those written; an absent optional is written as null (only
// `ReviewComment::body_html` is left out instead).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::forge {

// The short form of a pull request. It carries no head commit, description or line counts, so a
// caller needing those must have a `PullRequestDetail`.
struct PullRequestInfo {
  std::int64_t number = 0;
  std::string url;
  std::string title;
  // A free word rather than an enumeration, so a misspelt state still compiles. GitHub's own
  // `state` reads "closed" for a merged pull request, so it can't be copied here unexamined if
  // merged is to be told apart.
  std::string state;
  bool draft = false;
  std::string head_branch;
  std::string base_branch;
  // The head branch lies in another repository than the base (a fork, or one
  // deleted since): its name says nothing of the project's own branches.
  // Written only when set.
  bool from_fork = false;
  // What the forge did otherwise than asked, told beside the success (a
  // draft opened ready for review). Written only when there is any.
  std::vector<std::string> warnings;
  // Compares the members in turn, `from_fork` and `warnings` included, so two reads of one pull
  // request differ if only one of them carries a warning.
  friend bool operator==(const PullRequestInfo&, const PullRequestInfo&) = default;
};
// The last two fields pair a skip rule with `defaulted()`: what is left out on writing must be
// accepted as missing on reading. With `from_fork` false and no warnings seven keys are written; a
// fork without warnings gives eight. Dropping `defaulted()` while keeping the skip would break
// that round trip.
constexpr auto describe(records::tag<PullRequestInfo>) {
  using R = PullRequestInfo;
  return records::record<R>("PullRequestInfo", records::field("number", &R::number), records::field("url", &R::url),
                            records::field("title", &R::title), records::field("state", &R::state),
                            records::field("draft", &R::draft), records::field("head_branch", &R::head_branch),
                            records::field("base_branch", &R::base_branch),
                            records::field("from_fork", &R::from_fork).defaulted().skip_if_false(),
                            records::field("warnings", &R::warnings).defaulted().skip_if_empty());
}

struct PullRequestReviewer {
  std::string username;
  std::string state;  // "approved", "changes_requested", "pending", or another review word in lower case
  // Optional because both forges' user records declare the avatar as optional too; the name alone
  // is enough for a reviewer.
  std::optional<std::string> avatar_url;
  friend bool operator==(const PullRequestReviewer&, const PullRequestReviewer&) = default;
};
constexpr auto describe(records::tag<PullRequestReviewer>) {
  using R = PullRequestReviewer;
  return records::record<R>("PullRequestReviewer", records::field("username", &R::username),
                            records::field("state", &R::state), records::field("avatar_url", &R::avatar_url));
}

// Has no `operator==`, unlike most records here, so a defaulted comparison on `PrReviewData`,
// which holds one, would be deleted until this type gets its own.
struct PullRequestDetail {
  std::int64_t number = 0;
  std::string url;
  std::string title;
  // An empty optional is written as null and an empty text as "", so the two stay distinct for the
  // reader.
  std::optional<std::string> description;
  std::string state;
  bool draft = false;
  std::string head_branch;
  std::string base_branch;
  std::string head_sha;
  std::string author;
  std::optional<std::string> author_avatar_url;
  // The three counts are plain integers: 0 is also what they hold before being set, and a reader
  // can't tell that from a true zero.
  std::int64_t additions = 0;
  std::int64_t deletions = 0;
  std::int64_t changed_files = 0;
  // Three answers, not two: true, false and null for not known. GitHub works this out in the
  // background and may send null at first, so null must not be shown as a conflict.
  std::optional<bool> mergeable;
  std::vector<std::string> labels;
  std::vector<PullRequestReviewer> reviewers;
};
constexpr auto describe(records::tag<PullRequestDetail>) {
  using R = PullRequestDetail;
  return records::record<R>(
      "PullRequestDetail", records::field("number", &R::number), records::field("url", &R::url),
      records::field("title", &R::title), records::field("description", &R::description),
      records::field("state", &R::state), records::field("draft", &R::draft),
      records::field("head_branch", &R::head_branch), records::field("base_branch", &R::base_branch),
      records::field("head_sha", &R::head_sha), records::field("author", &R::author),
      records::field("author_avatar_url", &R::author_avatar_url), records::field("additions", &R::additions),
      records::field("deletions", &R::deletions), records::field("changed_files", &R::changed_files),
      records::field("mergeable", &R::mergeable), records::field("labels", &R::labels),
      records::field("reviewers", &R::reviewers));
}

struct PullRequestFile {
  std::string path;
  std::string status;
  std::int64_t additions = 0;
  std::int64_t deletions = 0;
  // Null when there is no patch text to show; GitHub, for one, leaves it out for binary and very
  // large files. The counts above can still be set then.
  std::optional<std::string> patch;
  // The path before a rename, and null when there is none to tell. `path` holds the current one.
  std::optional<std::string> previous_path;
  friend bool operator==(const PullRequestFile&, const PullRequestFile&) = default;
};
constexpr auto describe(records::tag<PullRequestFile>) {
  using R = PullRequestFile;
  return records::record<R>("PullRequestFile", records::field("path", &R::path), records::field("status", &R::status),
                            records::field("additions", &R::additions), records::field("deletions", &R::deletions),
                            records::field("patch", &R::patch), records::field("previous_path", &R::previous_path));
}

struct CheckStatus {
  // Text and optional, since the sources differ: GitHub check runs and GitLab jobs have integer
  // ids, while `github::CommitStatus` declares none.
  std::optional<std::string> id;
  std::string name;
  std::string status;
  std::optional<std::string> url;
  std::optional<std::string> description;
  friend bool operator==(const CheckStatus&, const CheckStatus&) = default;
};
constexpr auto describe(records::tag<CheckStatus>) {
  using R = CheckStatus;
  return records::record<R>("CheckStatus", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("status", &R::status), records::field("url", &R::url),
                            records::field("description", &R::description));
}

enum class ReviewThreadStatus { open, ready_for_review, completed };
constexpr auto describe(records::tag<ReviewThreadStatus>) {
  // Pairs enumerators with the words they are written as. A new enumerator needs its own pair
  // here, and changing a word changes what readers of the record receive.
  return records::enumeration<ReviewThreadStatus>("ReviewThreadStatus",
                                                  {{ReviewThreadStatus::open, "open"},
                                                   {ReviewThreadStatus::ready_for_review, "ready_for_review"},
                                                   {ReviewThreadStatus::completed, "completed"}});
}

struct ReviewComment {
  std::string id;
  std::string author;
  std::optional<std::string> author_avatar_url;
  std::string body;
  std::optional<std::string> body_html;
  std::string created_at;
  std::optional<std::string> updated_at;
  friend bool operator==(const ReviewComment&, const ReviewComment&) = default;
};
// Two kinds of absence meet here. Without `updated_at` the key is still written, as null; without
// `body_html` the key itself is missing, through `skip_if_none()`.
constexpr auto describe(records::tag<ReviewComment>) {
  using R = ReviewComment;
  return records::record<R>("ReviewComment", records::field("id", &R::id), records::field("author", &R::author),
                            records::field("author_avatar_url", &R::author_avatar_url),
                            records::field("body", &R::body), records::field("body_html", &R::body_html).skip_if_none(),
                            records::field("created_at", &R::created_at),
                            records::field("updated_at", &R::updated_at));
}

struct ReviewThread {
  std::string id;
  bool resolved = false;
  // Optional because a conversation need not hang on a file; the line, side and hunk below are
  // optional for the same reason.
  std::optional<std::string> path;
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> original_line;
  std::optional<std::string> side;
  std::optional<std::string> diff_hunk;
  bool outdated = false;
  // Order matters to the defaulted comparison: the same comments in another order make the threads
  // unequal.
  std::vector<ReviewComment> comments;
  // Held apart from `resolved`, which is a plain flag; nothing in the type keeps the two in step,
  // so whoever sets one must mind the other.
  std::optional<ReviewThreadStatus> derived_status;
  friend bool operator==(const ReviewThread&, const ReviewThread&) = default;
};
constexpr auto describe(records::tag<ReviewThread>) {
  using R = ReviewThread;
  return records::record<R>("ReviewThread", records::field("id", &R::id), records::field("resolved", &R::resolved),
                            records::field("path", &R::path), records::field("line", &R::line),
                            records::field("original_line", &R::original_line), records::field("side", &R::side),
                            records::field("diff_hunk", &R::diff_hunk), records::field("outdated", &R::outdated),
                            records::field("comments", &R::comments),
                            records::field("derived_status", &R::derived_status));
}

// The review screen's bundle.
struct PrReviewData {
  PullRequestDetail detail;
  std::vector<PullRequestFile> files;
  std::vector<ReviewThread> threads;
  std::vector<CheckStatus> checks;
  // Why the checks could not be read (`checks` is then empty): a refusal
  // must not read as a commit without CI. Null when they were read.
  std::optional<std::string> checks_error;
  std::optional<std::string> forge_username;
};
// `checks_error` has no skip rule, so a successful read writes it as null. An empty `checks` with
// null here means no checks were found; with a text here it means they are unknown.
constexpr auto describe(records::tag<PrReviewData>) {
  using R = PrReviewData;
  return records::record<R>("PrReviewData", records::field("detail", &R::detail), records::field("files", &R::files),
                            records::field("threads", &R::threads), records::field("checks", &R::checks),
                            records::field("checks_error", &R::checks_error),
                            records::field("forge_username", &R::forge_username));
}

}  // namespace quaverlin::forge
