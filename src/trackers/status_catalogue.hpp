#pragma once
// Every status an issue of the project's tracker can have, as the ids the
// automatic status settings store and the captions the settings show:
// GitHub and GitLab open and closed (GitLab also its board's labels when the
// project uses board statuses), Jira the project's status names, Linear the
// team's workflow states, Trello "open", "closed" and the board's open lists,
// Taiga the project's story statuses by decimal id.

#include <cstdint>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "trackers/issue_records.hpp"
#include "trackers/tracker_clients.hpp"

namespace quaverlin::trackers {

// A status known by its name (a Jira status): the name is its id and its caption.
[[nodiscard]] IssueStatusOption status_name_to_option(std::string name);
// A status known by a number (a Taiga story status): the number in decimal is
// its id, the name its caption.
[[nodiscard]] IssueStatusOption numbered_status_to_option(std::string name, std::int64_t id);

// A tracker's failure fails the whole list, except GitLab's board request,
// which only leaves the board's labels out.
Result<std::vector<IssueStatusOption>> list_tracker_statuses(const IssueTrackerClient& client);

}  // namespace quaverlin::trackers
