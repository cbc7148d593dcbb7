/*
 * Declares the parts of Bitbucket's answers as plain structs, each with a constexpr describe
 * overload that ties the answer's keys to member pointers. The overload takes records::tag of its
 * struct, so argument-dependent lookup can find it in the struct's own namespace; it has to stay
 * there. Small structs nest in larger ones just as the answer's objects do, and Page wraps a list
 * of any of them. A new member needs a line in its describe as well, or no key is tied to it.
 * Optional members may be empty after a read, and their users have to allow for that.
 */
#pragma once
// Bitbucket Cloud's REST answers (version 2.0) as the pull-request reads
// take them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::forge::bitbucket {

struct Link {
  std::string href;
};
constexpr auto describe(records::tag<Link>) {
  return records::record<Link>("BitbucketLink", records::field("href", &Link::href));
}

// Stands under the same "links" key as Links does in a pull request, but for a user, and its one
// link may be missing.
struct AvatarLinks {
  std::optional<Link> avatar;
};
constexpr auto describe(records::tag<AvatarLinks>) {
  return records::record<AvatarLinks>("BitbucketAvatarLinks", records::field("avatar", &AvatarLinks::avatar));
}

struct Links {
  // Not optional, unlike the avatar: map_bitbucket_pull_request moves html.href out without
  // testing for it.
  Link html;
};
constexpr auto describe(records::tag<Links>) {
  return records::record<Links>("BitbucketLinks", records::field("html", &Links::html));
}

// An author, reviewer or participant's user.
struct Person {
  std::string display_name;
  // Either of these two names may be absent, so test each before use; display_name is the one that
  // is not optional here.
  std::optional<std::string> nickname;
  std::optional<std::string> username;
  std::optional<AvatarLinks> links;
};
constexpr auto describe(records::tag<Person>) {
  using R = Person;
  // The record is named for an author, yet the same description serves reviewers and the user
  // inside a participant.
  return records::record<R>("BitbucketAuthor", records::field("display_name", &R::display_name),
                            records::field("nickname", &R::nickname), records::field("username", &R::username),
                            records::field("links", &R::links));
}

// Holds the user as a nested object, so the names are reached through user and not beside the
// role.
struct Participant {
  Person user;
  std::string role;
  // Starts as false, so a participant built without an answer does not count as an approval.
  bool approved = false;
  std::optional<std::string> state;
};
constexpr auto describe(records::tag<Participant>) {
  using R = Participant;
  return records::record<R>("BitbucketParticipant", records::field("user", &R::user), records::field("role", &R::role),
                            records::field("approved", &R::approved), records::field("state", &R::state));
}

struct BranchName {
  std::string name;
};
constexpr auto describe(records::tag<BranchName>) {
  return records::record<BranchName>("BitbucketBranch", records::field("name", &BranchName::name));
}

// The hash may be Bitbucket's short form, so compare it with a full commit through
// bitbucket_head_names and not with ==.
struct Commit {
  std::string hash;
};
constexpr auto describe(records::tag<Commit>) {
  return records::record<Commit>("BitbucketRefCommit", records::field("hash", &Commit::hash));
}

struct RepositoryName {
  std::string full_name;
};
constexpr auto describe(records::tag<RepositoryName>) {
  return records::record<RepositoryName>("BitbucketRefRepository",
                                         records::field("full_name", &RepositoryName::full_name));
}

// One end of a pull request; source and destination share this shape. In repository the two layers
// of optional keep an absent key apart from a null one, so test the outer layer before the inner.
struct Ref {
  BranchName branch;
  // When this is empty for the source, bitbucket_pull_request_head answers "" and not an error.
  std::optional<Commit> commit;
  // Absent, null (a fork deleted since) or the repository the branch is in.
  std::optional<std::optional<RepositoryName>> repository;
};
constexpr auto describe(records::tag<Ref>) {
  return records::record<Ref>("BitbucketRef", records::field("branch", &Ref::branch),
                              records::field("commit", &Ref::commit), records::field("repository", &Ref::repository));
}

struct PullRequest {
  std::int64_t id = 0;
  std::string title;
  // Bitbucket's own upper-case word, such as "OPEN"; bitbucket_pull_request_state turns it into
  // the lower-case one.
  std::string state;
  Ref source;
  Ref destination;
  Links links;
  // An absent value is read as not a draft by map_bitbucket_pull_request.
  std::optional<bool> draft;
};
constexpr auto describe(records::tag<PullRequest>) {
  using R = PullRequest;
  return records::record<R>("BitbucketPR", records::field("id", &R::id), records::field("title", &R::title),
                            records::field("state", &R::state), records::field("source", &R::source),
                            records::field("destination", &R::destination), records::field("links", &R::links),
                            records::field("draft", &R::draft));
}

// The pull request as a merge left it ("MERGED" once it is).
struct MergeAnswer {
  // Compare it with "MERGED" as Bitbucket writes it, not with the mapped "merged"; an empty
  // optional says nothing about whether the merge happened.
  std::optional<std::string> state;
};
constexpr auto describe(records::tag<MergeAnswer>) {
  return records::record<MergeAnswer>("BitbucketMergeAnswer", records::field("state", &MergeAnswer::state));
}

// Repeats the members of PullRequest because their keys stand on the same level of the answer as
// the additional ones. A change to a shared key has to be made in both structs and both
// descriptions.
struct PullRequestDetail {
  std::int64_t id = 0;
  std::string title;
  std::string state;
  Ref source;
  Ref destination;
  Links links;
  Person author;
  std::optional<std::string> description;
  // These are bare users without a verdict; roles and approvals are found in participants. For
  // both lists an absent one differs from an empty one, so check before iterating.
  std::optional<std::vector<Person>> reviewers;
  std::optional<std::vector<Participant>> participants;
  std::optional<bool> draft;
};
constexpr auto describe(records::tag<PullRequestDetail>) {
  using R = PullRequestDetail;
  return records::record<R>("BitbucketPRDetail", records::field("id", &R::id), records::field("title", &R::title),
                            records::field("state", &R::state), records::field("source", &R::source),
                            records::field("destination", &R::destination), records::field("links", &R::links),
                            records::field("author", &R::author), records::field("description", &R::description),
                            records::field("reviewers", &R::reviewers),
                            records::field("participants", &R::participants), records::field("draft", &R::draft));
}

struct DiffFile {
  std::string path;
};
constexpr auto describe(records::tag<DiffFile>) {
  return records::record<DiffFile>("BitbucketDiffFile", records::field("path", &DiffFile::path));
}

// Either side may be missing, so take the path from the side that is there. When both are present
// their paths can differ, as for a renamed file.
struct DiffStatEntry {
  std::string status;
  std::optional<DiffFile> old_file;
  std::optional<DiffFile> new_file;
  // An absent count is not a count of 0; adding up a diff needs a choice for it, such as
  // value_or(0).
  std::optional<std::int64_t> lines_added;
  std::optional<std::int64_t> lines_removed;
};
constexpr auto describe(records::tag<DiffStatEntry>) {
  using R = DiffStatEntry;
  // The keys are "old" and "new"; new is a C++ keyword and cannot name a member, hence the longer
  // member names.
  return records::record<R>("BitbucketDiffStatEntry", records::field("status", &R::status),
                            records::field("old", &R::old_file), records::field("new", &R::new_file),
                            records::field("lines_added", &R::lines_added),
                            records::field("lines_removed", &R::lines_removed));
}

struct Status {
  std::string name;
  std::string state;
  std::optional<std::string> url;
  std::optional<std::string> description;
};
constexpr auto describe(records::tag<Status>) {
  using R = Status;
  return records::record<R>("BitbucketStatus", records::field("name", &R::name), records::field("state", &R::state),
                            records::field("url", &R::url), records::field("description", &R::description));
}

// The names alone, both optional: a User can be read and still name nobody.
struct User {
  std::optional<std::string> nickname;
  std::optional<std::string> username;
};
constexpr auto describe(records::tag<User>) {
  return records::record<User>("BbUser", records::field("nickname", &User::nickname),
                               records::field("username", &User::username));
}

struct CommentContent {
  std::optional<std::string> raw;
  std::optional<std::string> html;
};
constexpr auto describe(records::tag<CommentContent>) {
  return records::record<CommentContent>("BitbucketCommentContent", records::field("raw", &CommentContent::raw),
                                         records::field("html", &CommentContent::html));
}

// Has the same keys as Person, but display_name is optional too, so code written for one does not
// fit the other unchanged.
struct CommentUser {
  std::optional<std::string> nickname;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<AvatarLinks> links;
};
constexpr auto describe(records::tag<CommentUser>) {
  using R = CommentUser;
  return records::record<R>("BitbucketCommentUser", records::field("nickname", &R::nickname),
                            records::field("username", &R::username), records::field("display_name", &R::display_name),
                            records::field("links", &R::links));
}

// A line number is absent and not 0 when the answer gives none, so test from and to separately
// before using either.
struct InlinePosition {
  std::optional<std::string> path;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
};
constexpr auto describe(records::tag<InlinePosition>) {
  using R = InlinePosition;
  return records::record<R>("BitbucketInlinePosition", records::field("path", &R::path),
                            records::field("from", &R::from), records::field("to", &R::to));
}

// Carries the parent's id and not the parent itself; a thread is put together by looking that id
// up among the comments read.
struct CommentParent {
  std::int64_t id = 0;
};
constexpr auto describe(records::tag<CommentParent>) {
  return records::record<CommentParent>("BitbucketCommentParent", records::field("id", &CommentParent::id));
}

// Set on a thread's first comment while the thread is resolved; absent or
// null while it is open.
struct CommentResolution {
  // All the members here are optional, so the state of a thread is told by whether
  // Comment::resolution is set, not by what it holds.
  std::optional<std::string> type;
  std::optional<CommentUser> user;
  std::optional<std::string> created_on;
};
constexpr auto describe(records::tag<CommentResolution>) {
  using R = CommentResolution;
  return records::record<R>("BitbucketCommentResolution", records::field("type", &R::type),
                            records::field("user", &R::user), records::field("created_on", &R::created_on));
}

struct Comment {
  std::int64_t id = 0;
  CommentContent content;
  std::string created_on;
  std::optional<CommentUser> user;
  // Empty for a comment that is not tied to a place in the diff.
  std::optional<InlinePosition> inline_position;
  // Empty on a comment that starts a thread; a reply names the comment it answers.
  std::optional<CommentParent> parent;
  std::optional<CommentResolution> resolution;
  std::optional<std::string> updated_on;
};
constexpr auto describe(records::tag<Comment>) {
  using R = Comment;
  // The key "inline" is a C++ keyword as well, so its member is called inline_position.
  return records::record<R>("BitbucketComment", records::field("id", &R::id), records::field("content", &R::content),
                            records::field("created_on", &R::created_on), records::field("user", &R::user),
                            records::field("inline", &R::inline_position), records::field("parent", &R::parent),
                            records::field("resolution", &R::resolution), records::field("updated_on", &R::updated_on));
}

// One page of a list; `next` is the following page's URL.
template <class T>
struct Page {
  std::vector<T> values;
  // Absent on the last page. Code that reads values and ignores this sees one page, however long
  // the list is.
  std::optional<std::string> next;
};
// One template describes the page for every T, but reading the values still needs a describe for T
// itself.
template <class T>
constexpr auto describe(records::tag<Page<T>>) {
  using R = Page<T>;
  // The record name is the same for every T, so "BitbucketPage" alone does not tell which list was
  // being read.
  return records::record<R>("BitbucketPage", records::field("values", &R::values), records::field("next", &R::next));
}

}  // namespace quaverlin::forge::bitbucket
