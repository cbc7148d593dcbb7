#pragma once
// What session creation needs of a project's issue tracker. The trackers
// themselves (GitHub, GitLab, Jira, Linear, Trello, Taiga) plug in through
// `set_issue_tracker_connector`; until one does, issue launches answer that
// no tracker is connected.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "error/app_error.hpp"

namespace quaverlin::session_commands {

struct IssueDetail {
  std::string id;
  std::string url;
  std::string title;
};

class IssueTrackerClient {
 public:
  virtual ~IssueTrackerClient() = default;
  // "github", "gitlab", "jira", "linear", "trello" or "taiga".
  [[nodiscard]] virtual std::string kind_name() const = 0;
  // The error's text is the tracker's message.
  virtual Result<IssueDetail> fetch_issue_detail(const std::string& issue_id) = 0;
  virtual Result<void> assign_to_current_user(const std::string& issue_id) = 0;
  virtual Result<void> update_status(const std::string& issue_id, const std::string& status) = 0;
};

using IssueTrackerConnector =
    std::function<Result<std::shared_ptr<IssueTrackerClient>>(app::AppState&, const std::string& project_id)>;

// Replaces the connector; an empty one restores "no tracker connected".
void set_issue_tracker_connector(IssueTrackerConnector connector);
Result<std::shared_ptr<IssueTrackerClient>> connect_issue_tracker(app::AppState& state, const std::string& project_id);

}  // namespace quaverlin::session_commands
