/*
 * Reads and changes the stored project groups and the group each project is in, and announces the
 * changes as events. Creating and deleting run several statements in one transaction under the
 * write guard, while an update or a change of membership is a single write. An event goes out only
 * after its write has succeeded, so a listener that reads the database on hearing it finds the
 * change there. The new or updated group that callers and listeners get is the row read back from
 * the database, not one built from the arguments.
 */
#include "projects/project_groups.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "db/handle.hpp"
#include "db/projects.hpp"
#include "db/transaction.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/projects.hpp"
#include "ids/random_ids.hpp"
#include "time/clock.hpp"

namespace quaverlin::projects {

namespace {

std::string now_text() { return time::format_rfc3339(time::now()); }

AppError group_not_found(const std::string& id) { return AppError::not_found("Project group not found: " + id); }

// Tells two failures apart: the read itself failed, or it worked and found no row, as when the
// group was deleted between a write and this read.
Result<db::ProjectGroup> read_back(const db::DbHandle& db, const std::string& id) {
  auto row = db::fetch_project_group(*db.pool, id);
  if (!row) return fail(row.error());
  if (!*row) return fail(group_not_found(id));
  return std::move(**row);
}

}  // namespace

Result<std::vector<db::ProjectGroup>> list_project_groups(app::AppState& state) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  return db::fetch_project_groups(*db->pool);
}

Result<db::ProjectGroup> create_project_group(app::AppState& state, const std::string& name) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  const std::string id = ids::new_uuid_v4();
  {
    // The largest order is read where the row is added, so that two
    // creations never compute the same next one.
    db::WriteGuard guard = db::lock_db_writes(*db);
    // Declared after the guard and so destroyed before it: an early return ends the transaction
    // while the write lock is still held.
    auto tx = db::Transaction::begin(*db->pool);
    if (!tx) return fail(tx.error());
    // With no groups the maximum is NULL and becomes -1, so the first group gets order 0. Gaps are
    // not filled: after 0, 1 and 7 comes 8.
    auto largest = db::fetch_optional(tx->connection(),
                                      "SELECT COALESCE(MAX(sort_order), -1) AS largest FROM project_groups", {},
                                      [](db::Row& r) { return r.int64("largest"); });
    if (!largest) return fail(largest.error());
    const std::int64_t last = largest->value_or(-1);
    // Orders are read as 32-bit numbers: one past that would break every
    // read of the groups.
    if (last >= std::numeric_limits<std::int32_t>::max()) {
      return fail(AppError::invalid_operation(
          fmt::format("No project group can be added after one whose sort order is {}; give the last group a "
                      "smaller sort order first",
                      last)));
    }
    // `last` is at most 2147483646 here, so the stored order still fits in 32 bits.
    auto inserted = tx->connection().execute(
        "INSERT INTO project_groups (id, name, sort_order, created_at) VALUES (?, ?, ?, ?)",
        {id, name, last + 1, now_text()});
    if (!inserted) return fail(inserted.error());
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
  }
  // The transaction and the write guard ended with the block above, so the read and the event run
  // without holding the lock.
  auto group = read_back(*db, id);
  if (!group) return fail(group.error());
  events::emit_event(state.events(), events::names::project_groups_created, *group);
  return group;
}

Result<db::ProjectGroup> update_project_group(app::AppState& state, const std::string& id,
                                              const std::optional<std::string>& name,
                                              std::optional<std::int32_t> sort_order) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  // Only the columns given are written: a rename and a reorder from two
  // windows both stay.
  std::string sql = "UPDATE project_groups SET ";
  // Values are bound by position: they must be added in the order in which their "?" appear in the
  // text, with the id for the WHERE clause last.
  std::vector<db::Param> params;
  if (name) {
    sql += "name = ?";
    params.emplace_back(*name);
  }
  if (sort_order) {
    // The comma depends on the name: both values give "name = ?, sort_order = ?", an order alone
    // gives "sort_order = ?".
    sql += name ? ", sort_order = ?" : "sort_order = ?";
    params.emplace_back(static_cast<std::int64_t>(*sort_order));
  }
  // With neither value given there is no column to set and the statement would be malformed, so
  // nothing is written. The read below still reports an unknown id, and the event still goes out
  // with the unchanged group.
  if (!params.empty()) {
    sql += " WHERE id = ?";
    params.emplace_back(id);
    auto updated = db::execute_write(*db, sql, db::Params(params));
    if (!updated) return fail(updated.error());
    if (*updated == 0) return fail(group_not_found(id));
  }
  auto group = read_back(*db, id);
  if (!group) return fail(group.error());
  events::emit_event(state.events(), events::names::project_groups_updated, *group);
  return group;
}

std::set<std::string> collect_group_project_ids(std::vector<db::Project> projects, std::string_view group_id) {
  std::set<std::string> ids;
  for (auto& project : projects) {
    if (project.group_id == group_id) ids.insert(std::move(project.id));
  }
  return ids;
}

Result<void> delete_project_group(app::AppState& state, const std::string& id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  auto before = db::fetch_projects(*db->pool);
  if (!before) return fail(before.error());
  // Gathered before the update below, which clears the very column that tells who the members
  // were.
  const std::set<std::string> members = collect_group_project_ids(std::move(*before), id);
  {
    // Together: a failed delete leaves the projects in their group.
    db::WriteGuard guard = db::lock_db_writes(*db);
    auto tx = db::Transaction::begin(*db->pool);
    if (!tx) return fail(tx.error());
    if (auto ungrouped = tx->connection().execute(
            "UPDATE projects SET group_id = NULL, updated_at = ? WHERE group_id = ?", {now_text(), id});
        !ungrouped) {
      return fail(ungrouped.error());
    }
    auto deleted = tx->connection().execute("DELETE FROM project_groups WHERE id = ?", {id});
    if (!deleted) return fail(deleted.error());
    // Returns before the commit, so an unknown id changes nothing.
    if (*deleted == 0) return fail(group_not_found(id));
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
  }
  // Read again so that the event carries the projects as they are now, with the group cleared and
  // the new update time; a member deleted in the meantime is left out.
  auto after = db::fetch_projects(*db->pool);
  if (!after) return fail(after.error());
  events::payloads::ProjectGroupDeletedPayload payload{id, {}};
  for (auto& project : *after) {
    if (members.contains(project.id)) payload.projects.push_back(project);
  }
  events::emit_event(state.events(), events::names::project_groups_deleted, payload);
  return {};
}

Result<void> set_project_group(app::AppState& state, const std::string& project_id,
                               const std::optional<std::string>& group_id) {
  auto db = state.db().get();
  if (!db) return fail(db.error());
  // An unknown group or project is said as such, never answered as done.
  if (group_id) {
    auto group = db::fetch_project_group(*db->pool, *group_id);
    if (!group) return fail(group.error());
    if (!*group) return fail(group_not_found(*group_id));
  }
  // An absent group is bound as NULL, which takes the project out of its group.
  auto set = db::execute_write(*db, "UPDATE projects SET group_id = ?, updated_at = ? WHERE id = ?",
                               {group_id, now_text(), project_id});
  if (!set) return fail(set.error());
  // The project needs no lookup of its own as the group does: an unknown id shows as zero rows
  // changed.
  if (*set == 0) return fail(AppError::not_found("Project not found: " + project_id));
  events::emit_event(state.events(), events::names::projects_group_changed,
                     events::payloads::ProjectGroupChangedPayload{project_id, group_id});
  return {};
}

}  // namespace quaverlin::projects
