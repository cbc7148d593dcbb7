/*
 * Merges two edits of one configuration against the document both started from. Single values go
 * through a three-way comparison, and lists through the same comparison entry by entry, matched by
 * key. An empty optional means a conflict and travels up unchanged, so one conflicting place
 * leaves the caller with no document at all.
 */
#include "projects/config_join.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace quaverlin::projects {

namespace {

// The value both sides lead to from `base`; none when each changed it its own way.
template <class T>
std::optional<T> joined_value(const T& base, const T& theirs, const T& ours) {
  // From base 1, theirs 2 and ours 1 give 2, theirs 1 and ours 3 give 3, while theirs 2 and ours 3
  // give none.
  if (ours == base || ours == theirs) return theirs;
  if (theirs == base) return ours;
  return std::nullopt;
}

// Base a, b with theirs a, b, c and ours b, d gives b, d, c. The order of ours is kept, so a mere
// reordering in theirs is not carried over. Lookup stops at the first match, so keys are expected
// to be unique within a list.
template <class T, class Key>
std::optional<std::vector<T>> joined_list(const std::vector<T>& base, const std::vector<T>& theirs,
                                          const std::vector<T>& ours, const Key& key) {
  const auto find = [&](const std::vector<T>& list, const auto& k) {
    const auto at = std::ranges::find_if(list, [&](const T& entry) { return key(entry) == k; });
    return at == list.end() ? nullptr : &*at;
  };
  std::vector<T> out;
  for (const T& mine : ours) {
    const T* was = find(base, key(mine));
    const T* now = find(theirs, key(mine));
    if (!was) {
      // Added here; added there too only the same way.
      if (now && *now != mine) return std::nullopt;
      out.push_back(mine);
    } else if (!now) {
      // Removed there: gone, unless changed here.
      if (mine != *was) return std::nullopt;
    } else {
      auto value = joined_value(*was, *now, mine);
      if (!value) return std::nullopt;
      out.push_back(std::move(*value));
    }
  }
  // Only entries missing from ours matter here. One that base holds unchanged is skipped without
  // being added, which is how a removal made here survives.
  for (const T& entry : theirs) {
    if (find(ours, key(entry))) continue;
    const T* was = find(base, key(entry));
    if (!was) {
      out.push_back(entry);
    } else if (*was != entry) {
      // Removed here, changed there.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<project_config::ProjectConfig> join_project_configs(const project_config::ProjectConfig& base,
                                                                  const project_config::ProjectConfig& theirs,
                                                                  const project_config::ProjectConfig& ours) {
  // A value not joined below stays as saved here.
  project_config::ProjectConfig out = ours;
  auto version = joined_value(base.version, theirs.version, ours.version);
  auto web_app = joined_value(base.web_app, theirs.web_app, ours.web_app);
  auto git = joined_value(base.git, theirs.git, ours.git);
  auto tracker = joined_value(base.issue_tracker, theirs.issue_tracker, ours.issue_tracker);
  auto commands = joined_list(base.commands, theirs.commands, ours.commands,
                              [](const auto& c) { return std::pair(c.name, c.type); });
  auto patterns = joined_list(base.copy_patterns, theirs.copy_patterns, ours.copy_patterns,
                              [](const auto& p) { return p.pattern; });
  auto servers = joined_list(base.mcp_servers, theirs.mcp_servers, ours.mcp_servers,
                             [](const auto& s) { return s.registry_name; });
  // Every result is checked before the first is dereferenced, since reading an empty optional is
  // undefined.
  if (!version || !web_app || !git || !tracker || !commands || !patterns || !servers) return std::nullopt;
  out.version = *version;
  out.web_app = *web_app;
  out.git = std::move(*git);
  out.issue_tracker = std::move(*tracker);
  out.commands = std::move(*commands);
  out.copy_patterns = std::move(*patterns);
  out.mcp_servers = std::move(*servers);
  return out;
}

}  // namespace quaverlin::projects
