/*
 * Lays down the tables and indexes that the migrations build on, as one SQL text handed to SQLite
 * in a single call. Projects own environments, environments own sessions and domain routes, and
 * sessions own checkpoints and shadow operations, so deleting a parent cascades down that chain.
 * apply_base_schema takes the write lock, borrows a pooled connection and runs the text. The
 * script opens no transaction itself and execution stops at the first failing statement, so the
 * statements before it stay in effect and a later run passes over them.
 */
#include "db/base_schema.hpp"

namespace quaverlin::db {

// Foreign keys leave the order of the tables free: projects names agent_configs before that table
// exists, because SQLite looks up the parent table only when rows are changed. Indexes are
// stricter: each must come after its table and may name only columns that table has, even in a
// database where the table was made earlier with another shape, or the script fails there. A
// column added here reaches new databases alone; existing ones need a migration for it. References
// without a delete action, such as sessions to agent_configs, make SQLite refuse to delete a
// parent row still in use.
const std::string_view kBaseSchemaScript = R"sql(-- Projects table
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    default_agent_config_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (default_agent_config_id) REFERENCES agent_configs(id) ON DELETE SET NULL
);

-- Agent configurations
CREATE TABLE IF NOT EXISTS agent_configs (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    agent_type TEXT NOT NULL,
    executable_path TEXT NOT NULL,
    args TEXT,
    default_env TEXT,
    capabilities TEXT,
    color TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

-- Environment isolation
CREATE TABLE IF NOT EXISTS environments (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    name TEXT NOT NULL,
    worktree_path TEXT,
    worktree_branch TEXT,
    docker_container_id TEXT,
    domain_prefix TEXT NOT NULL UNIQUE,
    assigned_port INTEGER UNIQUE,
    env_vars TEXT,
    status TEXT NOT NULL DEFAULT 'inactive',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
);

-- Sessions
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    cli_session_id TEXT,
    agent_config_id TEXT NOT NULL,
    environment_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    model_name TEXT,
    title TEXT,
    branch_strategy_name TEXT,
    deleted_at TEXT,
    agent_type TEXT,
    subdomain TEXT,
    assigned_port INTEGER,
    domain_active INTEGER DEFAULT 0,
    project_id TEXT REFERENCES projects(id),
    terminal_scrollback BLOB,
    branch_name TEXT,
    base_branch TEXT,
    pr_url TEXT,
    pr_number INTEGER,
    pr_state TEXT,
    issue_id TEXT,
    issue_url TEXT,
    issue_title TEXT,
    issue_tracker_type TEXT,
    sandboxed INTEGER NOT NULL DEFAULT 0,
    wm_active_mode TEXT,
    wm_tabs_state TEXT,
    wm_htile_state TEXT,
    wm_vtile_state TEXT,
    wm_slide_state TEXT,
    wm_split_state TEXT,
    wm_state_updated_at TEXT,
    publish_anchor_oid TEXT,
    last_seen_remote_oid TEXT,
    rewrite_state TEXT NOT NULL DEFAULT 'clean',
    current_checkpoint_id TEXT,
    upstream_base_tip_oid TEXT,
    published_node_convex_id TEXT,
    last_published_checkpoint_id TEXT,
    forked_from_session_id TEXT,
    forked_from_checkpoint_id TEXT,
    fork_kind TEXT,
    agent_turn_seq INTEGER,
    command_seq INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (agent_config_id) REFERENCES agent_configs(id),
    FOREIGN KEY (environment_id) REFERENCES environments(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS session_checkpoints (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    parent_checkpoint_id TEXT,
    kind TEXT NOT NULL,
    reason TEXT,
    title TEXT,
    description TEXT,
    status TEXT NOT NULL,
    head_oid TEXT NOT NULL,
    publish_anchor_oid TEXT,
    base_ref TEXT,
    base_oid TEXT,
    remote_branch_oid TEXT,
    dvr_time_ms INTEGER,
    recording_byte_offset INTEGER,
    recording_event_offset INTEGER,
    agent_turn_seq INTEGER,
    command_seq INTEGER,
    manifest_path TEXT NOT NULL,
    staged_patch_path TEXT,
    worktree_patch_path TEXT,
    untracked_archive_path TEXT,
    convex_node_id TEXT,
    merged_from_checkpoint_id TEXT,
    created_by_user_id TEXT,
    created_by_display_name TEXT,
    hydration_status TEXT NOT NULL DEFAULT 'ready',
    convex_artifact_manifest_id TEXT,
    convex_metadata_synced INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (parent_checkpoint_id) REFERENCES session_checkpoints(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS session_shadow_ops (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    status TEXT NOT NULL,
    checkpoint_id TEXT,
    result_checkpoint_id TEXT,
    scratch_path TEXT,
    error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (checkpoint_id) REFERENCES session_checkpoints(id) ON DELETE SET NULL,
    FOREIGN KEY (result_checkpoint_id) REFERENCES session_checkpoints(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS convex_session_mirror (
    convex_session_id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL,
    canonical_project_id TEXT NOT NULL,
    agent_type TEXT,
    branch_name TEXT,
    pr_number INTEGER,
    issue_id TEXT,
    title TEXT,
    created_at TEXT,
    updated_at TEXT
);

-- Domain routing
CREATE TABLE IF NOT EXISTS domain_routes (
    id TEXT PRIMARY KEY,
    environment_id TEXT NOT NULL,
    subdomain TEXT NOT NULL,
    target_port INTEGER NOT NULL,
    ssl_cert_path TEXT,
    ssl_key_path TEXT,
    status TEXT NOT NULL DEFAULT 'inactive',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (environment_id) REFERENCES environments(id) ON DELETE CASCADE,
    UNIQUE (subdomain)
);

-- Indexes
CREATE INDEX IF NOT EXISTS idx_environments_project ON environments(project_id);
CREATE INDEX IF NOT EXISTS idx_sessions_environment ON sessions(environment_id);
CREATE INDEX IF NOT EXISTS idx_domain_routes_environment ON domain_routes(environment_id);
CREATE INDEX IF NOT EXISTS idx_session_checkpoints_session_created ON session_checkpoints(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_session_shadow_ops_session_status ON session_shadow_ops(session_id, status);
CREATE INDEX IF NOT EXISTS idx_convex_session_mirror_lookup ON convex_session_mirror(org_id, canonical_project_id, branch_name, pr_number, agent_type);
)sql";

// A failure to get a connection or a failing statement comes back as the error, and nothing is
// retried here. Success says that each table and index exists by name, not that its columns match
// the script, since IF NOT EXISTS compares names alone.
Result<void> apply_base_schema(const DbHandle& db) {
  // The lock comes before the connection, so a caller waiting for its turn to write holds no
  // pooled connection meanwhile. Locals are destroyed in reverse order, so conn is also given up
  // before the lock.
  WriteGuard guard = lock_db_writes(db);
  auto conn = db.pool->acquire();
  if (!conn) return fail(conn.error());
  // The text goes through execute_script because execute compiles the first statement of a text
  // and drops the rest, which here would create projects and nothing else.
  return (*conn)->execute_script(kBaseSchemaScript);
}

}  // namespace quaverlin::db
