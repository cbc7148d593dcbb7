/*
 * Reads and writes the per-session state that lives beside the session: publish and checkpoint
 * data in session_transactional_state_v2, window layout in columns of sessions_v2. The
 * transactional writers funnel into upsert_transactional_state, which builds one insert-or-update
 * statement from a column list, so each writer changes just its own columns and the update time.
 * Reads start from the session row or filter the state table, and decode by column name.
 */
#include "db/session_state.hpp"

#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "time/clock.hpp"

namespace quaverlin::db {
namespace {

// How an existing row takes a written column: the new value, or the larger
// of the stored and the new one (a counter never goes down; an absent value
// on either side leaves the other).
enum class Update { replace, rise };

// Writes `columns` (`values` in the same order) of a session's transactional
// state with the current update time, creating the state row when the session
// has none.
Result<void> upsert_transactional_state(const DbHandle& db, std::string_view session_id,
                                        std::initializer_list<std::string_view> columns,
                                        std::initializer_list<Param> values, Update update = Update::replace) {
  const std::string now = time::now_rfc3339();
  // Builds three lists in step. For the two turn counters, names becomes "id, agent_turn_seq,
  // command_seq" and placeholders "?, ?, ?"; the statement then adds updated_at and a fourth mark.
  // Column names go into the SQL as text, so they must be fixed names from the code; values are
  // bound.
  std::string names = "id";
  std::string placeholders = "?";
  std::string updates;
  for (std::string_view column : columns) {
    names += fmt::format(", {}", column);
    placeholders += ", ?";
    // SQLite's two-argument MAX gives NULL if either side is NULL, so each side falls back to the
    // other. Stored 5 and new 3 keep 5, stored NULL and new 3 give 3, stored 7 and new NULL keep
    // 7, and two NULLs stay NULL. Each piece ends in a comma because updated_at follows.
    updates += update == Update::rise
                   ? fmt::format("{0} = MAX(COALESCE({0}, excluded.{0}), COALESCE(excluded.{0}, {0})), ", column)
                   : fmt::format("{0} = excluded.{0}, ", column);
  }
  const std::string sql = fmt::format(
      "INSERT INTO session_transactional_state_v2 ({}, updated_at) VALUES ({}, ?) ON CONFLICT(id) DO UPDATE SET "
      "{}updated_at = excluded.updated_at",
      names, placeholders, updates);
  // The binding order must match the placeholders: session id, the values in column order, then
  // the time.
  std::vector<Param> params{session_id};
  params.insert(params.end(), values);
  params.emplace_back(now);
  return ignore_count(execute_write(db, sql, params));
}

// The alias is needed because wm_layout_state_from_row looks for session_id, while the table calls
// the column id.
constexpr std::string_view kWmColumns =
    "id AS session_id, wm_active_mode, wm_tabs_state, wm_htile_state, wm_vtile_state, wm_slide_state, "
    "wm_split_state";

}  // namespace

SessionTransactionalStateRow session_transactional_state_from_row(Row& r) {
  SessionTransactionalStateRow s;
  s.session_id = r.text("session_id");
  s.publish_anchor_oid = r.optional_text("publish_anchor_oid");
  s.last_seen_remote_oid = r.optional_text("last_seen_remote_oid");
  // NULL reads as "clean", which covers both a state row without a value and a session without a
  // state row.
  s.rewrite_state = r.optional_text("rewrite_state").value_or("clean");
  s.current_checkpoint_id = r.optional_text("current_checkpoint_id");
  s.last_published_checkpoint_id = r.optional_text("last_published_checkpoint_id");
  s.last_publish_commit_message = r.optional_text("last_publish_commit_message");
  s.upstream_base_tip_oid = r.optional_text("upstream_base_tip_oid");
  s.agent_turn_seq = r.optional_int64("agent_turn_seq");
  s.command_seq = r.optional_int64("command_seq");
  s.forked_from_session_id = r.optional_text("forked_from_session_id");
  s.forked_from_checkpoint_id = r.optional_text("forked_from_checkpoint_id");
  s.fork_kind = r.optional_text("fork_kind");
  s.pre_base_merge_checkpoint_id = r.optional_text("pre_base_merge_checkpoint_id");
  s.pre_base_merge_oid = r.optional_text("pre_base_merge_oid");
  s.pre_base_merge_manifests_json = r.optional_text("pre_base_merge_manifests_json");
  return s;
}

Result<std::optional<SessionTransactionalStateRow>> fetch_session_transactional_state(const Pool& pool,
                                                                                      std::string_view session_id) {
  // The left join starts from the session, so a session without a state row still gives a result,
  // with its t columns NULL; nothing comes back only when the session itself is missing. The fork
  // columns come from the session row.
  return pool.fetch_optional(
      "SELECT s.id AS session_id, t.publish_anchor_oid, t.last_seen_remote_oid, t.rewrite_state, "
      "t.current_checkpoint_id, t.last_published_checkpoint_id, t.last_publish_commit_message, "
      "t.upstream_base_tip_oid, t.agent_turn_seq, t.command_seq, s.forked_from_session_id, "
      "s.forked_from_checkpoint_id, s.fork_kind, t.pre_base_merge_checkpoint_id, t.pre_base_merge_oid, "
      "t.pre_base_merge_manifests_json "
      "FROM sessions_v2 s LEFT JOIN session_transactional_state_v2 t ON t.id = s.id WHERE s.id = ?",
      {session_id}, session_transactional_state_from_row);
}

Result<std::unordered_set<std::string>> fetch_published_session_ids(const Pool& pool,
                                                                   std::span<const std::string> session_ids) {
  std::unordered_set<std::string> published;
  // In chunks that stay well inside the statement's limit of parameters.
  constexpr std::size_t kChunk = 500;
  // With 1200 ids the chunks hold 500, 500 and 200. An empty list runs no query and gives an empty
  // set, and ids repeated across chunks collapse in the set.
  for (std::size_t from = 0; from < session_ids.size(); from += kChunk) {
    const auto chunk = session_ids.subspan(from, std::min(kChunk, session_ids.size() - from));
    std::string sql =
        "SELECT id FROM session_transactional_state_v2 WHERE last_published_checkpoint_id IS NOT NULL AND id IN (";
    // One mark per id, without a leading comma: three ids give "?,?,?". The chunk has at least one
    // id here.
    for (std::size_t i = 0; i < chunk.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    const std::vector<Param> params(chunk.begin(), chunk.end());
    auto rows = pool.fetch_all(sql, Params(params), [](Row& r) { return r.text("id"); });
    if (!rows) return fail(rows.error());
    for (auto& id : *rows) published.insert(std::move(id));
  }
  return published;
}

// Replaces all four columns together, so a field left empty in the state clears its column;
// callers must pass the full state, not just what changed.
Result<void> write_session_publish_state(const DbHandle& db, std::string_view session_id, const PublishState& state) {
  return upsert_transactional_state(
      db, session_id, {"publish_anchor_oid", "last_seen_remote_oid", "rewrite_state", "current_checkpoint_id"},
      {state.publish_anchor_oid, state.last_seen_remote_oid, state.rewrite_state, state.current_checkpoint_id});
}

// Touches this column and the update time alone; an empty value clears the stored one. The three
// writers below work the same way.
Result<void> write_session_upstream_base_tip(const DbHandle& db, std::string_view session_id,
                                             const std::optional<std::string>& upstream_base_tip_oid) {
  return upsert_transactional_state(db, session_id, {"upstream_base_tip_oid"}, {upstream_base_tip_oid});
}

Result<void> write_session_last_publish_commit_message(const DbHandle& db, std::string_view session_id,
                                                       const std::optional<std::string>& message) {
  return upsert_transactional_state(db, session_id, {"last_publish_commit_message"}, {message});
}

Result<void> write_session_last_published_checkpoint(const DbHandle& db, std::string_view session_id,
                                                     const std::optional<std::string>& checkpoint_id) {
  return upsert_transactional_state(db, session_id, {"last_published_checkpoint_id"}, {checkpoint_id});
}

Result<void> write_session_current_checkpoint(const DbHandle& db, std::string_view session_id,
                                              const std::optional<std::string>& checkpoint_id) {
  return upsert_transactional_state(db, session_id, {"current_checkpoint_id"}, {checkpoint_id});
}

// Either count may be absent, which leaves the stored one alone. Lowering a count is not possible
// through this call.
Result<void> write_session_turn_counters(const DbHandle& db, std::string_view session_id,
                                         std::optional<std::int64_t> agent_turn_seq,
                                         std::optional<std::int64_t> command_seq) {
  // Snapshots of one session reach the database in no fixed order (a turn's
  // is stored in the background, a command's at once): the older of two
  // never takes the stored counts back.
  return upsert_transactional_state(db, session_id, {"agent_turn_seq", "command_seq"}, {agent_turn_seq, command_seq},
                                    Update::rise);
}

Result<std::optional<SessionPrLinkRow>> fetch_session_pr_link(const Pool& pool, std::string_view session_id) {
  // Reads the session row alone, so no state row is needed; deleted sessions are not filtered out.
  return pool.fetch_optional(
      "SELECT project_id, branch_name, base_branch, pr_number, pr_state FROM sessions_v2 WHERE id = ?", {session_id},
      [](Row& r) {
        return SessionPrLinkRow{r.text("project_id"), r.optional_text("branch_name"), r.optional_text("base_branch"),
                                r.optional_int64("pr_number"), r.optional_text("pr_state")};
      });
}

WMLayoutStateRow wm_layout_state_from_row(Row& r) {
  // The values are matched to the struct by position, so their order must follow its field order.
  return WMLayoutStateRow{r.text("session_id"),          r.optional_text("wm_active_mode"),
                          r.optional_text("wm_tabs_state"),  r.optional_text("wm_htile_state"),
                          r.optional_text("wm_vtile_state"), r.optional_text("wm_slide_state"),
                          r.optional_text("wm_split_state")};
}

Result<std::optional<WMLayoutStateRow>> fetch_wm_layout_state(const Pool& pool, std::string_view session_id) {
  // Built once, on the first call, and reused after that.
  static const std::string sql = "SELECT " + std::string(kWmColumns) + " FROM sessions_v2 WHERE id = ?";
  return pool.fetch_optional(sql, {session_id}, wm_layout_state_from_row);
}

// Picks the layout saved last among sessions that are not deleted. Sessions that never saved one
// have no wm_state_updated_at and are skipped; with none left the result is empty.
Result<std::optional<WMLayoutStateRow>> fetch_latest_wm_layout_state(const Pool& pool) {
  static const std::string sql = "SELECT " + std::string(kWmColumns) +
                                 " FROM sessions_v2 WHERE deleted_at IS NULL AND wm_state_updated_at IS NOT NULL "
                                 "ORDER BY wm_state_updated_at DESC LIMIT 1";
  return pool.fetch_optional(sql, {}, wm_layout_state_from_row);
}

Result<void> save_wm_layout_state(const DbHandle& db, const WMLayoutStateRow& layout) {
  const std::string now = time::now_rfc3339();
  // Overwrites all six layout columns, so an empty field clears its column. This is a plain
  // update, not an upsert: an unknown session id matches no row, and as the count is dropped, that
  // is not reported. The time written here is what fetch_latest_wm_layout_state sorts by.
  return ignore_count(execute_write(
      db,
      "UPDATE sessions_v2 SET wm_active_mode = ?, wm_tabs_state = ?, wm_htile_state = ?, wm_vtile_state = ?, "
      "wm_slide_state = ?, wm_split_state = ?, wm_state_updated_at = ? WHERE id = ?",
      {layout.wm_active_mode, layout.wm_tabs_state, layout.wm_htile_state, layout.wm_vtile_state,
       layout.wm_slide_state, layout.wm_split_state, now, layout.session_id}));
}

}  // namespace quaverlin::db
