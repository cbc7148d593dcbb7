/*
 * Holds the SQL that creates the tables and indexes of migrated sessions, as text that the
 * migration steps run one statement at a time. The header must stay included here: its `extern`
 * declarations give these constants external linkage, which a namespace-scope `const` lacks by
 * itself.
 */
#include "db/migration_tables.hpp"

namespace quaverlin::db {

// With IF NOT EXISTS an existing table is left as it is, so a column added to this text reaches
// new databases only; existing ones need an ADD COLUMN step as well. Deleting a project deletes
// its sessions, while an agent configuration or environment still in use by a session cannot be
// deleted when foreign keys are enforced.
const std::string_view kCreateSessionsV2 = R"sql(CREATE TABLE IF NOT EXISTS sessions_v2 (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    agent_config_id TEXT NOT NULL,
    environment_id TEXT,
    agent_type TEXT NOT NULL,
    title TEXT,
    branch_name TEXT,
    base_branch TEXT,
    branch_strategy_name TEXT,
    pr_number INTEGER,
    pr_url TEXT,
    pr_state TEXT,
    pr_lookup_checked_at TEXT,
    issue_id TEXT,
    issue_url TEXT,
    issue_title TEXT,
    issue_tracker_type TEXT,
    model TEXT,
    cli_session_id TEXT,
    status TEXT NOT NULL DEFAULT 'ready',
    closed_at TEXT,
    deleted_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    subdomain TEXT,
    assigned_port INTEGER,
    domain_active INTEGER NOT NULL DEFAULT 0,
    sandboxed INTEGER NOT NULL DEFAULT 0,
    wm_active_mode TEXT,
    wm_tabs_state TEXT,
    wm_htile_state TEXT,
    wm_vtile_state TEXT,
    wm_slide_state TEXT,
    wm_split_state TEXT,
    wm_state_updated_at TEXT,
    forked_from_session_id TEXT,
    forked_from_checkpoint_id TEXT,
    fork_kind TEXT,
    terminal_scrollback BLOB,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE,
    FOREIGN KEY (agent_config_id) REFERENCES agent_configs(id),
    FOREIGN KEY (environment_id) REFERENCES environments(id)
))sql";

// `id` is both the key and the reference to the session, so a session has at most one state row,
// which goes when the session is deleted.
const std::string_view kCreateSessionTransactionalState =
    R"sql(CREATE TABLE IF NOT EXISTS session_transactional_state_v2 (
    id TEXT PRIMARY KEY REFERENCES sessions_v2(id) ON DELETE CASCADE,
    current_checkpoint_id TEXT,
    last_published_checkpoint_id TEXT,
    last_publish_commit_message TEXT,
    publish_anchor_oid TEXT,
    last_seen_remote_oid TEXT,
    rewrite_state TEXT NOT NULL DEFAULT 'clean',
    upstream_base_tip_oid TEXT,
    agent_turn_seq INTEGER,
    command_seq INTEGER,
    pre_base_merge_checkpoint_id TEXT,
    pre_base_merge_oid TEXT,
    pre_base_merge_manifests_json TEXT,
    updated_at TEXT NOT NULL
))sql";

// The key allows one saved row per `short_sid` and source table; a plain second insert for the
// same pair fails.
const std::string_view kCreateMigrationUndo = R"sql(CREATE TABLE IF NOT EXISTS migration_undo (
    short_sid TEXT NOT NULL,
    source_table TEXT NOT NULL,
    row_data TEXT NOT NULL,
    migrated_at TEXT NOT NULL,
    PRIMARY KEY (short_sid, source_table)
))sql";

// A partial index: SQLite uses it only for queries whose own condition implies `deleted_at IS
// NULL`.
const std::string_view kCreateSessionsV2ProjectIndex =
    "CREATE INDEX IF NOT EXISTS idx_sessions_v2_project ON sessions_v2(project_id) WHERE deleted_at IS NULL";
const std::string_view kCreateMigrationUndoIndex =
    "CREATE INDEX IF NOT EXISTS idx_migration_undo_short_sid ON migration_undo(short_sid)";

}  // namespace quaverlin::db
