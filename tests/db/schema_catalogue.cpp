#include <gtest/gtest.h>

#include "schema_catalogue.hpp"

#include <algorithm>
#include <sstream>

namespace quaverlin::db::testing {
namespace {

// Builds a TEXT column that has no default and is not in the primary key; text("title") gives a
// nullable column with pk 0. Columns that need a default or a key position are written out as
// braces in the lists below.
CatalogueColumn text(std::string name, bool not_null = false) { return {std::move(name), "TEXT", not_null, "", 0}; }
CatalogueColumn text_nn(std::string name) { return text(std::move(name), true); }
// The default is SQL text, not a number, because SQLite reports it as text: integer("web_app",
// false, "0") stands for DEFAULT 0. Leaving it out means the column has no DEFAULT clause.
CatalogueColumn integer(std::string name, bool not_null = false, std::string def = "") {
  return {std::move(name), "INTEGER", not_null, std::move(def), 0};
}
// A key column with not_null false is intended: SQLite reports notnull as 0 for a TEXT PRIMARY KEY
// declared without NOT NULL. The final 1 is the position in the primary key, counted from 1, while
// 0 marks a column outside it.
CatalogueColumn id_pk(std::string name = "id") { return {std::move(name), "TEXT", false, "", 1}; }

}  // namespace

// Tables may stand in any order, since matches_catalogue sorts their names, but columns must
// follow the declared order for ColumnOrder::exact. UNIQUE sets must be sorted, because they are
// compared as written: for environments, assigned_port comes before domain_prefix. Defaults are
// SQL text, so a string keeps its quotes, as in 'separate' for logs_view_mode. In a key of several
// columns the last number is the position: migration_undo has short_sid at 1 and source_table at
// 2.
const std::vector<CatalogueTable>& catalogue_tables() {
  static const std::vector<CatalogueTable> tables = {
      {"projects",
       {id_pk(), text_nn("name"), text_nn("path"), text("default_agent_config_id"), text_nn("created_at"),
        text_nn("updated_at"), integer("web_app", false, "0"), text("startup_command"),
        {"logs_view_mode", "TEXT", false, "'separate'", 0}, {"source", "TEXT", false, "'local'", 0}, text("clone_url"),
        text("forge_token_id"), text("group_id"), text("issue_tracker_token_id"),
        integer("close_session_on_merge", false, "0"), integer("promote_on_merge", false, "0"),
        integer("squash_on_merge_push"), integer("squash_on_merge_push_preference_set", false, "0"),
        text("merge_pr_issue_status"), integer("delete_branch_on_merge"), text("convex_project_id"), text("org_id")},
       {{"default_agent_config_id", "agent_configs", "id", "SET NULL"},
        {"group_id", "project_groups", "id", "SET NULL"}},
       {}},
      {"agent_configs",
       {id_pk(), text_nn("name"), text_nn("agent_type"), text_nn("executable_path"), text("args"), text("default_env"),
        text("capabilities"), text("color"), text_nn("created_at"), text_nn("updated_at"), text("display_letter"),
        integer("auto_approve_tools", false, "0")},
       {},
       {}},
      {"environments",
       {id_pk(), text_nn("project_id"), text_nn("name"), text("worktree_path"), text("worktree_branch"),
        text("docker_container_id"), text_nn("domain_prefix"), integer("assigned_port"), text("env_vars"),
        {"status", "TEXT", true, "'inactive'", 0}, text_nn("created_at"), text_nn("updated_at")},
       {{"project_id", "projects", "id", "CASCADE"}},
       {{"assigned_port"}, {"domain_prefix"}}},
      {"sessions",
       {id_pk(),
        text("cli_session_id"),
        text_nn("agent_config_id"),
        text_nn("environment_id"),
        {"status", "TEXT", true, "'pending'", 0},
        text("model_name"),
        text("title"),
        text("branch_strategy_name"),
        text("deleted_at"),
        text("agent_type"),
        text("subdomain"),
        integer("assigned_port"),
        integer("domain_active", false, "0"),
        text("project_id"),
        {"terminal_scrollback", "BLOB", false, "", 0},
        text("branch_name"),
        text("base_branch"),
        text("pr_url"),
        integer("pr_number"),
        text("pr_state"),
        text("issue_id"),
        text("issue_url"),
        text("issue_title"),
        text("issue_tracker_type"),
        integer("sandboxed", true, "0"),
        text("wm_active_mode"),
        text("wm_tabs_state"),
        text("wm_htile_state"),
        text("wm_vtile_state"),
        text("wm_slide_state"),
        text("wm_split_state"),
        text("wm_state_updated_at"),
        text("publish_anchor_oid"),
        text("last_seen_remote_oid"),
        {"rewrite_state", "TEXT", true, "'clean'", 0},
        text("current_checkpoint_id"),
        text("upstream_base_tip_oid"),
        text("published_node_convex_id"),
        text("last_published_checkpoint_id"),
        text("forked_from_session_id"),
        text("forked_from_checkpoint_id"),
        text("fork_kind"),
        integer("agent_turn_seq"),
        integer("command_seq"),
        text_nn("created_at"),
        text_nn("updated_at")},
       {{"agent_config_id", "agent_configs", "id", "NO ACTION"},
        {"environment_id", "environments", "id", "CASCADE"},
        {"project_id", "projects", "id", "NO ACTION"}},
       {}},
      {"session_checkpoints",
       {id_pk(),
        text_nn("session_id"),
        text("parent_checkpoint_id"),
        text_nn("kind"),
        text("reason"),
        text("title"),
        text("description"),
        text_nn("status"),
        text_nn("head_oid"),
        text("publish_anchor_oid"),
        text("base_ref"),
        text("base_oid"),
        text("remote_branch_oid"),
        integer("dvr_time_ms"),
        integer("recording_byte_offset"),
        integer("recording_event_offset"),
        integer("agent_turn_seq"),
        integer("command_seq"),
        text_nn("manifest_path"),
        text("staged_patch_path"),
        text("worktree_patch_path"),
        text("untracked_archive_path"),
        text("convex_node_id"),
        text("merged_from_checkpoint_id"),
        text("created_by_user_id"),
        text("created_by_display_name"),
        {"hydration_status", "TEXT", true, "'ready'", 0},
        text("convex_artifact_manifest_id"),
        integer("convex_metadata_synced", true, "0"),
        text_nn("created_at")},
       {{"parent_checkpoint_id", "session_checkpoints", "id", "SET NULL"},
        {"session_id", "sessions", "id", "CASCADE"}},
       {}},
      {"session_shadow_ops",
       {id_pk(), text_nn("session_id"), text_nn("kind"), text_nn("status"), text("checkpoint_id"),
        text("result_checkpoint_id"), text("scratch_path"), text("error"), text_nn("created_at"),
        text_nn("updated_at")},
       {{"checkpoint_id", "session_checkpoints", "id", "SET NULL"},
        {"result_checkpoint_id", "session_checkpoints", "id", "SET NULL"},
        {"session_id", "sessions", "id", "CASCADE"}},
       {}},
      {"convex_session_mirror",
       {id_pk("convex_session_id"), text_nn("org_id"), text_nn("canonical_project_id"), text("agent_type"),
        text("branch_name"), integer("pr_number"), text("issue_id"), text("title"), text("created_at"),
        text("updated_at")},
       {},
       {}},
      {"domain_routes",
       {id_pk(), text_nn("environment_id"), text_nn("subdomain"), integer("target_port", true),
        text("ssl_cert_path"), text("ssl_key_path"), {"status", "TEXT", true, "'inactive'", 0},
        text_nn("created_at"), text_nn("updated_at")},
       {{"environment_id", "environments", "id", "CASCADE"}},
       {{"subdomain"}}},
      {"project_commands",
       {id_pk(), text_nn("project_id"), text_nn("name"), text_nn("command"), text_nn("created_at"),
        text_nn("updated_at"), {"shared", "BOOLEAN", true, "0", 0}, {"command_type", "TEXT", true, "'startup'", 0}},
       {{"project_id", "projects", "id", "CASCADE"}},
       {}},
      {"app_settings", {{"key", "TEXT", false, "", 1}, text_nn("value")}, {}, {}},
      {"project_copy_patterns",
       {id_pk(), text_nn("project_id"), text_nn("pattern"), {"is_directory", "BOOLEAN", true, "0", 0},
        text_nn("created_at")},
       {{"project_id", "projects", "id", "CASCADE"}},
       {}},
      {"forge_tokens",
       {id_pk(), text_nn("hostname"), text_nn("forge_type"), text_nn("token"), text("label"), text_nn("created_at"),
        text_nn("updated_at"), text("username"), text("refresh_token"), text("password"),
        text("storage_provider_id")},
       {},
       {}},
      {"project_groups",
       {id_pk(), text_nn("name"), integer("sort_order", true, "0"), text_nn("created_at")},
       {},
       {}},
      {"guest_agents",
       {id_pk(), text_nn("parent_session_id"), text_nn("agent_config_id"), text_nn("agent_type"), text_nn("pty_key"),
        text_nn("created_at"), {"cli_session_id", "TEXT", true, "''", 0}},
       {},
       {}},
      {"copy_pattern_files",
       {id_pk(), text_nn("project_id"), text_nn("pattern"), {"content", "BLOB", true, "", 0}, integer("size", true),
        text_nn("updated_at"), text_nn("created_at")},
       {{"project_id", "projects", "id", "CASCADE"}},
       {{"project_id", "pattern"}}},
      {"storage_providers",
       {id_pk(), text_nn("label"), {"provider_type", "TEXT", true, "'s3'", 0}, text_nn("endpoint"), text_nn("region"),
        text_nn("bucket"), text_nn("access_key"), text_nn("secret_key"), text("path_prefix"), text("public_url_base"),
        integer("url_expiry_hours", true, "168"), text_nn("created_at"), text_nn("updated_at")},
       {},
       {}},
      {"mcp_servers",
       {id_pk(), text_nn("registry_name"), text_nn("title"), text("description"), text_nn("version"),
        text_nn("transport_type"), text("package_identifier"), text("package_registry_type"), text("remote_url"),
        text_nn("registry_data"), text("encrypted_env_vars"), text("synced_agents"), text("repository_url"),
        text("website_url"), text("icon_url"), text_nn("installed_at"), text_nn("updated_at"), text("project_id")},
       {{"project_id", "projects", "id", "CASCADE"}},
       {}},
      {"session_base_merge_log",
       {id_pk(), text_nn("session_id"), text_nn("old_base_oid"), text_nn("new_base_oid"),
        integer("auto_resolved_count", true), integer("manual_conflict_count", true), text_nn("entries_json"),
        text_nn("outcome"), text_nn("created_at")},
       {{"session_id", "sessions", "id", "CASCADE"}},
       {}},
      {"sessions_v2",
       {id_pk(),
        text_nn("project_id"),
        text_nn("agent_config_id"),
        text("environment_id"),
        text_nn("agent_type"),
        text("title"),
        text("branch_name"),
        text("base_branch"),
        text("branch_strategy_name"),
        integer("pr_number"),
        text("pr_url"),
        text("pr_state"),
        text("pr_lookup_checked_at"),
        text("issue_id"),
        text("issue_url"),
        text("issue_title"),
        text("issue_tracker_type"),
        text("model"),
        text("cli_session_id"),
        {"status", "TEXT", true, "'ready'", 0},
        text("closed_at"),
        text("deleted_at"),
        text_nn("created_at"),
        text_nn("updated_at"),
        text("subdomain"),
        integer("assigned_port"),
        integer("domain_active", true, "0"),
        integer("sandboxed", true, "0"),
        text("wm_active_mode"),
        text("wm_tabs_state"),
        text("wm_htile_state"),
        text("wm_vtile_state"),
        text("wm_slide_state"),
        text("wm_split_state"),
        text("wm_state_updated_at"),
        text("forked_from_session_id"),
        text("forked_from_checkpoint_id"),
        text("fork_kind"),
        {"terminal_scrollback", "BLOB", false, "", 0}},
       {{"agent_config_id", "agent_configs", "id", "NO ACTION"},
        {"environment_id", "environments", "id", "NO ACTION"},
        {"project_id", "projects", "id", "CASCADE"}},
       {}},
      {"session_transactional_state_v2",
       {id_pk(), text("current_checkpoint_id"), text("last_published_checkpoint_id"),
        text("last_publish_commit_message"), text("publish_anchor_oid"), text("last_seen_remote_oid"),
        {"rewrite_state", "TEXT", true, "'clean'", 0}, text("upstream_base_tip_oid"), integer("agent_turn_seq"),
        integer("command_seq"), text("pre_base_merge_checkpoint_id"), text("pre_base_merge_oid"),
        text("pre_base_merge_manifests_json"), text_nn("updated_at")},
       {{"id", "sessions_v2", "id", "CASCADE"}},
       {}},
      {"migration_undo",
       {{"short_sid", "TEXT", true, "", 1}, {"source_table", "TEXT", true, "", 2}, text_nn("row_data"),
        text_nn("migrated_at")},
       {},
       {}},
      {"project_code_consent",
       {{"project_id", "TEXT", false, "", 1}, text_nn("mode"), text("content_hash"), text_nn("updated_at")},
       {{"project_id", "projects", "id", "CASCADE"}},
       {}},
      {"project_code_consent_files",
       {{"project_id", "TEXT", true, "", 1}, {"path", "TEXT", true, "", 2}, {"digest", "TEXT", true, "", 3},
        text_nn("approved_at")},
       {{"project_id", "projects", "id", "CASCADE"}},
       {}},
      {"base_update_line_pushes",
       {{"session_id", "TEXT", true, "", 1}, {"repo_path", "TEXT", true, "", 2}, {"line_ref", "TEXT", true, "", 3},
        {"original_tip", "TEXT", true, "", 4}, {"rewritten_tip", "TEXT", true, "", 5}, text_nn("queued_at")},
       {},
       {}},
  };
  // The list is built on the first call and lives until the program ends, so a caller may keep the
  // reference. It is const and shared, so code that needs another order has to sort a copy, as
  // matches_catalogue does.
  return tables;
}

// Entries must be sorted by name in byte order, because the whole list is compared with one that
// SQLite returns ordered by name. An underscore sorts before a letter, so
// idx_session_shadow_ops_session_status comes before idx_sessions_environment. Indexes that SQLite
// makes for UNIQUE constraints do not belong here; they are covered by unique_sets. For a partial
// index just the flag is recorded, not its WHERE text, and a key that is an expression is recorded
// as a fixed marker.
const std::vector<CatalogueIndex>& catalogue_indexes() {
  static const std::vector<CatalogueIndex> indexes = {
      {"idx_agent_configs_agent_type", "agent_configs", true, false, {"agent_type"}},
      {"idx_convex_session_mirror_lookup",
       "convex_session_mirror",
       false,
       false,
       {"org_id", "canonical_project_id", "branch_name", "pr_number", "agent_type"}},
      {"idx_copy_pattern_files_project", "copy_pattern_files", false, false, {"project_id"}},
      {"idx_domain_routes_environment", "domain_routes", false, false, {"environment_id"}},
      {"idx_environments_project", "environments", false, false, {"project_id"}},
      {"idx_guest_agents_parent", "guest_agents", false, false, {"parent_session_id"}},
      {"idx_mcp_servers_name_project", "mcp_servers", true, false, {"registry_name", "<expression>"}},
      {"idx_migration_undo_short_sid", "migration_undo", false, false, {"short_sid"}},
      {"idx_project_commands_project", "project_commands", false, false, {"project_id"}},
      {"idx_project_copy_patterns_project", "project_copy_patterns", false, false, {"project_id"}},
      {"idx_session_base_merge_log_session",
       "session_base_merge_log",
       false,
       false,
       {"session_id", "created_at DESC"}},
      {"idx_session_checkpoints_session_created",
       "session_checkpoints",
       false,
       false,
       {"session_id", "created_at DESC"}},
      {"idx_session_shadow_ops_session_status", "session_shadow_ops", false, false, {"session_id", "status"}},
      {"idx_sessions_environment", "sessions", false, false, {"environment_id"}},
      {"idx_sessions_v2_project", "sessions_v2", false, true, {"project_id"}},
  };
  return indexes;
}

// Lists the tables without SQLite's internal ones, whose names begin with sqlite_. The default
// collation of ORDER BY compares bytes, as std::string does, so the result lines up with the names
// that matches_catalogue sorts with std::sort.
std::vector<std::string> actual_table_names(const DbHandle& db) {
  auto names = db.pool->fetch_all(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name", {},
      [](Row& r) { return r.text("name"); });
  // EXPECT is used in these helpers because the ASSERT macros return without a value and so do not
  // compile in a function that returns one. The failure is recorded and the function carries on
  // with an empty list.
  EXPECT_TRUE(names.has_value());
  return names ? *names : std::vector<std::string>{};
}

CatalogueTable actual_table(const DbHandle& db, const std::string& name) {
  CatalogueTable t{name, {}, {}, {}};
  auto columns = db.pool->fetch_all(
      "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid", {name}, [](Row& r) {
        // dflt_value is NULL for a column without a DEFAULT clause, hence the optional read, and
        // it is mapped to the form that CatalogueColumn uses for none. Otherwise it is the text of
        // the default expression, quotes included, so 'pending' arrives with its quotes.
        return CatalogueColumn{r.text("name"), r.text("type"), r.flag("notnull"),
                               r.optional_text("dflt_value").value_or(""), r.int32("pk")};
      });
  EXPECT_TRUE(columns.has_value());
  if (columns) t.columns = *columns;
  // from, table and to are SQL keywords, so they need the quotes. Of the actions just on_delete is
  // read; a difference in ON UPDATE would not show in the comparison.
  auto fks = db.pool->fetch_all("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)", {name},
                                [](Row& r) {
                                  return CatalogueForeignKey{r.text("from"), r.text("table"), r.text("to"),
                                                             r.text("on_delete")};
                                });
  EXPECT_TRUE(fks.has_value());
  if (fks) t.foreign_keys = *fks;
  // SQLite returns foreign keys in its own numbering, not by column name, so they are sorted to
  // make the order predictable. operator< looks at `from` alone, which is enough while no column
  // of a table carries two foreign keys; two keys on one column would have no fixed order between
  // them.
  std::sort(t.foreign_keys.begin(), t.foreign_keys.end());
  // Origin 'u' marks an index made by a UNIQUE constraint. Those from CREATE INDEX have 'c' and
  // the one behind a primary key has 'pk', so neither ends up in unique_sets.
  auto uniques = db.pool->fetch_all("SELECT name FROM pragma_index_list(?) WHERE origin = 'u'", {name},
                                    [](Row& r) { return r.text("name"); });
  EXPECT_TRUE(uniques.has_value());
  // The automatic index names serve just to look up the columns and are not kept, since SQLite
  // numbers them by itself.
  for (const std::string& index : uniques.value_or(std::vector<std::string>{})) {
    // seqno keeps the columns in the order of the constraint, so UNIQUE (project_id, pattern)
    // becomes {"project_id", "pattern"}. The columns within a set are not sorted, and the
    // catalogue has to list them in that same order.
    auto cols = db.pool->fetch_all("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {index},
                                   [](Row& r) { return r.text("name"); });
    EXPECT_TRUE(cols.has_value());
    // A failed lookup still adds an entry, an empty one, so the number of sets stays equal to the
    // number of constraints found.
    t.unique_sets.push_back(cols.value_or(std::vector<std::string>{}));
  }
  // The sets are compared element by element, so {"assigned_port"} sorts before {"domain_prefix"}.
  // matches_catalogue does not sort the expected sets, which must already be in this order.
  std::sort(t.unique_sets.begin(), t.unique_sets.end());
  return t;
}

// First lists the named indexes of the whole database, then looks up the flags and keys of each.
// Ordering by name is part of the contract, because the result is compared with catalogue_indexes
// as one sequence.
std::vector<CatalogueIndex> actual_indexes(const DbHandle& db) {
  struct Named {
    std::string name, table;
  };
  // The filter drops the indexes SQLite creates for UNIQUE constraints and primary keys, which are
  // named sqlite_autoindex_ followed by the table and a number. actual_table reports the UNIQUE
  // ones.
  auto named = db.pool->fetch_all(
      "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%' "
      "ORDER BY name",
      {}, [](Row& r) { return Named{r.text("name"), r.text("tbl_name")}; });
  EXPECT_TRUE(named.has_value());
  std::vector<CatalogueIndex> out;
  for (const Named& n : named.value_or(std::vector<Named>{})) {
    CatalogueIndex index{n.name, n.table, false, false, {}};
    auto flags = db.pool->fetch_optional("SELECT \"unique\", partial FROM pragma_index_list(?) WHERE name = ?",
                                         {n.table, n.name},
                                         [](Row& r) { return std::pair(r.flag("unique"), r.flag("partial")); });
    // There are two layers: the outer one tells whether the query ran, the inner one whether it
    // found a row. The outer one is tested first because the inner one exists just when the query
    // succeeded.
    EXPECT_TRUE(flags.has_value() && flags->has_value());
    // The double dereference unwraps both layers, and std::tie writes the pair into the two
    // fields. If either layer is empty, both flags stay false.
    if (flags && *flags) std::tie(index.unique, index.partial) = **flags;
    auto keys = db.pool->fetch_all(
        "SELECT cid, name, \"desc\" FROM pragma_index_xinfo(?) WHERE \"key\" = 1 ORDER BY seqno", {n.name},
        [](Row& r) {
          // SQLite gives a cid of -2 to a key that is an expression, and its name is then NULL, so
          // this test has to come before the name is read. idx_mcp_servers_name_project therefore
          // yields {"registry_name", "<expression>"}.
          if (r.int64("cid") == -2) return std::string("<expression>");
          std::string key = r.text("name");
          // Ascending keys stay bare and descending ones get the suffix, so an index on session_id
          // and descending created_at gives {"session_id", "created_at DESC"}.
          if (r.flag("desc")) key += " DESC";
          return key;
        });
    EXPECT_TRUE(keys.has_value());
    index.keys = keys.value_or(std::vector<std::string>{});
    out.push_back(std::move(index));
  }
  return out;
}

namespace {

// Writes a column much like its SQL declaration for failure messages, leaving out the parts that
// do not apply. convex_metadata_synced becomes "convex_metadata_synced INTEGER NOT NULL DEFAULT
// 0", and short_sid of migration_undo becomes "short_sid TEXT NOT NULL pk1".
std::string describe(const CatalogueColumn& c) {
  std::ostringstream s;
  s << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "") << (c.default_sql.empty() ? "" : " DEFAULT ")
    << c.default_sql << (c.pk != 0 ? " pk" + std::to_string(c.pk) : "");
  return s.str();
}

}  // namespace

::testing::AssertionResult matches_catalogue(const DbHandle& db, ColumnOrder order) {
  // The table names are compared before anything else, so that a missing or extra table is
  // reported as such and actual_table is later asked just for tables that exist.
  std::vector<std::string> expected_names;
  for (const auto& t : catalogue_tables()) expected_names.push_back(t.name);
  std::sort(expected_names.begin(), expected_names.end());
  const auto names = actual_table_names(db);
  if (names != expected_names) {
    std::ostringstream s;
    s << "tables differ; found:";
    for (const auto& n : names) s << " " << n;
    return ::testing::AssertionFailure() << s.str();
  }
  for (const CatalogueTable& expected : catalogue_tables()) {
    CatalogueTable actual = actual_table(db, expected.name);
    // A copy, because the catalogue is shared by all callers and sorting must not reach it.
    auto expected_columns = expected.columns;
    // Sorting both sides by name makes the column order irrelevant, and since names are unique
    // within a table the result is unambiguous. Types, defaults and key positions are still
    // compared in full.
    if (order == ColumnOrder::any) {
      auto by_name = [](const CatalogueColumn& a, const CatalogueColumn& b) { return a.name < b.name; };
      std::sort(actual.columns.begin(), actual.columns.end(), by_name);
      std::sort(expected_columns.begin(), expected_columns.end(), by_name);
    }
    // This check must come before the loop below, which uses one index for both lists and would
    // read past the end of the shorter one.
    if (actual.columns.size() != expected_columns.size()) {
      std::ostringstream s;
      for (const auto& c : actual.columns) s << " " << c.name;
      return ::testing::AssertionFailure() << expected.name << ": " << actual.columns.size() << " columns, expected "
                                           << expected_columns.size() << "; found" << s.str();
    }
    for (std::size_t i = 0; i < expected_columns.size(); ++i) {
      // Equality covers all five fields, so a changed default or key position counts as a
      // difference just as a changed type does.
      if (!(actual.columns[i] == expected_columns[i])) {
        // The number counts from 1. With ColumnOrder::any it is the place in the list sorted by
        // name, not the position in the table.
        return ::testing::AssertionFailure() << expected.name << " column " << i + 1 << ": found "
                                             << describe(actual.columns[i]) << ", expected "
                                             << describe(expected_columns[i]);
      }
    }
    auto expected_fks = expected.foreign_keys;
    // Brings the expected keys into the order that actual_table gives its own. Sorting looks at
    // `from` alone, but the comparison after it covers all four fields, so CASCADE in place of NO
    // ACTION is found.
    std::sort(expected_fks.begin(), expected_fks.end());
    if (actual.foreign_keys != expected_fks) {
      std::ostringstream s;
      for (const auto& fk : actual.foreign_keys) s << " " << fk.from << "->" << fk.table << "(" << fk.to << ") " << fk.on_delete;
      return ::testing::AssertionFailure() << expected.name << ": foreign keys differ; found" << s.str();
    }
    // No sorting here: both sides are expected to be sorted already, actual_table doing so for its
    // part.
    if (actual.unique_sets != expected.unique_sets) {
      return ::testing::AssertionFailure() << expected.name << ": UNIQUE constraints differ (found "
                                           << actual.unique_sets.size() << ")";
    }
  }
  const auto indexes = actual_indexes(db);
  // The lists are compared position by position, so a missing, extra or misplaced entry makes them
  // differ. The message prints all the indexes found, one to a line, for example
  // "idx_domain_routes_environment on domain_routes (environment_id,)".
  if (indexes != catalogue_indexes()) {
    std::ostringstream s;
    for (const auto& i : indexes) {
      s << "\n  " << i.name << " on " << i.table << (i.unique ? " unique" : "") << (i.partial ? " partial" : "") << " (";
      for (const auto& k : i.keys) s << k << ",";
      s << ")";
    }
    return ::testing::AssertionFailure() << "indexes differ; found:" << s.str();
  }
  // Success speaks for the comparison alone. A query that failed in one of the helpers has already
  // marked the test as failed through EXPECT, whatever is returned here.
  return ::testing::AssertionSuccess();
}

}  // namespace quaverlin::db::testing
