#pragma once
// Session creation reads a pull request's branches and state through the
// project's forge client built here.

namespace quaverlin::forge_commands {

// Plugs the forge clients into session creation (pull-request launches, and
// the pull request of a new issue session's branch).
void install_session_forge_connector();

}  // namespace quaverlin::forge_commands
