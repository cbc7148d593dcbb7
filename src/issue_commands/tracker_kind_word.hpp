#pragma once
// The word that names a tracker kind on sessions and in configurations.

#include <string>

#include "trackers/issue_inputs.hpp"

namespace quaverlin::issue_commands {

// "github", "gitlab", "jira", "linear", "trello" or "taiga".
[[nodiscard]] std::string tracker_kind_word(trackers::IssueTrackerKind kind);

}  // namespace quaverlin::issue_commands
