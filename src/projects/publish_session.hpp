#pragma once
// Publishing a session: its current checkpoint becomes the tip of the
// session's branch on origin and its recorded published state.

#include <string>

#include "app/app_state.hpp"
#include "environment/credentials.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

// The session is named by its id (or its short id). Needs the session's
// worktree `<home>/w/<short id>` on this device, its branch name and a
// project with a clone URL. With `allow_clobber` false a branch that moved
// on origin outside the system is refused, never overwritten. The checkpoint
// to publish must be the session's current one: publishing goes from the
// session's current line. Records the
// published tip in the session's state and sends "session:published".
Result<void> publish_session_branch(app::AppState& state, const std::string& session_id,
                                    const std::string& target_checkpoint_id, bool allow_clobber,
                                    const environment::ForgeTokenLookup& tokens);

// Publishes the tip of the session's current line, whatever checkpoint it
// is, as an agent's push does: refused while the application is offline;
// with `force` false a branch that moved on origin outside the system is
// refused, never overwritten.
Result<void> publish_session(app::AppState& state, const std::string& session_id, bool force,
                             const environment::ForgeTokenLookup& tokens);

// The project of an open session, or not_found "Session {} not found".
Result<std::string> session_project_id(app::AppState& state, const std::string& session_id);

}  // namespace quaverlin::projects
