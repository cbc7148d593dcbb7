/*
 * Pairs plain structs for GitLab's users, issues, notes, boards, labels, members and milestones
 * with constexpr describe overloads. The tag parameter selects the overload, which binds a JSON
 * key to the member that holds its value. Records nest by value, so GlUser and GlIssueMilestone
 * have to stand before GlIssue, and GlBoardLabel before GlBoardList. A member left out of its
 * describe is unknown to the record and keeps its initializer.
 */
#pragma once
// GitLab's REST answers (version 4) as the issue client reads them; keys not
// named here are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/describe.hpp"
#include "records/record.hpp"

namespace quaverlin::trackers {

struct GlUser {
  std::string username;
  // Optional, unlike the id of GlMember: a user named inside an issue or a note can stand without
  // one, and 0 would pass for a real id.
  std::optional<std::int64_t> id;
};
constexpr auto describe(records::tag<GlUser>) {
  using R = GlUser;
  return records::record<R>("GlUser", records::field("username", &R::username), records::field("id", &R::id));
}

struct GlIssueMilestone {
  std::string title;
  std::optional<std::int64_t> id;
};
constexpr auto describe(records::tag<GlIssueMilestone>) {
  using R = GlIssueMilestone;
  return records::record<R>("GlIssueMilestone", records::field("title", &R::title), records::field("id", &R::id));
}

struct GlIssue {
  // The number within the project, which GitLab's issue paths take; the instance-wide id is a
  // different number and has no member here.
  std::int64_t iid = 0;
  std::string web_url;
  std::string title;
  // GitLab's word for an open issue is "opened", not "open"; the other state is "closed".
  std::string state;
  // The optional around the vector keeps a missing list distinct from an empty one. GitLab sends
  // plain names unless label details are requested, and those objects would not fit these strings.
  std::optional<std::vector<std::string>> labels;
  std::optional<std::vector<GlUser>> assignees;
  std::optional<GlUser> author;
  std::optional<std::string> description;
  std::optional<GlIssueMilestone> milestone;
  std::optional<std::string> due_date;
  std::optional<std::int64_t> weight;
  std::string created_at;
  std::string updated_at;
};
constexpr auto describe(records::tag<GlIssue>) {
  using R = GlIssue;
  return records::record<R>(
      "GlIssue", records::field("iid", &R::iid), records::field("web_url", &R::web_url),
      records::field("title", &R::title), records::field("state", &R::state), records::field("labels", &R::labels),
      records::field("assignees", &R::assignees), records::field("author", &R::author),
      records::field("description", &R::description), records::field("milestone", &R::milestone),
      records::field("due_date", &R::due_date), records::field("weight", &R::weight),
      records::field("created_at", &R::created_at), records::field("updated_at", &R::updated_at));
}

struct GlNote {
  std::int64_t id = 0;
  GlUser author;
  std::string body;
  std::string created_at;
  bool system = false;
};
constexpr auto describe(records::tag<GlNote>) {
  using R = GlNote;
  // Only the system flag is defaulted, to false; GitLab sets it on notes it writes itself, such as
  // a label change.
  return records::record<R>("GlNote", records::field("id", &R::id), records::field("author", &R::author),
                            records::field("body", &R::body), records::field("created_at", &R::created_at),
                            records::field("system", &R::system).defaulted());
}

struct GlBoard {
  std::int64_t id = 0;
};
constexpr auto describe(records::tag<GlBoard>) {
  return records::record<GlBoard>("GlBoard", records::field("id", &GlBoard::id));
}

struct GlBoardLabel {
  std::string name;
};
constexpr auto describe(records::tag<GlBoardLabel>) {
  return records::record<GlBoardLabel>("GlBoardLabel", records::field("name", &GlBoardLabel::name));
}

struct GlBoardList {
  // Empty for a list not built on a label; GitLab also has lists by assignee or milestone.
  std::optional<GlBoardLabel> label;
};
constexpr auto describe(records::tag<GlBoardList>) {
  return records::record<GlBoardList>("GlBoardList", records::field("label", &GlBoardList::label));
}

struct GlProjectLabel {
  std::string name;
  std::optional<std::string> color;
};
constexpr auto describe(records::tag<GlProjectLabel>) {
  using R = GlProjectLabel;
  return records::record<R>("GlProjectLabel", records::field("name", &R::name), records::field("color", &R::color));
}

struct GlMember {
  std::int64_t id = 0;
  std::string username;
};
constexpr auto describe(records::tag<GlMember>) {
  using R = GlMember;
  return records::record<R>("GlMember", records::field("id", &R::id), records::field("username", &R::username));
}

struct GlMilestone {
  std::int64_t id = 0;
  std::string title;
};
constexpr auto describe(records::tag<GlMilestone>) {
  using R = GlMilestone;
  return records::record<R>("GlMilestone", records::field("id", &R::id), records::field("title", &R::title));
}

}  // namespace quaverlin::trackers
