#pragma once
// The branch names a project's sessions hold, so that no two sessions share
// one.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.hpp"
#include "db/projects.hpp"
#include "error/app_error.hpp"

namespace quaverlin::session_registry {

// The names held by the project's rows of every state and by the sessions
// its substrate knows (a deleted session's kept branch reserves the branch
// it stood for); the session `except_session_id` names does not count.
std::set<std::string> project_session_branch_names(const db::DbHandle& db, const db::Project& project,
                                                   std::string_view except_session_id = {});

// The open sessions (not closed, not deleted) of the project other than
// `except_session_id` whose row holds `branch`: while one does, the branch is
// theirs, and no other session of the project restores onto it, deletes it
// or is restored for a launch of it. A branch of the same name in another
// project is that project's own.
Result<std::vector<std::string>> open_sessions_holding_branch(const db::Pool& pool, std::string_view project_id,
                                                              std::string_view branch,
                                                              std::string_view except_session_id);

}  // namespace quaverlin::session_registry
