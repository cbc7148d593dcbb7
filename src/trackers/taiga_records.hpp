/*
 * Pairs plain structs for Taiga's JSON with constexpr describe overloads that bind JSON keys to
 * members. An overload takes nothing but a tag of its struct's type, so reading code can find the
 * right description by argument-dependent lookup, and structs nested in a story are described the
 * same way. Numeric ids link the records, such as a story's status to a project status, while a
 * history entry has a string id. A member added to a struct but not to its describe is never
 * filled from JSON.
 */
#pragma once
// Taiga's REST answers as the issue client reads them; keys not named here
// are skipped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "records/describe.hpp"
#include "records/record.hpp"

namespace quaverlin::trackers {

struct TaigaStatusInfo {
  std::string name;
};
// The return type is deduced, so this body must be visible wherever the description is used, and
// constexpr makes it implicitly inline, so several source files can include it.
constexpr auto describe(records::tag<TaigaStatusInfo>) {
  return records::record<TaigaStatusInfo>("TaigaStatusInfo", records::field("name", &TaigaStatusInfo::name));
}

// Used for both the assignee and the owner of a story. Each part is optional, so code that shows a
// person must cope with either name being absent.
struct TaigaUserInfo {
  std::optional<std::string> full_name_display;
  std::optional<std::string> username;
  std::optional<std::int64_t> id;
};
constexpr auto describe(records::tag<TaigaUserInfo>) {
  using R = TaigaUserInfo;
  return records::record<R>("TaigaUserInfo", records::field("full_name_display", &R::full_name_display),
                            records::field("username", &R::username), records::field("id", &R::id));
}

struct TaigaUserStory {
  // The internal id, not interchangeable with ref, the number within the project: a story with id
  // 48210 may have ref 12.
  std::int64_t id = 0;
  std::int64_t ref = 0;
  std::string subject;
  std::optional<std::string> description;
  // An id that matches TaigaProjectStatus::id; the readable name comes separately in
  // status_extra_info.
  std::optional<std::int64_t> status;
  std::optional<TaigaStatusInfo> status_extra_info;
  std::optional<TaigaUserInfo> assigned_to_extra_info;
  std::optional<TaigaUserInfo> owner_extra_info;
  // Each tag is itself an array of name and colour, such as ["ui", "#ff0000"] or ["ui", null]. The
  // inner elements are raw JSON values because the colour can be null, so check the type before
  // reading one as text.
  std::optional<std::vector<std::vector<json::Value>>> tags;
  bool is_closed = false;
  std::string created_date;
  std::string modified_date;
  // Taiga compares the version sent with an edit to the stored one and refuses a stale edit, so an
  // update needs the current number.
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> priority;
  std::optional<std::int64_t> severity;
  std::optional<std::int64_t> assigned_to;
  std::optional<std::int64_t> swimlane;
  // Maps a role id to the id of the chosen point definition, not to a number of points. JSON
  // object keys are strings, so role 12 appears as "12": {"12": 34, "13": null} gives role 12 the
  // definition 34 and role 13 none.
  std::map<std::string, std::optional<std::int64_t>> points;
};
constexpr auto describe(records::tag<TaigaUserStory>) {
  using R = TaigaUserStory;
  return records::record<R>(
      "TaigaUserStory", records::field("id", &R::id), records::field("ref", &R::ref),
      records::field("subject", &R::subject), records::field("description", &R::description),
      records::field("status", &R::status), records::field("status_extra_info", &R::status_extra_info),
      records::field("assigned_to_extra_info", &R::assigned_to_extra_info),
      records::field("owner_extra_info", &R::owner_extra_info), records::field("tags", &R::tags),
      records::field("is_closed", &R::is_closed), records::field("created_date", &R::created_date),
      records::field("modified_date", &R::modified_date), records::field("version", &R::version),
      records::field("priority", &R::priority), records::field("severity", &R::severity),
      records::field("assigned_to", &R::assigned_to), records::field("swimlane", &R::swimlane),
      records::field("points", &R::points).defaulted());
}

// History names its author under the key "name", whereas a story's user details use
// "full_name_display", hence a type apart from TaigaUserInfo.
struct TaigaHistoryUser {
  std::optional<std::string> name;
  std::optional<std::string> username;
};
constexpr auto describe(records::tag<TaigaHistoryUser>) {
  using R = TaigaHistoryUser;
  return records::record<R>("TaigaHistoryUser", records::field("name", &R::name), records::field("username", &R::username));
}

struct TaigaHistoryEntry {
  std::string id;
  std::optional<TaigaHistoryUser> user;
  // Taiga's history also logs plain field changes, whose comment is empty, so code that wants only
  // comments must skip those entries.
  std::string comment;
  std::string created_at;
};
constexpr auto describe(records::tag<TaigaHistoryEntry>) {
  using R = TaigaHistoryEntry;
  return records::record<R>("TaigaHistoryEntry", records::field("id", &R::id), records::field("user", &R::user),
                            records::field("comment", &R::comment).defaulted(),
                            records::field("created_at", &R::created_at));
}

struct TaigaAttachment {
  std::int64_t id = 0;
  std::string name;
  std::string attached_file;
  // An absent size stays distinct from a file of 0 bytes.
  std::optional<std::uint64_t> size;
  std::optional<std::string> created_date;
  std::optional<std::string> thumbnail_card_url;
};
constexpr auto describe(records::tag<TaigaAttachment>) {
  using R = TaigaAttachment;
  return records::record<R>("TaigaAttachment", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("attached_file", &R::attached_file), records::field("size", &R::size),
                            records::field("created_date", &R::created_date),
                            records::field("thumbnail_card_url", &R::thumbnail_card_url));
}

struct TaigaCustomAttrValues {
  // Keyed by the custom attribute's id as a string, so {"7": "high"} holds the value of the
  // TaigaCustomAttribute whose id is 7.
  json::Object attributes_values;
  // Counts edits of the custom values and is separate from the story's own version; one can't
  // stand in for the other.
  std::optional<std::int64_t> version;
};
constexpr auto describe(records::tag<TaigaCustomAttrValues>) {
  // The values can have any JSON type, so the custom reader takes the whole value first and then
  // insists on an object: {"7": 3} is accepted, while [] or null gives a ReadError. The writer
  // wraps a copy of the map back into a JSON value.
  return records::record<TaigaCustomAttrValues>(
      "TaigaCustomAttrValues",
      records::field("attributes_values", &TaigaCustomAttrValues::attributes_values)
          .custom([](records::Decoder& d, json::Object& out) -> records::Status {
                    json::Value v;
                    if (auto s = d.read_any(v); !s) return s;
                    // This check has to come before as_object below, and out is assigned only
                    // after it, so a rejected value leaves the member as it was.
                    if (!v.is_object()) {
                      return std::unexpected(records::ReadError{"attributes_values must be an object", std::nullopt});
                    }
                    out = std::move(v.as_object());
                    return {};
                  },
                  [](const json::Object& m) { return json::Value(m); }),
      records::field("version", &TaigaCustomAttrValues::version));
}

// The project's tags with their colours, from its detail: an object of
// tag to colour (null for none).
struct TaigaProjectTags {
  // Held as raw JSON, so unlike attributes_values its shape isn't checked on reading; confirm that
  // it is an object before walking it.
  std::optional<json::Value> tags_colors;
};
constexpr auto describe(records::tag<TaigaProjectTags>) {
  return records::record<TaigaProjectTags>("TaigaProjectTags",
                                           records::field("tags_colors", &TaigaProjectTags::tags_colors));
}

// Takes only the two numbers from the creation answer: id for further calls on the story, ref for
// the number that users see.
struct TaigaCreatedStory {
  std::int64_t id = 0;
  std::int64_t ref = 0;
};
constexpr auto describe(records::tag<TaigaCreatedStory>) {
  using R = TaigaCreatedStory;
  return records::record<R>("TaigaCreatedStory", records::field("id", &R::id), records::field("ref", &R::ref));
}

struct TaigaProjectStatus {
  std::int64_t id = 0;
  std::string name;
  bool is_closed = false;
  bool is_archived = false;
};
constexpr auto describe(records::tag<TaigaProjectStatus>) {
  using R = TaigaProjectStatus;
  return records::record<R>("TaigaProjectStatus", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("is_closed", &R::is_closed).defaulted(),
                            records::field("is_archived", &R::is_archived).defaulted());
}

// The signed-in user's own id, comparable with TaigaUserStory::assigned_to.
struct TaigaMe {
  std::int64_t id = 0;
};
constexpr auto describe(records::tag<TaigaMe>) {
  return records::record<TaigaMe>("TaigaMe", records::field("id", &TaigaMe::id));
}

// Priorities, severities and swimlanes.
struct TaigaNamedId {
  std::int64_t id = 0;
  std::string name;
};
constexpr auto describe(records::tag<TaigaNamedId>) {
  using R = TaigaNamedId;
  return records::record<R>("TaigaNamedId", records::field("id", &R::id), records::field("name", &R::name));
}

// A pending invitation is a membership without a user yet.
struct TaigaMembership {
  std::optional<std::int64_t> user;
  std::optional<std::string> full_name;
};
constexpr auto describe(records::tag<TaigaMembership>) {
  using R = TaigaMembership;
  return records::record<R>("TaigaMembership", records::field("user", &R::user), records::field("full_name", &R::full_name));
}

struct TaigaCustomAttribute {
  std::int64_t id = 0;
  std::string name;
  std::string type;
  // Its shape depends on type, for example a list of choices for a dropdown, so it stays raw JSON.
  std::optional<json::Value> extra;
};
constexpr auto describe(records::tag<TaigaCustomAttribute>) {
  using R = TaigaCustomAttribute;
  return records::record<R>("TaigaCustomAttribute", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("type", &R::type), records::field("extra", &R::extra));
}

struct TaigaPointDefinition {
  std::int64_t id = 0;
  std::string name;
  // Sort by this rather than by name: as text, "10" would come before "2", and a name such as "?"
  // has no numeric value.
  std::int64_t order = 0;
};
constexpr auto describe(records::tag<TaigaPointDefinition>) {
  using R = TaigaPointDefinition;
  return records::record<R>("TaigaPointDefinition", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("order", &R::order));
}

// A role without `computable` is estimated.
struct TaigaRole {
  std::int64_t id = 0;
  std::string name;
  // Has three states, so testing the optional itself only tells whether the key was given and is
  // true even for a stored false. Use value_or(true) to treat an absent flag as estimated.
  std::optional<bool> computable;
};
constexpr auto describe(records::tag<TaigaRole>) {
  using R = TaigaRole;
  return records::record<R>("TaigaRole", records::field("id", &R::id), records::field("name", &R::name),
                            records::field("computable", &R::computable));
}

}  // namespace quaverlin::trackers
