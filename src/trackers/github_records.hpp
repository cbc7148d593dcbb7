/*
 * Describes the parts of GitHub's issue answers that the client uses, as plain structs each paired
 * with a constexpr describe overload. The overload takes a tag of the struct's type, so
 * argument-dependent lookup finds it in this namespace. It ties each JSON key to the member that
 * takes its value, and structs nested in an issue, such as its labels, have overloads of their
 * own. A new member therefore stays at its default until its key is added to the overload.
 */
#pragma once
// GitHub's REST answers as the issue client reads them; keys not named here
// are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/describe.hpp"
#include "records/record.hpp"

namespace quaverlin::trackers {

struct GhUser {
  std::string login;
};
constexpr auto describe(records::tag<GhUser>) {
  return records::record<GhUser>("GhUser", records::field("login", &GhUser::login));
}

struct GhLabel {
  std::string name;
  std::optional<std::string> color;
};
constexpr auto describe(records::tag<GhLabel>) {
  using R = GhLabel;
  return records::record<R>("GhLabel", records::field("name", &R::name), records::field("color", &R::color));
}

struct GhMilestone {
  // The number within the repository, which GitHub's issue endpoints take for a milestone, not its
  // global id.
  std::int64_t number = 0;
  std::string title;
};
constexpr auto describe(records::tag<GhMilestone>) {
  using R = GhMilestone;
  return records::record<R>("GhMilestone", records::field("number", &R::number), records::field("title", &R::title));
}

// The marker GitHub puts on the pull requests its issue list returns; any
// object reads, its keys skipped.
struct GhPullRef {};
constexpr auto describe(records::tag<GhPullRef>) { return records::record<GhPullRef>("GhPullRef"); }

struct GhIssue {
  std::int64_t number = 0;
  std::string html_url;
  std::string title;
  std::string state;
  std::vector<GhLabel> labels;
  std::optional<std::vector<GhUser>> assignees;
  std::optional<GhUser> user;
  std::string created_at;
  std::string updated_at;
  std::optional<GhMilestone> milestone;
  // Only its presence tells anything: when set, the record is a pull request, not an issue.
  std::optional<GhPullRef> pull_request;
  // GitHub answers null for an issue written without a description.
  std::optional<std::string> body;
  // A count only; the texts come as GhComment records.
  std::optional<std::uint32_t> comments;
};
constexpr auto describe(records::tag<GhIssue>) {
  using R = GhIssue;
  return records::record<R>(
      "GhIssue", records::field("number", &R::number), records::field("html_url", &R::html_url),
      records::field("title", &R::title), records::field("state", &R::state), records::field("labels", &R::labels),
      records::field("assignees", &R::assignees), records::field("user", &R::user),
      records::field("created_at", &R::created_at), records::field("updated_at", &R::updated_at),
      records::field("milestone", &R::milestone), records::field("pull_request", &R::pull_request),
      records::field("body", &R::body), records::field("comments", &R::comments));
}

struct GhComment {
  std::int64_t id = 0;
  std::optional<GhUser> user;
  std::optional<std::string> body;
  std::string created_at;
};
constexpr auto describe(records::tag<GhComment>) {
  using R = GhComment;
  return records::record<R>("GhComment", records::field("id", &R::id), records::field("user", &R::user),
                            records::field("body", &R::body), records::field("created_at", &R::created_at));
}

struct GhContentEntry {
  std::string name;
  // Null for a directory, which has no file content to download.
  std::optional<std::string> download_url;
};
constexpr auto describe(records::tag<GhContentEntry>) {
  using R = GhContentEntry;
  return records::record<R>("GhContentEntry", records::field("name", &R::name),
                            records::field("download_url", &R::download_url));
}

}  // namespace quaverlin::trackers
