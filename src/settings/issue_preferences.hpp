#pragma once
// A project's issue-list preferences: the value of the settings map
// `issue_preferences`, keyed by the project id.

#include <optional>
#include <string>

#include "records/record.hpp"

namespace quaverlin::settings {

struct IssuePreferences {
  std::optional<std::string> selected_status_group;
  friend bool operator==(const IssuePreferences&, const IssuePreferences&) = default;
};

constexpr auto describe(records::tag<IssuePreferences>) {
  using R = IssuePreferences;
  return records::record<R>("IssuePreferences",
      records::field("selected_status_group", &R::selected_status_group).defaulted().skip_if_none());
}

}  // namespace quaverlin::settings
