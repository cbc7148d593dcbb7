#pragma once
// Publishing a session: its current checkpoint becomes the tip of the
// session's branch on origin and its recorded published state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "environment/credentials.hpp"
#include "error/app_error.hpp"

namespace quaverlin::projects {

// The session is named by its id (or its short id). Needs the session's
// worktree `<home>/w/<short id>` on this device (checked first), the
// application online, its branch name and a project with a clone URL. With
// `allow_clobber` false a branch that moved on origin outside the system is
// refused, never overwritten. The checkpoint to publish must be the
// session's current one: publishing goes from the session's current line.
// Records the published tip in the session's state and sends
// "session:published".
Result<void> publish_session_branch(app::AppState& state, const std::string& session_id,
                                    const std::string& target_checkpoint_id, bool allow_clobber,
                                    const environment::ForgeTokenLookup& tokens);

// Publishes the tip of the session's current line, whatever checkpoint it
// is, as an agent's push does: refused while the application is offline;
// with `force` false a branch that moved on origin outside the system is
// refused, never overwritten.
Result<void> publish_session(app::AppState& state, const std::string& session_id, bool force,
                             const environment::ForgeTokenLookup& tokens);

// The session branch rules of the layer that reads the project's
// configuration (session_registry::validate_session_branch_name, which
// knows the protected branches); this one sits below it.
using SessionBranchRules = Result<void> (*)(const std::filesystem::path& project_path, std::string_view branch);

// For every way the session's branch is pushed, before anything is: a
// stored branch `rules` refuse (a record kept from before they held, say)
// fails with their reason and "Rename the session's branch, then try
// again.", invalid operation. Fails with not_found for an unknown or closed
// session or its project; a session without a branch passes, its publish
// says why it cannot go.
Result<void> require_publishable_branch(app::AppState& state, const std::string& session_id,
                                        SessionBranchRules rules);

// The project of an open session, or not_found "Session {} not found".
Result<std::string> session_project_id(app::AppState& state, const std::string& session_id);

// Everything a push of the session's refs needs, resolved from its row and
// its project's row; shared by publishing and by the handling of commits
// pushed to the session's branch from outside.
struct PublishContext {
  std::string short_sid;
  std::string branch_name;     // never empty
  std::filesystem::path bare;  // the project's repository, which holds the session refs
  std::filesystem::path home;  // the application's home folder (worktrees under w/)
};

// Fails with not_found "Session {} not found" (an unknown or closed
// session), invalid_operation "Session {} has no branch_name; publish needs
// a target branch", not_found "Project {} not found", invalid_operation
// "Project {} has no clone URL; this action requires a Git-backed
// repository". The project's credentials are the caller's: see
// `session_project_id`.
Result<PublishContext> resolve_publish_context(app::AppState& state, const std::string& session_id);

// Records `tip` as the session's publish anchor, last seen remote tip and
// last published checkpoint, rewrite state "clean". The current checkpoint
// becomes `switched_to` when given, else keeps its stored value. Failures
// are logged as warnings headed by `label`, never returned: origin already
// holds the tip. Nothing is written while the database is not ready.
void record_published_tip(app::AppState& state, const std::string& session_id, const std::string& tip,
                          const std::optional<std::string>& switched_to, std::string_view label);

}  // namespace quaverlin::projects
