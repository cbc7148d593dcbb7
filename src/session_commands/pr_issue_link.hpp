#pragma once
// The Jira issue a pull request names in its head branch or title
// ("feature/abc-42-login", "ABC-42 Fix the login"), linked to the pull
// request's review session.

#include <optional>
#include <string>
#include <string_view>

#include "db/handle.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"
#include "session_commands/forges.hpp"
#include "session_commands/issue_trackers.hpp"
#include "session_registry/session_manager.hpp"

namespace quaverlin::session_commands {

// The first issue key in `text`, its letters upper-cased, or none. A key is
// a run of ASCII letters and digits that starts with a letter at the start
// of a word, then "-", then digits that end the text or are followed by
// something other than a letter: "feature/proj-12-fix" names PROJ-12,
// "proj-12x" names nothing. With `project_key` only a key whose part before
// "-" is that key, ignoring ASCII case, counts.
std::optional<std::string> extract_issue_key(std::string_view text, std::optional<std::string_view> project_key);

// The issue a pull request names, as the project's tracker answered for it.
// Asked before the launch takes the project's creation lock: a tracker can
// be slow to answer, and the lock holds up every creation of the project.
struct PrIssueLookup {
  // The key the head branch or the title names; empty when they name none.
  std::string key;
  // The issue, when the tracker is Jira and read it, and the tracker's kind.
  std::optional<IssueDetail> issue;
  std::string tracker_type;
  // Why a named issue was not read, for the log line of the session.
  std::optional<std::string> not_read;
};

// The key from the head branch, else from the title, of the project's Jira
// key (`issue_tracker.jira_project_key`, when it is set and not blank);
// then the issue from the project's tracker when that is Jira. Never fails:
// a tracker that cannot be reached or an issue it cannot read links nothing.
PrIssueLookup look_up_pr_issue(app::AppState& state, const db::Project& project, const PullRequestDetail& pr);

// The review session `session` linked to the issue looked up, its row first,
// then its registry entry: unchanged when it has an issue already or there
// is none to link. Fails only when the row cannot be written.
Result<session_registry::SessionRecord> link_pr_session_to_issue(session_registry::SessionManager& manager,
                                                                 const db::DbHandle& db,
                                                                 session_registry::SessionRecord session,
                                                                 const PrIssueLookup& lookup);

}  // namespace quaverlin::session_commands
