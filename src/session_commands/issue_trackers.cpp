/*
 * Holds the process-wide issue tracker connector behind a mutex and runs a copy of it for each
 * connection request.
 */
#include "session_commands/issue_trackers.hpp"

#include <mutex>

namespace quaverlin::session_commands {

namespace {

std::mutex& connector_mutex() {
  static std::mutex m;
  return m;
}

IssueTrackerConnector& connector() {
  static IssueTrackerConnector c;
  return c;
}

}  // namespace

void set_issue_tracker_connector(IssueTrackerConnector replacement) {
  std::lock_guard hold(connector_mutex());
  connector() = std::move(replacement);
}

Result<std::shared_ptr<IssueTrackerClient>> connect_issue_tracker(app::AppState& state, const std::string& project_id) {
  IssueTrackerConnector current;
  {
    // The lock covers the copy alone: held through the call below, it would deadlock a connector
    // that sets another.
    std::lock_guard hold(connector_mutex());
    current = connector();
  }
  if (!current) return fail(AppError::user_message("No issue tracker is connected to this project."));
  return current(state, project_id);
}

}  // namespace quaverlin::session_commands
