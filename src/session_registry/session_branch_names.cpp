/*
 * Answers which branch names a project's sessions hold, from two sources merged into one set: the
 * database rows and the session metas in the project's repository. A narrower query finds just the
 * open sessions on one branch.
 */
#include "session_registry/session_branch_names.hpp"

#include <optional>
#include <utility>

#include "environment/branch_names.hpp"
#include "session_registry/session_visibility.hpp"
#include "substrate/session_meta.hpp"

namespace quaverlin::session_registry {

std::set<std::string> project_session_branch_names(const db::DbHandle& db, const db::Project& project,
                                                   std::string_view except_session_id) {
  std::set<std::string> names;
  // No filter on status or deletion, so a closed session's row still reserves its name.
  auto rows = db.pool->fetch_all("SELECT id, branch_name FROM sessions_v2 WHERE project_id = ?", {project.id},
                                 [](db::Row& r) { return std::pair(r.text("id"), r.optional_text("branch_name")); });
  // A source that cannot be read adds no names, and the caller is not told.
  if (rows) {
    for (const auto& [id, name] : *rows) {
      if (name && id != except_session_id) environment::add_session_branch_name(names, *name);
    }
  }
  // Metas carry the short id, not the full one, so the excepted session has to be skipped a second
  // time in that form.
  const std::string except_sid = except_session_id.empty() ? std::string() : session_short_id(except_session_id);
  if (auto metas = substrate::list_session_metas(project.path)) {
    for (const auto& meta : *metas) {
      if (!except_sid.empty() && meta.short_sid == except_sid) continue;
      if (meta.branch_name) environment::add_session_branch_name(names, *meta.branch_name);
    }
  }
  return names;
}

Result<std::vector<std::string>> open_sessions_holding_branch(const db::Pool& pool, std::string_view project_id,
                                                              std::string_view branch,
                                                              std::string_view except_session_id) {
  // Unlike the set above, a failed query reaches the caller as an error, so it cannot be mistaken
  // for a free branch.
  return pool.fetch_all(
      "SELECT id FROM sessions_v2 WHERE project_id = ? AND branch_name = ? AND id != ? AND status != 'closed' AND "
      "deleted_at IS NULL",
      {project_id, branch, except_session_id}, [](db::Row& r) { return r.text("id"); });
}

}  // namespace quaverlin::session_registry
