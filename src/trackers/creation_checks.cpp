#include "trackers/creation_checks.hpp"

#include <algorithm>

#include "text/utf8.hpp"
#include "trackers/issue_inputs.hpp"

namespace quaverlin::trackers {

void CreationCheck::names(std::string_view what, const std::vector<std::string>& asked,
                          const std::vector<std::string>& set) {
  std::vector<std::string> lower_set;
  lower_set.reserve(set.size());
  for (const auto& name : set) lower_set.push_back(text::lowercase_unicode(name));
  const bool all_set = std::all_of(asked.begin(), asked.end(), [&](const std::string& name) {
    return std::find(lower_set.begin(), lower_set.end(), text::lowercase_unicode(name)) != lower_set.end();
  });
  if (!all_set) missing_.emplace_back(what);
}

void CreationCheck::number(std::string_view what, std::optional<std::int64_t> asked, std::optional<std::int64_t> set) {
  if (asked && asked != set) missing_.emplace_back(what);
}

std::optional<AppError> CreationCheck::left_out(std::string_view issue_id, std::string_view reason) const {
  if (missing_.empty()) return std::nullopt;
  // "labels", "labels and assignees", "labels, assignees and milestone".
  std::string parts;
  for (std::size_t i = 0; i < missing_.size(); ++i) {
    if (i > 0) parts += i + 1 == missing_.size() ? " and " : ", ";
    parts += missing_[i];
  }
  return created_in_part(issue_id, parts, AppError::forge(std::string(reason)));
}

}  // namespace quaverlin::trackers
