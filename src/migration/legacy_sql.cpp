/*
 * Moves a session from the legacy tables into the two v2 tables and can put it back. The forward
 * step runs in one transaction: it snapshots the sessions row and its side rows as JSON into
 * migration_undo, copies the session with SQL built from the columns the database really has, then
 * deletes the legacy row. The restore reads those snapshots by short_sid, rebuilds the legacy
 * rows, drops the v2 row and forgets the records. Both directions share the same column lists, so
 * a column left out of them is neither saved nor restored. The v2 and undo tables must exist
 * first, which ensure_migration_tables sees to.
 */
#include "migration/legacy_sql.hpp"

#include <array>
#include <deque>
#include <map>
#include <span>
#include <ostream>
#include <set>
#include <vector>

#include "db/migration_tables.hpp"
#include "migration/line_tips.hpp"
#include "json/parse.hpp"
#include "migration/agent_cli_copies.hpp"
#include "migration/copied_files.hpp"
#include "migration/created_worktrees.hpp"
#include "migration/repo_paths.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {
namespace {

// Decides both how a column is written into a snapshot and how its JSON value is bound on restore.
// A column with the wrong type here would come back as NULL, because the binders accept only the
// matching JSON kind.
enum class Col { text, integer, blob };

// The name goes into SQL text unquoted and into JSON keys unescaped, so it must be a plain
// identifier. The type defaults to text, which is why the lists below spell out just the other
// kinds.
struct Column {
  std::string_view name;
  Col type = Col::text;
};

// The "sessions" snapshot, in its key order; terminal_scrollback is kept as
// upper-case hexadecimal under terminal_scrollback_hex.
constexpr std::array<Column, 60> kSessionColumns = {{
    {"id"}, {"cli_session_id"}, {"agent_config_id"}, {"environment_id"}, {"status"}, {"model_name"}, {"title"},
    {"branch_strategy_name"}, {"deleted_at"}, {"agent_type"}, {"subdomain"}, {"assigned_port", Col::integer},
    {"domain_active", Col::integer}, {"project_id"}, {"terminal_scrollback", Col::blob}, {"branch_name"},
    {"base_branch"}, {"pr_url"}, {"pr_number", Col::integer}, {"pr_state"}, {"issue_id"}, {"issue_url"},
    {"issue_title"}, {"issue_tracker_type"}, {"sandboxed", Col::integer}, {"wm_active_mode"}, {"wm_tabs_state"},
    {"wm_htile_state"}, {"wm_vtile_state"}, {"wm_slide_state"}, {"wm_split_state"}, {"wm_state_updated_at"},
    {"publish_anchor_oid"}, {"last_seen_remote_oid"}, {"rewrite_state"}, {"current_checkpoint_id"},
    {"upstream_base_tip_oid"}, {"published_node_convex_id"}, {"last_published_checkpoint_id"},
    {"last_publish_commit_message"}, {"forked_from_session_id"}, {"forked_from_checkpoint_id"}, {"fork_kind"},
    {"agent_turn_seq", Col::integer}, {"command_seq", Col::integer}, {"anchor_explicit", Col::integer},
    {"convex_session_id"}, {"convex_keys_published", Col::integer}, {"convex_metadata_patched", Col::integer},
    {"sync_status"}, {"sync_error"}, {"pr_lookup_checked_at"}, {"pending_base_branch_push"}, {"pending_title_push"},
    {"last_seen_session_metadata_version", Col::integer}, {"pre_base_merge_checkpoint_id"}, {"pre_base_merge_oid"},
    {"pre_base_merge_manifests_json"}, {"created_at"}, {"updated_at"},
}};

// A legacy table whose rows belong to a session; owner_column is the one that holds the legacy
// session id and selects the rows to snapshot.
struct SideTable {
  std::string_view name;
  std::string_view owner_column;
  std::vector<Column> columns;
};

// The order is a contract: the commit and the restore each index an array of counter pointers by
// position in this list, so a table added or moved here must be added or moved in both. The list
// is built on the first call, since its vectors cannot be compile-time constants.
const std::array<SideTable, 4>& side_tables() {
  static const std::array<SideTable, 4> tables = {{
      {"session_checkpoints",
       "session_id",
       {{"id"}, {"session_id"}, {"parent_checkpoint_id"}, {"merged_from_checkpoint_id"}, {"kind"}, {"reason"},
        {"title"}, {"description"}, {"status"}, {"head_oid"}, {"publish_anchor_oid"}, {"base_ref"}, {"base_oid"},
        {"remote_branch_oid"}, {"manifest_path"}, {"staged_patch_path"}, {"worktree_patch_path"},
        {"untracked_archive_path"}, {"convex_node_id"}, {"convex_metadata_synced", Col::integer},
        {"convex_artifact_manifest_id"}, {"hydration_status"}, {"created_by_user_id"}, {"created_by_display_name"},
        {"agent_turn_seq", Col::integer}, {"command_seq", Col::integer}, {"dvr_time_ms", Col::integer},
        {"recording_byte_offset", Col::integer}, {"recording_event_offset", Col::integer}, {"created_at"}}},
      {"session_shadow_ops",
       "session_id",
       {{"id"}, {"session_id"}, {"kind"}, {"status"}, {"checkpoint_id"}, {"result_checkpoint_id"}, {"scratch_path"},
        {"error"}, {"created_at"}, {"updated_at"}}},
      {"session_base_merge_log",
       "session_id",
       {{"id"}, {"session_id"}, {"old_base_oid"}, {"new_base_oid"}, {"auto_resolved_count", Col::integer},
        {"manual_conflict_count", Col::integer}, {"entries_json"}, {"outcome"}, {"created_at"}}},
      {"guest_agents",
       "parent_session_id",
       {{"id"}, {"parent_session_id"}, {"agent_config_id"}, {"agent_type"}, {"pty_key"}, {"cli_session_id"},
        {"created_at"}}},
  }};
  return tables;
}

// The columns a table of this database has; empty when it has no such table.
Result<std::set<std::string>> table_columns(db::Connection& conn, std::string_view table) {
  std::set<std::string> names;
  auto done = conn.for_each_row("SELECT name FROM pragma_table_info(?)", std::array<db::Param, 1>{table},
                                [&](db::Row& row) {
                                  names.insert(row.text("name"));
                                  return true;
                                });
  if (!done) return fail(done.error());
  return names;
}

// Does no escaping, which holds because the keys come from the constant column lists.
std::string quoted_key(std::string_view key) { return "'" + std::string(key) + "'"; }

// The json_object(...) expression of a snapshot.
std::string json_object_expr(const std::set<std::string>& present, std::span<const Column> columns) {
  // Every listed column gets a key, with NULL as its value if the table lacks the column, so a
  // snapshot has the same keys whatever the schema. Each column costs two arguments: the 60
  // session columns make a call with 120, which counts against SQLite's limit on function
  // arguments.
  std::string expr = "json_object(";
  bool first = true;
  for (const auto& column : columns) {
    if (!first) expr += ", ";
    first = false;
    const bool has = present.contains(std::string(column.name));
    if (column.type == Col::blob) {
      // JSON cannot carry a BLOB, so the bytes travel as hex under a key with the _hex suffix.
      // SQLite's hex(NULL) gives an empty string, so the CASE is what keeps a NULL apart from an
      // empty blob.
      expr += quoted_key(std::string(column.name) + "_hex") + ", ";
      expr += has ? "CASE WHEN " + std::string(column.name) + " IS NULL THEN NULL ELSE hex(" +
                        std::string(column.name) + ") END"
                  : std::string("NULL");
    } else {
      expr += quoted_key(column.name) + ", " + (has ? std::string(column.name) : std::string("NULL"));
    }
  }
  return expr + ")";
}

// Runs a query that names its single result column v. No row and a NULL value both come back as an
// empty optional, so it suits queries where the two need not be told apart.
Result<std::optional<std::string>> fetch_text(db::Connection& conn, const std::string& sql,
                                              std::initializer_list<db::Param> params) {
  auto row = db::fetch_optional(conn, sql, params, [](db::Row& r) { return r.optional_text("v"); });
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  return **row;
}

// Writes on the caller's connection, so the record becomes permanent only with the caller's
// commit. source_table is the key by which the restore later decides what to do with row_data.
Result<void> insert_migration_undo_row(db::Connection& conn, std::string_view short_sid, std::string_view table,
                                       std::string_view row_data, std::string_view migrated_at) {
  return db::ignore_count(conn.execute(
      "INSERT INTO migration_undo (short_sid, source_table, row_data, migrated_at) VALUES (?, ?, ?, ?)",
      {short_sid, table, row_data, migrated_at}));
}

// Treats a blank string like a missing one and trims the rest, so an empty id from the caller
// cannot overwrite a stored one.
std::optional<std::string> given(const std::optional<std::string>& value) {
  if (!value || is_blank(*value)) return std::nullopt;
  return std::string(trim_text(*value));
}

// Values bound from a snapshot object; owns the strings and bytes the
// parameters view.
struct Bindings {
  // The parameters hold views into these elements. A deque keeps its elements in place when it
  // grows at the end; a vector would move them and leave earlier views dangling, short strings
  // included.
  std::deque<std::string> texts;
  std::deque<db::Bytes> blobs;
  std::vector<db::Param> params;

  // A missing key, a JSON null or a value that is not a string binds NULL, yet a parameter is
  // added in each case, so the positions stay in step with the numbered placeholders.
  void add_text(const json::Value* value) {
    if (value != nullptr && value->is_string()) {
      texts.push_back(value->as_string());
      params.emplace_back(std::string_view(texts.back()));
    } else {
      params.emplace_back(std::nullopt);
    }
  }
  // The parser keeps non-negative and negative integers as separate kinds, so 42 takes the first
  // branch and -7 the second. SQLite integers are signed 64-bit: 9223372036854775808 is one too
  // large and binds NULL rather than wrapping to a negative number.
  void add_integer(const json::Value* value) {
    if (value != nullptr && value->kind() == json::Kind::unsigned_integer &&
        value->as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
      params.emplace_back(static_cast<std::int64_t>(value->as_unsigned()));
    } else if (value != nullptr && value->kind() == json::Kind::negative_integer) {
      params.emplace_back(value->as_negative());
    } else {
      params.emplace_back(std::nullopt);
    }
  }
  // Reverses the hex of the snapshot: "0AFF" becomes the bytes 10 (0*16+10) and 255 (15*16+15). An
  // empty string gives an empty blob, while an odd length or a character that is not a hex digit
  // gives NULL for the whole value.
  void add_hex_blob(const json::Value* value) {
    std::optional<db::Bytes> bytes;
    if (value != nullptr && value->is_string() && value->as_string().size() % 2 == 0) {
      const auto& hex = value->as_string();
      db::Bytes out;
      out.reserve(hex.size() / 2);
      bool ok = true;
      const auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        ok = false;
        return 0;
      };
      for (std::size_t i = 0; i + 1 < hex.size() && ok; i += 2) {
        out.push_back(static_cast<std::uint8_t>(digit(hex[i]) * 16 + digit(hex[i + 1])));
      }
      // After a bad digit the buffer may already end in a meaningless byte, so it is used only
      // when every digit was valid.
      if (ok) bytes = std::move(out);
    }
    if (bytes) {
      blobs.push_back(std::move(*bytes));
      params.emplace_back(db::Param::BlobView{blobs.back()});
    } else {
      params.emplace_back(std::nullopt);
    }
  }
};

// The statement text's value for one column: a default where the legacy
// table supplies one for a NULL parameter.
std::string placeholder(std::string_view table, std::string_view column, std::size_t index) {
  // Numbered parameters let the value be wrapped without changing its position: status as the
  // third column kept becomes COALESCE(?3, 'pending'). The default is needed because naming a
  // column in an INSERT turns off the table's own DEFAULT, even when the bound value is NULL.
  const std::string p = "?" + std::to_string(index);
  if (table == "sessions") {
    if (column == "status") return "COALESCE(" + p + ", 'pending')";
    if (column == "domain_active" || column == "sandboxed" || column == "anchor_explicit") {
      return "COALESCE(" + p + ", 0)";
    }
    if (column == "rewrite_state") return "COALESCE(" + p + ", 'clean')";
  }
  if (table == "session_checkpoints") {
    if (column == "convex_metadata_synced") return "COALESCE(" + p + ", 0)";
    if (column == "hydration_status") return "COALESCE(" + p + ", 'ready')";
  }
  if (table == "guest_agents" && column == "cli_session_id") return "COALESCE(" + p + ", '')";
  return p;
}

// Builds the names, the placeholders and the bindings in one pass so that they agree by position.
// Keys in the object that are not in the column list are ignored.
Result<void> insert_row(db::Connection& conn, std::string_view table, std::span<const Column> columns,
                        const std::set<std::string>& present, const json::Object& object) {
  Bindings bindings;
  std::string names, values;
  std::size_t index = 0;
  for (const auto& column : columns) {
    // A column the table lacks is skipped before the index moves on, so the numbering has no gaps:
    // of id, title and kind with no title column, the statement gets id and kind with ?1 and ?2.
    if (!present.contains(std::string(column.name))) continue;
    if (index > 0) {
      names += ", ";
      values += ", ";
    }
    ++index;
    names += column.name;
    values += placeholder(table, column.name, index);
    if (column.type == Col::blob) bindings.add_hex_blob(object.find(std::string(column.name) + "_hex"));
    else if (column.type == Col::integer) bindings.add_integer(object.find(column.name));
    else bindings.add_text(object.find(column.name));
  }
  // OR REPLACE removes a row that clashes on a primary key or unique value before inserting, so a
  // row that is already back is overwritten instead of failing the restore.
  const std::string sql = "INSERT OR REPLACE INTO " + std::string(table) + " (" + names + ") VALUES (" + values + ")";
  return db::ignore_count(conn.execute(sql, db::Params(bindings.params.data(), bindings.params.size())));
}

// Legacy `sessions` columns that the two v2 rows copy; NULL for a column
// the legacy table lacks.
std::string legacy(const std::set<std::string>& present, std::string_view column) {
  // The literal NULL fills the column's place in the SELECT list, which must keep as many values
  // as the INSERT names columns.
  return present.contains(std::string(column)) ? "s." + std::string(column) : std::string("NULL");
}

}  // namespace

// Text that does not parse, or parses to something other than an array, counts as 0, so the result
// is a tally to report and not a check of the text.
std::uint64_t count_json_array_items(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_array()) return 0;
  return value->as_array().size();
}

// An index can be created only on an existing table, so each index statement follows that of its
// table. The first failure ends the loop, and the statements before it are not undone here.
Result<void> ensure_migration_tables(const db::Pool& pool) {
  for (const auto sql : {db::kCreateSessionsV2, db::kCreateSessionsV2ProjectIndex,
                         db::kCreateSessionTransactionalState, db::kCreateMigrationUndo,
                         db::kCreateMigrationUndoIndex}) {
    if (auto done = pool.execute(sql); !done) return fail(done.error());
  }
  return {};
}

// Splits one legacy session into its v2 rows and returns how many side rows were snapshotted. No
// error path reaches the commit. The work may be repeated for a session already split: that run
// only applies the ids it was given and reports zero counts.
Result<LegacySplitCounts> commit_migrated_session_rows(const db::Pool& pool, const std::string& legacy_session_id,
                                                       const std::string& short_sid,
                                                       const std::optional<std::string>& cli_session_id,
                                                       const std::optional<std::string>& current_checkpoint_id,
                                                       const std::optional<std::string>& last_published_checkpoint_id,
                                                       std::string_view line_tips) {
  // Taken once, so the undo records and the state row of this split all carry the same time.
  const std::string now = time::now_rfc3339();
  auto tx = db::Transaction::begin(pool);
  if (!tx) return fail(tx.error());
  auto& conn = tx->connection();
  auto session_columns = table_columns(conn, "sessions");
  if (!session_columns) return fail(session_columns.error());
  // Yields an empty optional only if no row has this id, since json_object itself does not return
  // NULL.
  auto snapshot = fetch_text(conn, "SELECT " + json_object_expr(*session_columns, kSessionColumns) +
                                       " AS v FROM sessions WHERE id = ?",
                             {legacy_session_id});
  if (!snapshot) return fail(snapshot.error());

  // Applies the ids the caller worked out, on the first run as well as on a repeat. It must come
  // after the v2 rows are inserted, because an UPDATE that matches no row succeeds and changes
  // nothing. An id that is absent or blank leaves the column as it stands.
  const auto optional_updates = [&]() -> Result<void> {
    if (const auto cli = given(cli_session_id)) {
      if (auto done = conn.execute("UPDATE sessions_v2 SET cli_session_id = ? WHERE id = ?", {*cli, short_sid});
          !done)
        return fail(done.error());
    }
    if (const auto published = given(last_published_checkpoint_id)) {
      if (auto done = conn.execute(
              "UPDATE session_transactional_state_v2 SET last_published_checkpoint_id = ?, updated_at = ? WHERE id = ?",
              {*published, now, short_sid});
          !done)
        return fail(done.error());
    }
    if (const auto current = given(current_checkpoint_id)) {
      if (auto done = conn.execute(
              "UPDATE session_transactional_state_v2 SET current_checkpoint_id = ?, updated_at = ? WHERE id = ?",
              {*current, now, short_sid});
          !done)
        return fail(done.error());
    }
    return {};
  };

  // No legacy row means either that an earlier run already split the session, in which case the v2
  // row exists, or that there is nothing to work from, which is an error. The check keeps a wrong
  // id from passing as a finished migration.
  if (!*snapshot) {
    auto v2 = fetch_text(conn, "SELECT id AS v FROM sessions_v2 WHERE id = ?", {short_sid});
    if (!v2) return fail(v2.error());
    if (!*v2) {
      return fail(AppError::internal("session " + legacy_session_id +
                                     " no longer in `sessions` and no sessions_v2 row for short_sid " + short_sid +
                                     " - cannot split"));
    }
    if (auto done = optional_updates(); !done) return fail(done.error());
    if (auto done = tx->commit(); !done) return fail(done.error());
    return LegacySplitCounts{};
  }
  // The snapshot holds the whole row, including values the v2 copy leaves out such as the fork
  // columns, so the restore does not depend on what v2 keeps.
  if (auto done = insert_migration_undo_row(conn, short_sid, "sessions", **snapshot, now); !done) {
    return fail(done.error());
  }
  // Stored under a marker name instead of a legacy table's; the restore sets such records aside
  // before it rebuilds rows.
  if (!line_tips.empty()) {
    if (auto done = insert_migration_undo_row(conn, short_sid, kLineTipsUndoTable, line_tips, now); !done) {
      return fail(done.error());
    }
  }
  LegacySplitCounts counts;
  std::uint64_t* targets[] = {&counts.checkpoints, &counts.shadow_ops, &counts.base_merge_log, &counts.guest_agents};
  for (std::size_t i = 0; i < side_tables().size(); ++i) {
    const auto& table = side_tables()[i];
    auto present = table_columns(conn, table.name);
    if (!present) return fail(present.error());
    // A side table this database lacks is still recorded, as an empty array, and the restore then
    // finds nothing to insert for it.
    std::string rows = "[]";
    if (!present->empty()) {
      // The inner query fixes the order of the rows by rowid before they are gathered into one
      // array. Table and column names cannot be bound as parameters, so they are joined in from
      // the constant list; the session id is bound.
      auto text = fetch_text(conn,
                             "SELECT COALESCE(json_group_array(" + json_object_expr(*present, table.columns) +
                                 "), '[]') AS v FROM (SELECT * FROM " + std::string(table.name) + " WHERE " +
                                 std::string(table.owner_column) + " = ? ORDER BY rowid)",
                             {legacy_session_id});
      if (!text) return fail(text.error());
      if (*text) rows = **text;
    }
    if (auto done = insert_migration_undo_row(conn, short_sid, table.name, rows, now); !done) {
      return fail(done.error());
    }
    *targets[i] = count_json_array_items(rows);
  }
  const auto& c = *session_columns;
  // Columns and values pair up by position, so a change to one list needs the same change in the
  // other. cli_session_id is carried over for codex sessions alone, with '' turned into NULL; for
  // other agent types it stays NULL unless the caller supplies one. The fork columns start as
  // NULL, and model_name lands in model.
  const std::string copy_session =
      "INSERT INTO sessions_v2 (id, project_id, agent_config_id, environment_id, agent_type, title, branch_name, "
      "base_branch, branch_strategy_name, pr_number, pr_url, pr_state, pr_lookup_checked_at, issue_id, issue_url, "
      "issue_title, issue_tracker_type, model, cli_session_id, status, closed_at, deleted_at, created_at, "
      "updated_at, subdomain, assigned_port, domain_active, sandboxed, wm_active_mode, wm_tabs_state, "
      "wm_htile_state, wm_vtile_state, wm_slide_state, wm_split_state, wm_state_updated_at, "
      "forked_from_session_id, forked_from_checkpoint_id, fork_kind, terminal_scrollback) SELECT ?1, " +
      legacy(c, "project_id") + ", " + legacy(c, "agent_config_id") + ", " + legacy(c, "environment_id") + ", " +
      legacy(c, "agent_type") + ", " + legacy(c, "title") + ", " + legacy(c, "branch_name") + ", " +
      legacy(c, "base_branch") + ", " + legacy(c, "branch_strategy_name") + ", " + legacy(c, "pr_number") + ", " +
      legacy(c, "pr_url") + ", " + legacy(c, "pr_state") + ", " + legacy(c, "pr_lookup_checked_at") + ", " +
      legacy(c, "issue_id") + ", " + legacy(c, "issue_url") + ", " + legacy(c, "issue_title") + ", " +
      legacy(c, "issue_tracker_type") + ", " + legacy(c, "model_name") +
      ", CASE WHEN s.agent_type = 'codex' THEN NULLIF(" + legacy(c, "cli_session_id") + ", '') ELSE NULL END, " +
      legacy(c, "status") + ", NULL, " + legacy(c, "deleted_at") + ", " + legacy(c, "created_at") + ", " +
      legacy(c, "updated_at") + ", " + legacy(c, "subdomain") + ", " + legacy(c, "assigned_port") + ", " +
      legacy(c, "domain_active") + ", " + legacy(c, "sandboxed") + ", " + legacy(c, "wm_active_mode") + ", " +
      legacy(c, "wm_tabs_state") + ", " + legacy(c, "wm_htile_state") + ", " + legacy(c, "wm_vtile_state") + ", " +
      legacy(c, "wm_slide_state") + ", " + legacy(c, "wm_split_state") + ", " + legacy(c, "wm_state_updated_at") +
      ", NULL, NULL, NULL, " + legacy(c, "terminal_scrollback") + " FROM sessions s WHERE s.id = ?2";
  // The copy reads from the legacy row, so it has to run before the delete below: an INSERT from a
  // SELECT that finds no row would succeed and insert nothing.
  if (auto done = conn.execute(copy_session, {short_sid, legacy_session_id}); !done) return fail(done.error());
  // updated_at is the time of the split, not the legacy one. Both checkpoint ids start as NULL and
  // are filled in by optional_updates from the ids passed in, not from the legacy row. A NULL
  // rewrite_state becomes 'clean', also when the legacy table has no such column.
  const std::string copy_state =
      "INSERT INTO session_transactional_state_v2 (id, updated_at, current_checkpoint_id, "
      "last_published_checkpoint_id, last_publish_commit_message, publish_anchor_oid, last_seen_remote_oid, "
      "rewrite_state, upstream_base_tip_oid, agent_turn_seq, command_seq, pre_base_merge_checkpoint_id, "
      "pre_base_merge_oid, pre_base_merge_manifests_json) SELECT ?1, ?2, NULL, NULL, " +
      legacy(c, "last_publish_commit_message") + ", " + legacy(c, "publish_anchor_oid") + ", " +
      legacy(c, "last_seen_remote_oid") + ", COALESCE(" + legacy(c, "rewrite_state") + ", 'clean'), " +
      legacy(c, "upstream_base_tip_oid") + ", " + legacy(c, "agent_turn_seq") + ", " + legacy(c, "command_seq") +
      ", NULL, NULL, NULL FROM sessions s WHERE s.id = ?3";
  if (auto done = conn.execute(copy_state, {short_sid, now, legacy_session_id}); !done) return fail(done.error());
  if (auto done = optional_updates(); !done) return fail(done.error());
  // From here on the legacy rows go away, and the snapshots written above are what the restore has
  // to rebuild them from.
  if (auto done = conn.execute("DELETE FROM guest_agents WHERE parent_session_id = ?", {legacy_session_id}); !done) {
    return fail(done.error());
  }
  if (auto done = conn.execute("DELETE FROM sessions WHERE id = ?", {legacy_session_id}); !done) {
    return fail(done.error());
  }
  if (auto done = tx->commit(); !done) return fail(done.error());
  return counts;
}

// Rebuilds the sessions row on the caller's connection and does not commit, so the caller decides
// whether it stays.
Result<void> restore_legacy_session_row(db::Connection& conn, std::string_view row_data) {
  auto value = json::parse(row_data);
  if (!value) return fail(AppError::serialization(value.error().to_string()));
  if (!value->is_object()) return fail(AppError::internal("sessions undo row_data not an object"));
  const auto& object = value->as_object();
  // These fields are checked up front because insert_row would quietly bind NULL for a missing
  // one. Only the presence of a string is tested, so an empty string passes.
  for (const char* key : {"id", "agent_config_id", "environment_id", "created_at", "updated_at"}) {
    const auto* field = object.find(key);
    if (field == nullptr || !field->is_string()) {
      return fail(AppError::internal(std::string("undo log sessions row missing required field '") + key +
                                     "' (cannot restore)"));
    }
  }
  // The columns are read from the table as it is now, which may differ from when the snapshot was
  // taken; snapshot values with no column to go to are left out.
  auto present = table_columns(conn, "sessions");
  if (!present) return fail(present.error());
  return insert_row(conn, "sessions", kSessionColumns, *present, object);
}

// Rebuilds the legacy rows of one session from its undo records, removes the v2 row and deletes
// the records, all in one transaction. With no records it returns zero counts and changes nothing,
// so a second undo does no harm.
Result<UndoRestoreCounts> restore_legacy_rows_from_undo(const db::Pool& pool, const std::string& short_sid,
                                                        std::ostream& warnings) {
  auto tx = db::Transaction::begin(pool);
  if (!tx) return fail(tx.error());
  auto& conn = tx->connection();
  // Checkpoints name their parents; the rows come back in any order, so the
  // references are checked at the commit.
  if (auto done = conn.execute("PRAGMA defer_foreign_keys = ON"); !done) return fail(done.error());
  auto rows = db::fetch_all(conn, "SELECT source_table, row_data FROM migration_undo WHERE short_sid = ?",
                            {short_sid},
                            [](db::Row& row) { return std::pair{row.text("source_table"), row.text("row_data")}; });
  if (!rows) return fail(rows.error());
  UndoRestoreCounts counts;
  if (rows->empty()) return counts;
  // Keyed by source_table, so the session can be restored first whatever order the query returned,
  // and whatever remains at the end is a name this code does not know. For a repeated name only
  // the first row read is kept.
  std::map<std::string, std::string> pending(rows->begin(), rows->end());
  // The records of a worktree and of files the migration made hold no row;
  // the undo has dealt with them before this.
  pending.erase(std::string(kWorktreeUndoTable));
  pending.erase(std::string(kCopiedFileUndoTable));
  pending.erase(std::string(kAgentFileUndoTable));
  pending.erase(std::string(kCodexThreadUndoTable));
  pending.erase(std::string(kLineTipsUndoTable));
  // Deletes every record of this short_sid, those set aside above included, and commits. It has to
  // be the last step, since it ends the transaction.
  const auto forget = [&]() -> Result<void> {
    if (auto done = conn.execute("DELETE FROM migration_undo WHERE short_sid = ?", {short_sid}); !done) {
      return fail(done.error());
    }
    return tx->commit();
  };
  // Only records without rows were found, so there is no legacy session to bring back; the records
  // go, and the sessions_v2 row is left alone.
  if (pending.empty()) {
    if (auto done = forget(); !done) return fail(done.error());
    return counts;
  }
  // Side rows without their session would have no owner, so the restore stops here and keeps the
  // records.
  const auto sessions = pending.find("sessions");
  if (sessions == pending.end()) {
    return fail(AppError::internal("undo log missing sessions row for short_sid " + short_sid));
  }
  if (auto done = restore_legacy_session_row(conn, sessions->second); !done) return fail(done.error());
  counts.sessions = 1;
  pending.erase(sessions);
  std::uint64_t* targets[] = {&counts.checkpoints, &counts.shadow_ops, &counts.base_merge_logs, &counts.guest_agents};
  for (std::size_t i = 0; i < side_tables().size(); ++i) {
    const auto& table = side_tables()[i];
    const auto it = pending.find(std::string(table.name));
    if (it == pending.end()) continue;
    auto value = json::parse(it->second);
    // Taken out once parsed, so that the loop over leftovers below does not report a known table.
    pending.erase(it);
    if (!value) return fail(AppError::serialization(value.error().to_string()));
    if (!value->is_array()) return fail(AppError::internal(std::string(table.name) + " undo row_data not an array"));
    auto present = table_columns(conn, table.name);
    if (!present) return fail(present.error());
    for (const auto& element : value->as_array()) {
      if (!element.is_object()) return fail(AppError::internal(std::string(table.name) + " item not an object"));
      if (auto done = insert_row(conn, table.name, table.columns, *present, element.as_object()); !done) {
        return fail(done.error());
      }
      // Counted per inserted row, so the total reflects what was written back and not the length
      // of the stored array.
      ++*targets[i];
    }
  }
  // An unknown name is a warning and not an error, so the rest of the session can still be
  // restored; the record itself is deleted with the others.
  for (const auto& [table, data] : pending) {
    warnings << "warning: unknown source_table '" << table << "' in migration_undo for short_sid " << short_sid
             << "; skipping\n";
  }
  // Runs only after the legacy rows are in place, and shares their commit, so the session does not
  // end up missing from both tables.
  if (auto done = conn.execute("DELETE FROM sessions_v2 WHERE id = ?", {short_sid}); !done) return fail(done.error());
  if (auto done = forget(); !done) return fail(done.error());
  return counts;
}

}  // namespace quaverlin::migration
