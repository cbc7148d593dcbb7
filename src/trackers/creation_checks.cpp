/*
 * Compares what was asked of an issue with what the tracker reports as set, and collects the parts
 * that differ by name in missing_. The comparison methods append to that list in the order they
 * are called, and left_out and left_out_of_update turn a non-empty list into an error. All
 * comparisons therefore have to run before either of those two is asked.
 */
#include "trackers/creation_checks.hpp"

#include <algorithm>

#include "text/utf8.hpp"
#include "trackers/issue_inputs.hpp"

namespace quaverlin::trackers {

namespace {

std::vector<std::string> lowercased(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(text::lowercase_unicode(name));
  return out;
}

// Whether every name of `names` is among `within` (both in lower case).
bool all_among(const std::vector<std::string>& names, const std::vector<std::string>& within) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::find(within.begin(), within.end(), name) != within.end();
  });
}

}  // namespace

void CreationCheck::names(std::string_view what, const std::vector<std::string>& asked,
                          const std::vector<std::string>& set) {
  // An empty `asked` passes whatever is set, since all_of holds for an empty list.
  if (!all_among(lowercased(asked), lowercased(set))) missing_.emplace_back(what);
}

void CreationCheck::same_names(std::string_view what, const std::vector<std::string>& asked,
                               const std::vector<std::string>& set) {
  const auto lower_asked = lowercased(asked);
  const auto lower_set = lowercased(set);
  // Membership is tested both ways and ignores repeats: asked {"bug", "bug"} matches set {"Bug"},
  // while asked {} does not match it.
  if (!all_among(lower_asked, lower_set) || !all_among(lower_set, lower_asked)) missing_.emplace_back(what);
}

void CreationCheck::absent_names(std::string_view what, const std::vector<std::string>& removed,
                                 const std::vector<std::string>& set) {
  const auto lower_set = lowercased(set);
  const bool any_left = std::any_of(removed.begin(), removed.end(), [&](const std::string& name) {
    return std::find(lower_set.begin(), lower_set.end(), text::lowercase_unicode(name)) != lower_set.end();
  });
  // Skips a part that is already recorded, so a check of added names followed by this one cannot
  // produce "labels and labels".
  if (any_left && std::find(missing_.begin(), missing_.end(), what) == missing_.end()) missing_.emplace_back(what);
}

void CreationCheck::number(std::string_view what, std::optional<std::int64_t> asked, std::optional<std::int64_t> set) {
  // An empty `set` also differs from an asked number, because an optional with a value never
  // equals an empty one.
  if (asked && asked != set) missing_.emplace_back(what);
}

void CreationCheck::cleared(std::string_view what, bool asked, bool set) {
  if (asked && set) missing_.emplace_back(what);
}

std::string CreationCheck::parts() const {
  // "labels", "labels and assignees", "labels, assignees and milestone".
  std::string out;
  for (std::size_t i = 0; i < missing_.size(); ++i) {
    // With three parts, i = 1 is preceded by ", " and i = 2, the last, by " and ".
    if (i > 0) out += i + 1 == missing_.size() ? " and " : ", ";
    out += missing_[i];
  }
  return out;
}

std::optional<AppError> CreationCheck::left_out(std::string_view issue_id, std::string_view reason) const {
  if (missing_.empty()) return std::nullopt;
  return created_in_part(issue_id, parts(), AppError::forge(std::string(reason)));
}

std::optional<AppError> CreationCheck::left_out_of_update(std::string_view issue_id, std::string_view reason) const {
  if (missing_.empty()) return std::nullopt;
  return updated_in_part(issue_id, parts(), AppError::forge(std::string(reason)));
}

}  // namespace quaverlin::trackers
