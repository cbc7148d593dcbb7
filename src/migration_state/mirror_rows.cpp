#include "migration_state/mirror_rows.hpp"

namespace quaverlin::migration_state {
namespace {

Result<bool> has_table(const db::Pool& pool, std::string_view table) {
  auto row = pool.fetch_optional("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {table},
                                 [](db::Row& r) { return r.text("name"); });
  if (!row) return fail(row.error());
  return row->has_value();
}

Result<bool> has_column(const db::Pool& pool, std::string_view table, std::string_view column) {
  auto row = pool.fetch_optional("SELECT name FROM pragma_table_info(?) WHERE name = ?", {table, column},
                                 [](db::Row& r) { return r.text("name"); });
  if (!row) return fail(row.error());
  return row->has_value();
}

// The legacy session's side of the match, given its branch, pull request,
// agent and project.
std::string same_session(std::string_view branch, std::string_view pr, std::string_view agent,
                         std::string_view org) {
  return std::string(branch) + " = m.branch_name AND COALESCE(" + std::string(pr) +
         ", -1) = COALESCE(m.pr_number, -1) AND COALESCE(" + std::string(agent) +
         ", '') = COALESCE(m.agent_type, '') AND COALESCE(" + std::string(org) + ", '') = COALESCE(m.org_id, '')";
}

}  // namespace

Result<std::string> mirror_row_without_local_session(const db::Pool& pool) {
  std::string condition = "(NOT EXISTS (SELECT 1 FROM sessions s JOIN projects ps ON ps.id = s.project_id WHERE " +
                          same_session("s.branch_name", "s.pr_number", "s.agent_type", "ps.org_id") + ")";
  // Later legacy versions keep the backend id on the session; a session
  // without a branch is found by it alone.
  auto backend_id = has_column(pool, "sessions", "convex_session_id");
  if (!backend_id) return fail(backend_id.error());
  if (*backend_id) {
    condition += " AND NOT EXISTS (SELECT 1 FROM sessions s WHERE s.convex_session_id = m.convex_session_id)";
  }
  // A migrated session's legacy row is gone from `sessions`; its snapshot
  // in the undo log stands for it. A dry run may look before the log exists.
  auto undo_log = has_table(pool, "migration_undo");
  if (!undo_log) return fail(undo_log.error());
  if (*undo_log) {
    condition += " AND NOT EXISTS (SELECT 1 FROM migration_undo u WHERE u.source_table = 'sessions' "
                 "AND json_extract(u.row_data, '$.convex_session_id') = m.convex_session_id)";
    condition += " AND NOT EXISTS (SELECT 1 FROM migration_undo u "
                 "JOIN projects pu ON pu.id = json_extract(u.row_data, '$.project_id') "
                 "WHERE u.source_table = 'sessions' AND " +
                 same_session("json_extract(u.row_data, '$.branch_name')", "json_extract(u.row_data, '$.pr_number')",
                              "json_extract(u.row_data, '$.agent_type')", "pu.org_id") +
                 ")";
  }
  return condition + ")";
}

}  // namespace quaverlin::migration_state
