#pragma once
// Session creation's view of a project's tracker, served by the project's
// connected tracker: the issue's title and address, its assignment to the
// account's user and its move to a status.

namespace quaverlin::issue_commands {

// Plugs the project trackers into session creation (once, at assembly).
void connect_trackers_to_session_creation();

}  // namespace quaverlin::issue_commands
