/*
 * Adapts a project's connected tracker to the interface that session creation works with.
 * connect_trackers_to_session_creation registers a connector; each call of that connector connects
 * the tracker of the given project and returns a ProjectTracker owning the connection. Its methods
 * forward to the tracker operations and hand their errors on unchanged.
 */
#include "issue_commands/session_tracker.hpp"

#include <memory>
#include <string>
#include <utility>

#include "issue_commands/assign_current_user.hpp"
#include "issue_commands/tracker_kind_word.hpp"
#include "session_commands/issue_trackers.hpp"
#include "tracker_connection/connect_issue_tracker.hpp"
#include "trackers/issue_operations.hpp"

namespace quaverlin::issue_commands {
namespace {

class ProjectTracker final : public session_commands::IssueTrackerClient {
 public:
  explicit ProjectTracker(tracker_connection::ConnectedTracker tracker) : tracker_(std::move(tracker)) {}

  [[nodiscard]] std::string kind_name() const override { return tracker_kind_word(tracker_.kind); }

  Result<session_commands::IssueDetail> fetch_issue_detail(const std::string& issue_id) override {
    auto detail = trackers::fetch_tracker_issue_detail(tracker_.client, issue_id);
    if (!detail) return fail(std::move(detail.error()));
    // Moved out field by field, since the detail is a local that ends here.
    return session_commands::IssueDetail{std::move(detail->id), std::move(detail->url), std::move(detail->title)};
  }

  Result<void> assign_to_current_user(const std::string& issue_id) override {
    return assign_issue_to_current_user(tracker_.client, issue_id);
  }

  // The same path as an edit that only asks for this state.
  Result<void> update_status(const std::string& issue_id, const std::string& status) override {
    trackers::UpdateIssueInput input;
    // Only the state is set; the other fields keep their defaults.
    input.state = status;
    auto updated = trackers::update_tracker_issue(tracker_.client, issue_id, input);
    if (!updated) return fail(std::move(updated.error()));
    return {};
  }

 private:
  tracker_connection::ConnectedTracker tracker_;
};

}  // namespace

void connect_trackers_to_session_creation() {
  session_commands::set_issue_tracker_connector(
      [](app::AppState& state, const std::string& project_id)
          -> Result<std::shared_ptr<session_commands::IssueTrackerClient>> {
        // Connects when a tracker is asked for, not at registration, so a project without a usable
        // tracker fails only its own request.
        auto tracker = tracker_connection::connect_issue_tracker(state.db(), project_id);
        if (!tracker) return fail(std::move(tracker.error()));
        // The connection moves into the adapter and lives until the last shared pointer to it is
        // gone.
        return std::make_shared<ProjectTracker>(std::move(*tracker));
      });
}

}  // namespace quaverlin::issue_commands
