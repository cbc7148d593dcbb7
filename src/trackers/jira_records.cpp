/*
 * Reading an issue's `fields` splits the object in two: members with a listed key are decoded
 * together as JiraKnownFields, the rest stay raw JSON, and writing merges both halves back into
 * one object.
 */
#include "trackers/jira_records.hpp"

#include <array>
#include <string_view>

namespace quaverlin::trackers {

namespace {

// These are Jira's JSON keys, not the C++ member names, and must match the describe of
// JiraKnownFields.
constexpr std::array<std::string_view, 15> kNamedFields = {
    "summary", "status",  "labels",   "assignee",  "creator",    "description", "created",   "updated",
    "comment", "priority", "issuetype", "components", "fixVersions", "duedate",   "attachment"};

bool is_named(std::string_view key) {
  for (const auto name : kNamedFields) {
    if (name == key) return true;
  }
  return false;
}

}  // namespace

records::Status read_jira_fields(records::Decoder& d, JiraFields& out) {
  json::Value value;
  if (auto s = d.read_any(value); !s) return s;
  if (!value.is_object()) {
    return std::unexpected(records::ReadError{"invalid type: expected struct JiraFields", std::nullopt});
  }
  json::Object named;
  // Emptied first, so a reused `out` keeps no custom fields of an issue read before.
  out.others = json::Object{};
  for (auto& [key, member] : value.as_object()) {
    if (is_named(key)) {
      named.insert_or_assign(key, std::move(member));
    } else {
      out.others.insert_or_assign(key, std::move(member));
    }
  }
  auto known = records::from_value<JiraKnownFields>(json::Value(std::move(named)));
  if (!known) return std::unexpected(std::move(known.error()));
  out.known = std::move(*known);
  return {};
}

json::Value write_jira_fields(const JiraFields& fields) {
  json::Value out = records::to_value(fields.known);
  // A key present in both halves would take the value from `others`.
  for (const auto& [key, member] : fields.others) out.as_object().insert_or_assign(key, member);
  return out;
}

}  // namespace quaverlin::trackers
