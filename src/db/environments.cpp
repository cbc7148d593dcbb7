/*
 * Reads and writes the rows of `environments`. Reads run on the pool without the write lock. The
 * update and the delete are one statement each through execute_write, while the insert holds the
 * lock and a transaction itself because it must look at the taken ports before it writes. Insert
 * and update finish by reading the row back through fetch_environment, so the caller gets what the
 * table holds.
 */
#include "db/environments.hpp"

#include <set>

#include "db/transaction.hpp"
#include "ids/random_ids.hpp"
#include "time/clock.hpp"

namespace quaverlin::db {

Environment environment_from_row(Row& r) {
  Environment e;
  e.id = r.text("id");
  e.project_id = r.text("project_id");
  e.name = r.text("name");
  e.worktree_path = r.optional_text("worktree_path");
  e.worktree_branch = r.optional_text("worktree_branch");
  e.docker_container_id = r.optional_text("docker_container_id");
  e.domain_prefix = r.text("domain_prefix");
  e.assigned_port = r.optional_int32("assigned_port");
  e.env_vars = r.optional_text("env_vars");
  e.status = r.text("status");
  e.created_at = r.text("created_at");
  e.updated_at = r.text("updated_at");
  return e;
}

// The outer Result carries a failed query and the optional inside it a missing row; both end as an
// error here, so callers need no check for an empty value.
Result<Environment> fetch_environment(const Pool& pool, std::string_view id) {
  auto row = pool.fetch_optional("SELECT * FROM environments WHERE id = ?", {id}, environment_from_row);
  if (!row) return fail(row.error());
  if (!*row) return fail(AppError::not_found("Environment not found: " + std::string(id)));
  return std::move(**row);
}

Result<std::vector<Environment>> fetch_environments(const Pool& pool, std::optional<std::string_view> project_id) {
  if (project_id) {
    return pool.fetch_all("SELECT * FROM environments WHERE project_id = ? ORDER BY name", {*project_id},
                          environment_from_row);
  }
  return pool.fetch_all("SELECT * FROM environments ORDER BY name", {}, environment_from_row);
}

// The id, time and domain prefix are made before the lock is taken, which keeps the time other
// writers wait short.
Result<Environment> insert_environment_row(const DbHandle& db, const CreateEnvironment& environment) {
  const std::string id = ids::new_uuid_v4();
  const std::string now = time::now_rfc3339();
  const std::string domain_prefix = ids::random_alnum_id(8);
  {
    // Declared before the transaction and so destroyed after it: on an early return the
    // transaction ends while the lock is still held.
    WriteGuard guard = lock_db_writes(db);
    // One transaction for the read of the ports and the insert, so that a
    // writer of another process (the migration tool) cannot slip in between.
    auto tx = Transaction::begin(*db.pool);
    if (!tx) return fail(tx.error());
    auto used = fetch_all(tx->connection(),
                          "SELECT assigned_port FROM environments WHERE assigned_port IS NOT NULL ORDER BY assigned_port",
                          {}, [](Row& r) { return r.int64("assigned_port"); });
    if (!used) return fail(used.error());
    const std::set<std::int64_t> taken(used->begin(), used->end());
    std::optional<std::int32_t> port;
    // Takes the first gap: with 10000, 10001 and 10003 stored, the candidate 10002 is chosen. The
    // port of a deleted environment is therefore given out again. Stored ports outside the range
    // do no harm, as they are not looked up.
    for (std::int32_t candidate = kFirstEnvironmentPort; candidate <= kLastEnvironmentPort; ++candidate) {
      if (!taken.contains(candidate)) {
        port = candidate;
        break;
      }
    }
    // Reached only when each port of the range is taken; nothing has been written by then.
    if (!port) return fail(AppError::internal("No available ports in range"));
    auto done = tx->connection().execute(
        "INSERT INTO environments (id, project_id, name, worktree_path, worktree_branch, docker_container_id, "
        "domain_prefix, assigned_port, env_vars, status, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, environment.project_id, environment.name, environment.worktree_path, environment.worktree_branch,
         environment.docker_container_id, domain_prefix, *port, environment.env_vars, "inactive", now, now});
    if (!done) return fail(done.error());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
  }
  // The block above has ended, so the row is committed and the lock released before this read.
  return fetch_environment(*db.pool, id);
}

// An absent field is bound as NULL and COALESCE then keeps the column, so this call cannot set a
// column back to NULL; an empty string counts as a value and is stored. The read at the start
// answers an unknown id without waiting for the write lock.
Result<Environment> update_environment_row(const DbHandle& db, std::string_view id, const UpdateEnvironment& update) {
  if (auto found = fetch_environment(*db.pool, id); !found) return fail(found.error());
  const std::string now = time::now_rfc3339();
  auto changed = execute_write(db,
                               "UPDATE environments SET name = COALESCE(?, name), "
                               "worktree_path = COALESCE(?, worktree_path), "
                               "worktree_branch = COALESCE(?, worktree_branch), "
                               "docker_container_id = COALESCE(?, docker_container_id), "
                               "env_vars = COALESCE(?, env_vars), status = COALESCE(?, status), updated_at = ? "
                               "WHERE id = ?",
                               {update.name, update.worktree_path, update.worktree_branch, update.docker_container_id,
                                update.env_vars, update.status, now, id});
  if (!changed) return fail(changed.error());
  // The row can be deleted between the first read and the statement. A matched row counts as
  // changed even when its values stay the same, so zero means that it is gone.
  if (*changed == 0) return fail(AppError::not_found("Environment not found: " + std::string(id)));
  return fetch_environment(*db.pool, id);
}

Result<void> delete_environment_row(const DbHandle& db, std::string_view id) {
  auto deleted = execute_write(db, "DELETE FROM environments WHERE id = ?", {id});
  if (!deleted) return fail(deleted.error());
  if (*deleted == 0) return fail(AppError::not_found("Environment not found: " + std::string(id)));
  return {};
}

}  // namespace quaverlin::db
