/*
 * Keeps the projects table: it reads project rows, merges changes into them and deletes them with
 * their dependents. Reads decode through project_from_row, and a missing id gives the same
 * not_found error on reading, updating and deleting. Update, delete and the default-pattern check
 * hold the write lock across their steps. Registering a project chains three steps: insert the
 * row, add the first copy pattern, read the project back by its new id.
 */
#include "db/projects.hpp"

#include "db/transaction.hpp"
#include "ids/random_ids.hpp"
#include "time/clock.hpp"

namespace quaverlin::db {
namespace {

// The star lets the statement run on a schema that lacks a later column; naming that column would
// make SQLite reject the query before project_from_row could apply a default.
constexpr std::string_view kSelectProject = "SELECT * FROM projects WHERE id = ?";

AppError project_not_found(std::string_view id) { return AppError::not_found("Project not found: " + std::string(id)); }

// Takes a connection the caller already holds, so update_project_row can read before and after its
// write on the same one. The first test catches a failed query, the second a missing row.
Result<Project> read_project(Connection& conn, std::string_view id) {
  auto row = fetch_optional(conn, kSelectProject, {id}, project_from_row);
  if (!row) return fail(row.error());
  if (!*row) return fail(project_not_found(id));
  return std::move(**row);
}

}  // namespace

// Columns are found by name, so their order is free. A missing defaulted column gives false or an
// empty optional.
Project project_from_row(Row& r) {
  Project p;
  p.id = r.text("id");
  p.name = r.text("name");
  p.path = r.text("path");
  p.default_agent_config_id = r.optional_text("default_agent_config_id");
  p.web_app = r.flag("web_app");
  p.startup_command = r.optional_text("startup_command", defaulted);
  p.logs_view_mode = r.optional_text("logs_view_mode", defaulted);
  p.source = r.optional_text("source", defaulted);
  p.clone_url = r.optional_text("clone_url", defaulted);
  p.forge_token_id = r.optional_text("forge_token_id", defaulted);
  p.issue_tracker_token_id = r.optional_text("issue_tracker_token_id", defaulted);
  p.group_id = r.optional_text("group_id", defaulted);
  p.close_session_on_merge = r.flag("close_session_on_merge", defaulted);
  p.promote_on_merge = r.flag("promote_on_merge", defaulted);
  p.squash_on_merge_push = r.optional_flag("squash_on_merge_push", defaulted);
  p.squash_on_merge_push_preference_set = r.flag("squash_on_merge_push_preference_set", defaulted);
  p.merge_pr_issue_status = r.optional_text("merge_pr_issue_status", defaulted);
  p.delete_branch_on_merge = r.optional_flag("delete_branch_on_merge", defaulted);
  p.convex_project_id = r.optional_text("convex_project_id", defaulted);
  p.org_id = r.optional_text("org_id", defaulted);
  p.created_at = r.text("created_at");
  p.updated_at = r.text("updated_at");
  return p;
}

Result<std::vector<Project>> fetch_projects(const Pool& pool) {
  return pool.fetch_all("SELECT * FROM projects ORDER BY name", {}, project_from_row);
}

Result<Project> fetch_project(const Pool& pool, std::string_view id) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error());
  return read_project(**conn, id);
}

Result<void> check_project_exists(const Pool& pool, std::string_view id) {
  auto row = pool.fetch_optional("SELECT 1 AS found FROM projects WHERE id = ?", {id},
                                 [](Row& r) { return r.int64("found"); });
  if (!row) return fail(row.error());
  if (!*row) return fail(project_not_found(id));
  return {};
}

Result<Project> insert_project_row(const DbHandle& db, const CreateProject& project) {
  const std::string id = ids::new_uuid_v4();
  const std::string now = time::now_rfc3339();
  // The values must follow the order of the column list. The squash choice starts as NULL with its
  // preference flag false, and one timestamp makes created_at and updated_at equal.
  auto inserted = execute_write(
      db,
      "INSERT INTO projects (id, name, path, default_agent_config_id, web_app, source, clone_url, "
      "squash_on_merge_push, squash_on_merge_push_preference_set, org_id, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, project.name, project.path, project.default_agent_config_id, project.web_app.value_or(false),
       project.source.value_or("local"), project.clone_url, std::nullopt, false, project.org_id, now, now});
  if (!inserted) return fail(inserted.error());
  if (auto pattern = ensure_default_copy_pattern(db, id); !pattern) return fail(pattern.error());
  return fetch_project(*db.pool, id);
}

Result<Project> update_project_row(const DbHandle& db, std::string_view id, const UpdateProject& change) {
  WriteGuard guard = lock_db_writes(db);
  auto conn = db.pool->acquire();
  if (!conn) return fail(conn.error());
  {
    const std::string now = time::now_rfc3339();
    auto stored = read_project(**conn, id);
    if (!stored) return fail(stored.error());
    const Project& p = *stored;
    // Tests whether a choice was sent, not its value, so sending false sets the flag too. An
    // update without the entry carries the stored flag over.
    const bool preference_set = change.squash_on_merge_push ? true : p.squash_on_merge_push_preference_set;
    // For the nested optionals, value_or removes the outer layer: with "a" stored in org_id, an
    // absent entry writes "a", an engaged empty one writes NULL, and "b" writes "b". Plain
    // optionals such as logs_view_mode cannot clear, since empty means keep. Columns not listed,
    // such as clone_url, stay untouched.
    auto done = (*conn)->execute(
        "UPDATE projects SET name = ?, path = ?, default_agent_config_id = ?, web_app = ?, logs_view_mode = ?, "
        "close_session_on_merge = ?, promote_on_merge = ?, squash_on_merge_push = ?, "
        "squash_on_merge_push_preference_set = ?, merge_pr_issue_status = ?, delete_branch_on_merge = ?, "
        "org_id = ?, updated_at = ? WHERE id = ?",
        {change.name.value_or(p.name), change.path.value_or(p.path),
         change.default_agent_config_id ? change.default_agent_config_id : p.default_agent_config_id,
         change.web_app.value_or(p.web_app), change.logs_view_mode ? change.logs_view_mode : p.logs_view_mode,
         change.close_session_on_merge.value_or(p.close_session_on_merge),
         change.promote_on_merge.value_or(p.promote_on_merge),
         change.squash_on_merge_push ? change.squash_on_merge_push : p.squash_on_merge_push, preference_set,
         change.merge_pr_issue_status.value_or(p.merge_pr_issue_status),
         change.delete_branch_on_merge.value_or(p.delete_branch_on_merge), change.org_id.value_or(p.org_id), now,
         id});
    if (!done) return fail(done.error());
  }
  // The merge is stored by now, so reading back need not hold up other writers; an update landing
  // in between shows in the result.
  guard.release();
  return read_project(**conn, id);
}

Result<void> delete_project_rows(const DbHandle& db, std::string_view id) {
  WriteGuard guard = lock_db_writes(db);
  auto tx = Transaction::begin(*db.pool);
  if (!tx) return fail(tx.error());
  // Guest agents must go first: they are found through sessions_v2, so deleting the sessions
  // earlier would empty that subquery and leave the guest rows behind. Each statement binds the
  // project id once.
  constexpr std::string_view dependents[] = {
      "DELETE FROM guest_agents WHERE parent_session_id IN (SELECT id FROM sessions_v2 WHERE project_id = ?)",
      "DELETE FROM sessions_v2 WHERE project_id = ?",
      "DELETE FROM environments WHERE project_id = ?",
      "DELETE FROM project_commands WHERE project_id = ?",
      "DELETE FROM project_copy_patterns WHERE project_id = ?",
      "DELETE FROM mcp_servers WHERE project_id = ?",
  };
  for (std::string_view sql : dependents) {
    if (auto done = tx->connection().execute(sql, {id}); !done) return fail(done.error());
  }
  auto removed = tx->connection().execute("DELETE FROM projects WHERE id = ?", {id});
  if (!removed) return fail(removed.error());
  // Zero rows means there is no such project; the rollback also undoes deletes of dependents that
  // still carried this id.
  if (*removed == 0) {
    tx->rollback();
    return fail(project_not_found(id));
  }
  return tx->commit();
}

Result<std::vector<std::string>> list_project_session_ids(const Pool& pool, std::string_view project_id) {
  return pool.fetch_all("SELECT id FROM sessions_v2 WHERE project_id = ? ORDER BY created_at, id", {project_id},
                        [](Row& r) { return r.text("id"); });
}

Result<void> ensure_default_copy_pattern(const DbHandle& db, std::string_view project_id) {
  const std::string id = ids::new_uuid_v4();
  const std::string now = time::now_rfc3339();
  // Count and insert share one hold of the lock, so two calls cannot both count zero and each add
  // a pattern.
  WriteGuard guard = lock_db_writes(db);
  auto conn = db.pool->acquire();
  if (!conn) return fail(conn.error());
  auto count = fetch_optional(**conn, "SELECT COUNT(*) AS n FROM project_copy_patterns WHERE project_id = ?",
                              {project_id}, [](Row& r) { return r.int64("n"); });
  if (!count) return fail(count.error());
  if (count->value_or(0) > 0) return {};
  auto done = (*conn)->execute(
      "INSERT INTO project_copy_patterns (id, project_id, pattern, is_directory, created_at) "
      "VALUES (?, ?, '.env', 0, ?)",
      {id, project_id, now});
  if (!done) return fail(done.error());
  return {};
}

}  // namespace quaverlin::db
