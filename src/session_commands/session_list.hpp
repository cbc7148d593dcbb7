#pragma once
// The session list of the front end and single-session lookups.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "error/app_error.hpp"
#include "records/json_text.hpp"
#include "session_registry/session_response.hpp"

namespace quaverlin::session_commands {

// A pull-request review session: one whose review worktree ref exists.
bool is_review_only_session(const std::filesystem::path& project_path, const std::string& session_id);

// The state of the session's agent terminal ("idle", "working",
// "permission", "error"); none when no terminal of that id runs.
std::optional<std::string> session_pty_state(const app::AppState& state, const std::string& session_id);
// How the session's agent ended, once its terminal announced the end.
std::optional<session_registry::PtyExit> session_pty_exit(const app::AppState& state, const std::string& session_id);

// A page of the list: `limit` sessions from the `offset`-th on (every one
// from there without a limit), of those whose title, branch, id or short id
// holds `query` (case blind) when one is given.
struct SessionPage {
  std::size_t offset = 0;
  std::optional<std::size_t> limit;
  std::string query;
};

// Every registered session visible on this device, oldest first; the page's
// alone when one is asked (only their replies are built). A session whose
// metadata cannot be read is not visible, and counts toward no page.
Result<std::vector<session_registry::SessionResponse>> list_session_responses(app::AppState& state,
                                                                              const SessionPage& page = {});
// The same list as the JSON text of its array, written session by session
// into one string (no response is kept once written).
Result<records::JsonText> list_sessions_text(app::AppState& state, const SessionPage& page = {});

// Reads ahead, off any caller's path, what the first listings after start-up
// would otherwise read while a user waits: every project's session names and
// facts, and what they tell of each registered session. Ends early once
// `stop` fires.
void read_listing_answers_ahead(app::AppState& state, std::stop_token stop = {});

// Drops what listings keep between calls (each project's session names and
// facts, and which sessions' metadata did not load), as a start of the
// program finds it.
void forget_kept_listing_answers();

// One registered session's response, with its worktree materialised; none
// when the session is not registered.
Result<std::optional<session_registry::SessionResponse>> get_session_response(app::AppState& state,
                                                                              const std::string& session_id);

}  // namespace quaverlin::session_commands
