/*
 * Declares the value records that skill data passes through, each with a `describe` overload
 * mapping its members to keys. Two paths are visible: a search reply is read as a response holding
 * results, and a lock file is read as a map of entries that `installed_skills_from_lock_file`
 * flattens into a list by moving each map key into the record as its name. Lock-file fields are
 * defaulted, while those of the search and report records are not.
 */
#pragma once
// Records of agent skills: the skills registry's search reply, the external
// skills tool's lock files, and what the skills commands report.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace quaverlin::config_records {

struct SkillSearchResult {
  std::string id;
  // The skill's id within its source; `get_skill_detail` takes it.
  std::string skill_id;
  std::string name;
  std::uint64_t installs = 0;
  // Owner and repository joined with "/".
  std::string source;
  friend bool operator==(const SkillSearchResult&, const SkillSearchResult&) = default;
};

constexpr auto describe(records::tag<SkillSearchResult>) {
  using R = SkillSearchResult;
  return records::record<R>("SkillSearchResult",
      records::field("id", &R::id),
      records::field("skillId", &R::skill_id),
      records::field("name", &R::name),
      records::field("installs", &R::installs),
      records::field("source", &R::source));
}

struct SkillSearchResponse {
  std::vector<SkillSearchResult> skills;
  friend bool operator==(const SkillSearchResponse&, const SkillSearchResponse&) = default;
};

// "skills" has no default, so a reply lacking that key is not taken for a search without hits.
constexpr auto describe(records::tag<SkillSearchResponse>) {
  using R = SkillSearchResponse;
  return records::record<R>("SkillSearchResponse", records::field("skills", &R::skills));
}

// One skill in a lock file; its name is the entry's key.
struct SkillLockEntry {
  std::string source;
  std::string source_url;
  std::string plugin_name;
  // Timestamps as the external tool writes them; never interpreted.
  std::string installed_at;
  std::string updated_at;
  friend bool operator==(const SkillLockEntry&, const SkillLockEntry&) = default;
};

// Every key may be missing: an entry holding just "source" leaves the other four texts empty, and
// after reading, a missing key looks the same as an empty text.
constexpr auto describe(records::tag<SkillLockEntry>) {
  using R = SkillLockEntry;
  return records::record<R>("SkillLockEntry",
      records::field("source", &R::source).defaulted(),
      records::field("sourceUrl", &R::source_url).defaulted(),
      records::field("pluginName", &R::plugin_name).defaulted(),
      records::field("installedAt", &R::installed_at).defaulted(),
      records::field("updatedAt", &R::updated_at).defaulted());
}

struct SkillLockFile {
  // The map makes names unique and keeps them sorted by byte, so "Zip" comes before "ant"; the
  // order of the installed list rests on this.
  std::map<std::string, SkillLockEntry> skills;
  friend bool operator==(const SkillLockFile&, const SkillLockFile&) = default;
};

// A lock file without "skills" reads as an empty map and so yields an empty list of installed
// skills.
constexpr auto describe(records::tag<SkillLockFile>) {
  using R = SkillLockFile;
  return records::record<R>("SkillLockFile", records::field("skills", &R::skills).defaulted());
}

// Filled by position in `installed_skills_from_lock_file`. Since all six members are strings,
// swapping two of them here would still compile and would silently put values under the wrong
// keys.
struct InstalledSkill {
  std::string name;
  std::string source;
  std::string source_url;
  std::string plugin_name;
  std::string installed_at;
  std::string updated_at;
  friend bool operator==(const InstalledSkill&, const InstalledSkill&) = default;
};

// Uses the lock file's key spellings for the five shared fields and adds "name", which the lock
// file holds as the map key.
constexpr auto describe(records::tag<InstalledSkill>) {
  using R = InstalledSkill;
  return records::record<R>("InstalledSkill",
      records::field("name", &R::name),
      records::field("source", &R::source),
      records::field("sourceUrl", &R::source_url),
      records::field("pluginName", &R::plugin_name),
      records::field("installedAt", &R::installed_at),
      records::field("updatedAt", &R::updated_at));
}

// One installed skill per lock-file entry, in ascending byte order of name.
std::vector<InstalledSkill> installed_skills_from_lock_file(const SkillLockFile& lock_file);

struct SkillDetail {
  std::string name;
  std::string description;
  // The text of the skill's "SKILL.md".
  std::string content;
  std::string source_url;
  friend bool operator==(const SkillDetail&, const SkillDetail&) = default;
};

constexpr auto describe(records::tag<SkillDetail>) {
  using R = SkillDetail;
  return records::record<R>("SkillDetail",
      records::field("name", &R::name),
      records::field("description", &R::description),
      records::field("content", &R::content),
      records::field("sourceUrl", &R::source_url));
}

struct SkillsAvailability {
  bool available = false;
  // Separate from `available`: the type does not enforce that a path is present exactly when the
  // flag is true.
  std::optional<std::string> npx_path;
  friend bool operator==(const SkillsAvailability&, const SkillsAvailability&) = default;
};

constexpr auto describe(records::tag<SkillsAvailability>) {
  using R = SkillsAvailability;
  // "npx_path" is snake_case, unlike the camelCase keys of the other records here, so a reader of
  // this record must ask for it in that spelling.
  return records::record<R>("SkillsAvailability",
      records::field("available", &R::available),
      records::field("npx_path", &R::npx_path));
}

}  // namespace quaverlin::config_records
