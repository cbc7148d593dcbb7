/*
 * Maps each tracker kind to a fixed lower-case word, in a switch without a default so that
 * compilers can warn about a kind without a case.
 */
#include "issue_commands/tracker_kind_word.hpp"

namespace quaverlin::issue_commands {

std::string tracker_kind_word(trackers::IssueTrackerKind kind) {
  switch (kind) {
    case trackers::IssueTrackerKind::github: return "github";
    case trackers::IssueTrackerKind::gitlab: return "gitlab";
    case trackers::IssueTrackerKind::jira: return "jira";
    case trackers::IssueTrackerKind::linear: return "linear";
    case trackers::IssueTrackerKind::trello: return "trello";
    case trackers::IssueTrackerKind::taiga: return "taiga";
  }
  // Reached only by a value outside the cases above.
  return "github";
}

}  // namespace quaverlin::issue_commands
