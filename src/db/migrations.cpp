/*
 * Brings a database to the current schema by running numbered steps in a fixed order, from the
 * first one, on each call. No schema version is kept: a step finds out for itself that its work is
 * done, through IF NOT EXISTS, an error that says so, or a look at the table. Simple statements go
 * through `plain`; changes that SQLite's ALTER TABLE cannot make copy the table into a new one
 * inside a transaction. The first failure that does not mean "already done" stops the run with an
 * error, apart from the leftover duplicates that step 64 tolerates.
 */
#include "db/migrations.hpp"

#include <initializer_list>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/data_repairs.hpp"
#include "db/migration_tables.hpp"
#include "db/transaction.hpp"
#include "ids/random_ids.hpp"
#include "logging/logger.hpp"

namespace quaverlin::db {
namespace {

auto log() { return logging::logger("quaverlin_lib::db::migrations"); }

// A table as a list of column definitions and table constraints, for the
// rebuilds that must recreate a table in its current shape.
struct TableShape {
  std::string_view name;
  // The name is matched against the old table's columns to decide what is copied; the definition
  // goes into the CREATE TABLE as it stands. The definition repeats the name, so the two must
  // agree.
  std::vector<std::pair<std::string_view, std::string_view>> columns;  // name, definition
  std::vector<std::string_view> constraints;
};

// A later step that adds a column to this table need not be repeated here for its data to survive,
// since `rebuild_table` carries unknown columns over. Uniqueness and references survive only if
// they are written here.
const TableShape kEnvironmentsShape{
    "environments",
    {
        {"id", "id TEXT PRIMARY KEY"},
        {"project_id", "project_id TEXT NOT NULL"},
        {"name", "name TEXT NOT NULL"},
        {"worktree_path", "worktree_path TEXT"},
        {"worktree_branch", "worktree_branch TEXT"},
        {"docker_container_id", "docker_container_id TEXT"},
        {"domain_prefix", "domain_prefix TEXT NOT NULL UNIQUE"},
        {"assigned_port", "assigned_port INTEGER UNIQUE"},
        {"env_vars", "env_vars TEXT"},
        {"status", "status TEXT NOT NULL DEFAULT 'inactive'"},
        {"created_at", "created_at TEXT NOT NULL"},
        {"updated_at", "updated_at TEXT NOT NULL"},
    },
    {"FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE"},
};

// The installed MCP servers without the uniqueness of `registry_name` alone.
const TableShape kMcpServersShape{
    "mcp_servers",
    {
        {"id", "id TEXT PRIMARY KEY"},
        {"registry_name", "registry_name TEXT NOT NULL"},
        {"title", "title TEXT NOT NULL"},
        {"description", "description TEXT"},
        {"version", "version TEXT NOT NULL"},
        {"transport_type", "transport_type TEXT NOT NULL"},
        {"package_identifier", "package_identifier TEXT"},
        {"package_registry_type", "package_registry_type TEXT"},
        {"remote_url", "remote_url TEXT"},
        {"registry_data", "registry_data TEXT NOT NULL"},
        {"encrypted_env_vars", "encrypted_env_vars TEXT"},
        {"synced_agents", "synced_agents TEXT"},
        {"repository_url", "repository_url TEXT"},
        {"website_url", "website_url TEXT"},
        {"icon_url", "icon_url TEXT"},
        {"installed_at", "installed_at TEXT NOT NULL"},
        {"updated_at", "updated_at TEXT NOT NULL"},
        {"project_id", "project_id TEXT REFERENCES projects(id) ON DELETE CASCADE"},
    },
    {},
};

// The table's first shape. Steps 11 and 12 add `shared` and `command_type`, on a new database as
// well as on an old one.
constexpr std::string_view kCreateProjectCommands = R"sql(CREATE TABLE IF NOT EXISTS project_commands (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    name TEXT NOT NULL,
    command TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))sql";

// Must exist before step 65, which keeps its marker here. The primary key on `key` is what lets
// INSERT OR REPLACE overwrite a setting.
constexpr std::string_view kCreateAppSettings = R"sql(CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))sql";

constexpr std::string_view kCreateProjectCopyPatterns = R"sql(CREATE TABLE IF NOT EXISTS project_copy_patterns (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    pattern TEXT NOT NULL,
    is_directory BOOLEAN NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))sql";

// `{}` is the table name: forge_tokens, or forge_tokens_v2 during the rebuild.
constexpr std::string_view kCreateForgeTokens = R"sql(CREATE TABLE IF NOT EXISTS {} (
    id TEXT PRIMARY KEY,
    hostname TEXT NOT NULL,
    forge_type TEXT NOT NULL,
    token TEXT NOT NULL,
    label TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))sql";

constexpr std::string_view kCreateProjectGroups = R"sql(CREATE TABLE IF NOT EXISTS project_groups (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
))sql";

// Lacks `cli_session_id`, which step 27 adds, and refers to no session table, so step 29 leaves a
// table created from this text alone.
constexpr std::string_view kCreateGuestAgents = R"sql(CREATE TABLE IF NOT EXISTS guest_agents (
    id TEXT PRIMARY KEY,
    parent_session_id TEXT NOT NULL,
    agent_config_id TEXT NOT NULL,
    agent_type TEXT NOT NULL,
    pty_key TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql";

// The UNIQUE pair allows one stored content per pattern of a project; the same pattern may occur
// in several projects.
constexpr std::string_view kCreateCopyPatternFiles = R"sql(CREATE TABLE IF NOT EXISTS copy_pattern_files (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    pattern TEXT NOT NULL,
    content BLOB NOT NULL,
    size INTEGER NOT NULL,
    updated_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE,
    UNIQUE(project_id, pattern)
))sql";

// The default of 168 hours is seven days.
constexpr std::string_view kCreateStorageProviders = R"sql(CREATE TABLE IF NOT EXISTS storage_providers (
    id TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    provider_type TEXT NOT NULL DEFAULT 's3',
    endpoint TEXT NOT NULL,
    region TEXT NOT NULL,
    bucket TEXT NOT NULL,
    access_key TEXT NOT NULL,
    secret_key TEXT NOT NULL,
    path_prefix TEXT,
    public_url_base TEXT,
    url_expiry_hours INTEGER NOT NULL DEFAULT 168,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))sql";

// Still the first shape, with `registry_name` unique alone and no `project_id`. A new database
// therefore goes through steps 45 and 46 too: the column is added, then the table is rebuilt
// without the UNIQUE.
constexpr std::string_view kCreateMcpServers = R"sql(CREATE TABLE IF NOT EXISTS mcp_servers (
    id TEXT PRIMARY KEY,
    registry_name TEXT NOT NULL UNIQUE,
    title TEXT NOT NULL,
    description TEXT,
    version TEXT NOT NULL,
    transport_type TEXT NOT NULL,
    package_identifier TEXT,
    package_registry_type TEXT,
    remote_url TEXT,
    registry_data TEXT NOT NULL,
    encrypted_env_vars TEXT,
    synced_agents TEXT,
    repository_url TEXT,
    website_url TEXT,
    icon_url TEXT,
    installed_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))sql";

// SQLite counts NULLs as distinct in a unique index, so on plain `project_id` two global entries
// of one name would both be accepted. COALESCE maps NULL to an ordinary value: a second global
// entry of the same name then collides, while the same name in a project is still allowed.
constexpr std::string_view kCreateMcpServersNameProjectIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_mcp_servers_name_project ON mcp_servers(registry_name, COALESCE(project_id, ''))";

// Hangs on the legacy `sessions` table, not on `sessions_v2`: an id that exists only in the new
// table is refused while foreign keys are enforced.
constexpr std::string_view kCreateSessionBaseMergeLog = R"sql(CREATE TABLE IF NOT EXISTS session_base_merge_log (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    old_base_oid TEXT NOT NULL,
    new_base_oid TEXT NOT NULL,
    auto_resolved_count INTEGER NOT NULL,
    manual_conflict_count INTEGER NOT NULL,
    entries_json TEXT NOT NULL,
    outcome TEXT NOT NULL,
    created_at TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
))sql";

// Consent to run code that comes with a project's repository (init commands,
// start-up commands, version-manager trust, the skills tool): granted for one
// content hash of what it allows, or for any content (`mode` 'any', projects
// created on this machine).
constexpr std::string_view kCreateProjectCodeConsent = R"sql(CREATE TABLE IF NOT EXISTS project_code_consent (
    project_id TEXT PRIMARY KEY,
    mode TEXT NOT NULL,
    content_hash TEXT,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))sql";

// The content of the configuration files a project's code consent lets
// `mise trust` and `direnv allow` trust: one row per approved digest of a
// file (its path relative to the folder the consent was given from). A
// consent stored before this table has no rows, so its files ask again.
constexpr std::string_view kCreateProjectCodeConsentFiles =
    R"sql(CREATE TABLE IF NOT EXISTS project_code_consent_files (
    project_id TEXT NOT NULL,
    path TEXT NOT NULL,
    digest TEXT NOT NULL,
    approved_at TEXT NOT NULL,
    PRIMARY KEY (project_id, path, digest),
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE
))sql";

// The pushes of rewritten lines that origin did not take, each kept from
// the moment it is queued until it is settled, so that a retry cut off by
// the program's end is made after the next start. No reference to the
// session: a session or repository gone by then is dropped when read.
constexpr std::string_view kCreateBaseUpdateLinePushes =
    R"sql(CREATE TABLE IF NOT EXISTS base_update_line_pushes (
    session_id TEXT NOT NULL,
    repo_path TEXT NOT NULL,
    line_ref TEXT NOT NULL,
    original_tip TEXT NOT NULL,
    rewritten_tip TEXT NOT NULL,
    queued_at TEXT NOT NULL,
    PRIMARY KEY (session_id, repo_path, line_ref, original_tip, rewritten_tip)
))sql";

// The names are pasted into DROP TABLE IF EXISTS statements, so they must be plain SQL
// identifiers. A name without a table does nothing.
constexpr std::string_view kLegacySupervisorTables[] = {
    "supervisor_decisions",
    "supervisor_role_artifacts",
    "supervisor_role_dependencies",
    "supervisor_workflow_node_runs",
    "supervisor_role_runtimes",
    "supervisor_roles",
    "supervisor_workspaces",
    "supervisor_runs",
    "supervisor_mission_events",
    "supervisor_missions",
    "supervisor_decisions_legacy",
    "supervisor_role_artifacts_legacy",
    "supervisor_role_dependencies_legacy",
    "supervisor_workflow_node_runs_legacy",
    "supervisor_role_runtimes_legacy",
    "supervisor_roles_legacy",
    "supervisor_workspaces_legacy",
    "supervisor_runs_legacy",
    "supervisor_mission_events_legacy",
    "supervisor_missions_legacy",
};

// The failures that mean a step's work is already done: an ADD COLUMN that
// finds its column ("duplicate column name"), a create that finds its table
// or index. Anything else (a full disk, a locked or read-only file, a failing
// trigger) would leave the schema half-migrated behind a successful start.
bool already_applied(const AppError& e) {
  // Goes by SQLite's message text, so an error passed in must still contain that text; wrapping it
  // in a longer message does no harm, replacing the message would.
  return e.text().find("duplicate column") != std::string::npos ||
         e.text().find("already exists") != std::string::npos;
}

// Names a step in an error: its number and the first line of its statement.
std::string step_label(int step, std::string_view sql) {
  // For `kCreateAppSettings` as step 10 the first line ends in " (", which is cut, giving "step 10
  // (CREATE TABLE IF NOT EXISTS app_settings)". A statement without a line break is taken whole,
  // because `find` returns `npos` and `substr` then runs to the end.
  std::string_view first = sql.substr(0, sql.find('\n'));
  if (first.ends_with(" (")) first.remove_suffix(2);
  return fmt::format("step {} ({})", step, first);
}

// The original error survives as text only: the result is a new database error with the step's
// label in front, whatever kind `e` was.
AppError step_failed(std::string_view label, const AppError& e) {
  return AppError::database(fmt::format("Database migration {} failed: {}", label, e.text()));
}

// One statement under the write lock; only a failure meaning the work is
// already done is passed over.
Result<void> plain(const DbHandle& db, int step, std::string_view sql) {
  // Each statement stands by itself, with no transaction around several steps. If step 40 fails,
  // the work of steps 1 to 39 stays, and the next start passes over it and tries step 40 again.
  auto done = execute_write(db, sql, {});
  if (done || already_applied(done.error())) return {};
  return fail(step_failed(step_label(step, sql), done.error()));
}

// What SQLite reports of a column and `rebuild_table` can write back. Uniqueness, a primary key
// and references are not among it, so a column that needs them belongs in the `TableShape`.
struct ColumnInfo {
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_sql;
};

// A table that does not exist gives an empty list, not an error; step 1 relies on that. The order
// by `cid` is the table's own column order, which the rebuild keeps for the columns it appends.
// `notnull` is quoted because it is also an SQL keyword.
Result<std::vector<ColumnInfo>> table_columns(const Pool& pool, std::string_view table) {
  return pool.fetch_all("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?) ORDER BY cid",
                        {table}, [](Row& r) {
                          return ColumnInfo{r.text("name"), r.text("type"), r.flag("notnull"),
                                            r.optional_text("dflt_value")};
                        });
}

// Restores enforced foreign keys on a connection whatever happens to the rebuild.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(Connection& conn) : conn_(conn) {
    ok_ = conn_.execute("PRAGMA foreign_keys = OFF").has_value();
  }
  // Turns enforcement on without looking at what was set before, even when turning it off failed.
  // An error here has nowhere to go and is dropped.
  ~ForeignKeysOff() { (void)conn_.execute("PRAGMA foreign_keys = ON"); }
  // A copy would turn foreign keys on again when it is destroyed, possibly in the middle of a
  // rebuild.
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  // Not owned: the connection must outlive this object, which holds in `rebuild_table` because the
  // connection is declared first.
  Connection& conn_;
  bool ok_ = false;
};

// Recreates `shape.name` in its current shape and copies every row over.
// Columns of the old table that the shape lacks are kept, appended at the
// end. Foreign keys are off meanwhile: dropping a table that others refer to
// would otherwise delete (ON DELETE CASCADE) the rows that refer to it.
Result<void> rebuild_table(const DbHandle& db, const TableShape& shape, std::span<const std::string_view> indexes) {
  // Everything that depends on the old columns is worked out before the write lock is taken, so
  // the lock covers the change itself.
  auto old_columns = table_columns(*db.pool, shape.name);
  if (!old_columns) return fail(old_columns.error());

  const std::string temp_name = fmt::format("{}_rebuild", shape.name);
  std::vector<std::string> definitions;
  // Quoted names of the columns to copy. A column that only the shape has goes into `definitions`
  // but not in here. For an `environments` table with every column but `assigned_port`, the new
  // table gets 12 definitions and 11 are copied, so `assigned_port` is NULL in each old row.
  std::vector<std::string> copied;
  for (const auto& [name, definition] : shape.columns) {
    definitions.emplace_back(definition);
    for (const ColumnInfo& c : *old_columns) {
      if (c.name == name) copied.emplace_back(fmt::format("\"{}\"", name));
    }
  }
  // Second pass: the old table's columns that the shape does not name. Without it their data would
  // be lost with the old table.
  for (const ColumnInfo& c : *old_columns) {
    bool known = false;
    for (const auto& [name, definition] : shape.columns) known = known || c.name == name;
    if (known) continue;
    std::string definition = fmt::format("\"{}\" {}", c.name, c.type);
    if (c.not_null) definition += " NOT NULL";
    // SQLite returns the default as SQL text, with the quotes of a string included, so it can be
    // pasted back as it is. A TEXT column with default 'x' becomes `"name" TEXT DEFAULT 'x'`.
    if (c.default_sql) definition += fmt::format(" DEFAULT {}", *c.default_sql);
    definitions.push_back(std::move(definition));
    copied.emplace_back(fmt::format("\"{}\"", c.name));
  }
  // Table constraints come last because SQL allows no column definition after them; hence the
  // extra columns are appended first.
  for (std::string_view constraint : shape.constraints) definitions.emplace_back(constraint);

  // Declared before the connection and the foreign key switch, so it is released last: other
  // writers get in only once foreign keys are on again and the connection is given up.
  WriteGuard guard = lock_db_writes(db);
  auto conn = db.pool->acquire();
  if (!conn) return fail(conn.error());
  ForeignKeysOff fk_off(**conn);
  // Going on with foreign keys enforced would let the DROP below cascade into the tables that
  // refer to this one.
  if (!fk_off.ok()) return fail(AppError::database("could not turn foreign keys off for a table rebuild"));
  // IMMEDIATE takes SQLite's write lock at once, so no other connection can change the old table
  // between the copy and its drop. A failure here leaves no transaction open, so it returns
  // without ROLLBACK.
  if (auto begun = (*conn)->execute("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
  // The work sits in a lambda so that a failure at any point comes out in one place, where the
  // transaction is rolled back.
  auto run = [&]() -> Result<void> {
    // One list serves both INSERT and SELECT, which pairs the values by name even though the two
    // tables may order their columns differently.
    const std::string columns = fmt::format("{}", fmt::join(copied, ", "));
    // The order matters. A leftover temporary table goes first, as the CREATE has no IF NOT
    // EXISTS; the rows are copied before the old table is dropped; and the drop frees the name for
    // the rename. Renaming the old table out of the way instead could make SQLite rewrite other
    // tables' references to follow it.
    const std::string statements[] = {
        fmt::format("DROP TABLE IF EXISTS {}", temp_name),
        fmt::format("CREATE TABLE {} (\n    {}\n)", temp_name, fmt::join(definitions, ",\n    ")),
        fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", temp_name, columns, columns, shape.name),
        fmt::format("DROP TABLE {}", shape.name),
        fmt::format("ALTER TABLE {} RENAME TO {}", temp_name, shape.name),
    };
    for (const std::string& sql : statements) {
      if (auto done = (*conn)->execute(sql); !done) return fail(done.error());
    }
    // Dropping the old table dropped its indexes and triggers too. Only the indexes passed in are
    // created again, so a caller must list each one the table needs.
    for (std::string_view sql : indexes) {
      if (auto done = (*conn)->execute(sql); !done) return fail(done.error());
    }
    // COMMIT belongs to the lambda because it can fail as well and then needs the same ROLLBACK.
    if (auto done = (*conn)->execute("COMMIT"); !done) return fail(done.error());
    return {};
  };
  auto result = run();
  // An error of the ROLLBACK itself is dropped, so that the caller sees the failure that caused
  // it.
  if (!result) (void)(*conn)->execute("ROLLBACK");
  return result;
}

// Step 1: `environments` gains `assigned_port` (unique). SQLite cannot add a
// UNIQUE column, so an older table is rebuilt in the current shape.
Result<void> ensure_environment_ports(const DbHandle& db) {
  // Written by hand, since this step has no single statement from which `step_label` could build a
  // name.
  constexpr std::string_view label = "step 1 (add assigned_port to environments)";
  auto columns = table_columns(*db.pool, "environments");
  if (!columns) return fail(step_failed(label, columns.error()));
  // No columns means no such table, so there is nothing to change.
  if (columns->empty()) return {};
  for (const ColumnInfo& c : *columns) {
    // The column is there, either from the start or from an earlier run, and the rebuild is not
    // repeated.
    if (c.name == "assigned_port") return {};
  }
  // The rebuild drops the project index along with the old table, so it is handed over to be
  // created again.
  constexpr std::string_view indexes[] = {
      "CREATE INDEX IF NOT EXISTS idx_environments_project ON environments(project_id)"};
  if (auto done = rebuild_table(db, kEnvironmentsShape, indexes); !done) {
    log()->warn("Failed to add assigned_port to environments: {}", done.error().text());
    return fail(step_failed(label, done.error()));
  }
  log()->info("Rebuilt environments with its assigned_port column");
  return {};
}

// Step 3, the one ADD COLUMN that reports what it did.
Result<void> add_agent_color_column(const DbHandle& db) {
  constexpr std::string_view sql = "ALTER TABLE agent_configs ADD COLUMN color TEXT";
  auto done = execute_write(db, sql, {});
  // ADD COLUMN succeeds only while the column is missing, so this message is logged once in the
  // life of a database.
  if (done) {
    log()->info("Added color column to agent_configs");
    return {};
  }
  // Narrower than `already_applied`: an ADD COLUMN reports an existing column as a duplicate, so
  // the "already exists" of a table or index is not expected here.
  if (done.error().text().find("duplicate column") != std::string::npos) return {};
  log()->warn("Failed to add color column: {}", done.error().text());
  return fail(step_failed(step_label(3, sql), done.error()));
}

// Step 18: older databases keyed `forge_tokens` without an id.
Result<void> rebuild_forge_tokens_with_ids(const DbHandle& db) {
  // The query fails to compile when the table has no `id` column, and that is the test. An empty
  // table that has the column still gives a success, with no row, so only success counts and not
  // the row.
  auto probe = db.pool->fetch_optional("SELECT id FROM forge_tokens LIMIT 1", {}, [](Row&) { return 0; });
  if (probe) return {};
  log()->info("Migrating forge_tokens to id-based primary key...");
  // The SELECT below names `label`, which an older table may lack. If it is already there, `plain`
  // passes over the duplicate.
  if (auto done = plain(db, 18, "ALTER TABLE forge_tokens ADD COLUMN label TEXT"); !done) return done;

  struct OldToken {
    std::string hostname, forge_type, token;
    std::optional<std::string> label;
    std::string created_at, updated_at;
  };
  auto old_rows = db.pool->fetch_all(
      "SELECT hostname, forge_type, token, label, created_at, updated_at FROM forge_tokens", {}, [](Row& r) {
        return OldToken{r.text("hostname"), r.text("forge_type"), r.text("token"), r.optional_text("label"),
                        r.text("created_at"), r.text("updated_at")};
      });
  if (!old_rows) {
    log()->error("Failed to read old forge_tokens for migration: {}", old_rows.error().text());
    return fail(old_rows.error());
  }
  // One id for each old row, matched by position: `new_ids[i]` goes with row i in the insert
  // below.
  std::vector<std::string> new_ids;
  for (std::size_t i = 0; i < old_rows->size(); ++i) new_ids.push_back(ids::new_uuid_v4());

  // Declared before the transaction, so the lock is released only after the transaction object is
  // gone.
  WriteGuard guard = lock_db_writes(db);
  auto tx = Transaction::begin(*db.pool);
  if (!tx) return fail(tx.error());
  auto run = [&]() -> Result<void> {
    // `fmt::runtime` takes the template as a runtime format string and fills its one `{}` with the
    // table name. A brace added to that SQL would be read as a placeholder too.
    if (auto done = tx->connection().execute(fmt::format(fmt::runtime(kCreateForgeTokens), "forge_tokens_v2")); !done)
      return fail(done.error());
    auto count = fetch_optional(tx->connection(), "SELECT COUNT(*) AS n FROM forge_tokens_v2", {},
                                [](Row& r) { return r.int64("n"); });
    if (!count) return fail(count.error());
    // Rows already in `forge_tokens_v2` are taken as the copy, and the insert is left out. Copying
    // again would store each token twice, because the fresh ids never collide and `id` is the
    // table's only key.
    if (count->value_or(0) == 0) {
      for (std::size_t i = 0; i < old_rows->size(); ++i) {
        const OldToken& t = (*old_rows)[i];
        auto done = tx->connection().execute(
            "INSERT INTO forge_tokens_v2 (id, hostname, forge_type, token, label, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {new_ids[i], t.hostname, t.forge_type, t.token, t.label, t.created_at, t.updated_at});
        if (!done) return fail(done.error());
      }
    }
    // The old table must go before the rename, which needs its name to be free. The columns of
    // steps 20 to 22 and 43 are added to the renamed table later.
    for (std::string_view sql : {"DROP TABLE forge_tokens", "ALTER TABLE forge_tokens_v2 RENAME TO forge_tokens"}) {
      if (auto done = tx->connection().execute(sql); !done) return fail(done.error());
    }
    return tx->commit();
  };
  if (auto done = run(); !done) return fail(done.error());
  log()->info("Migrated {} forge token(s) to new schema", old_rows->size());
  return {};
}

// Step 29: older databases declared a foreign key from `guest_agents` to the
// legacy `sessions` table.
Result<void> rebuild_guest_agents_without_legacy_fk(const DbHandle& db) {
  // `sqlite_master` keeps the text of the CREATE TABLE, which shows whether the old foreign key is
  // still declared.
  auto sql = db.pool->fetch_optional("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'guest_agents'",
                                     {}, [](Row& r) { return r.optional_text("sql"); });
  // The three checks peel off the query's result, the row and its nullable text, in the order that
  // makes each dereference valid. The search text ends with the parenthesis so that a reference to
  // `sessions_v2(` does not match. After the rebuild the text is gone, and later runs stop here.
  if (!sql || !*sql || !**sql || (***sql).find("REFERENCES sessions(") == std::string::npos) return {};
  log()->info("Rebuilding guest_agents without the legacy sessions FK...");
  WriteGuard guard = lock_db_writes(db);
  auto tx = Transaction::begin(*db.pool);
  if (!tx) return fail(tx.error());
  // The copy reads `cli_session_id`, so step 27 must have run. The index of step 26 disappears
  // with the old table and is created again last, when the new table has its final name. The
  // statements share one transaction, so the drop takes effect only together with the copy and the
  // rename.
  constexpr std::string_view statements[] = {
      R"sql(CREATE TABLE guest_agents_new (
    id TEXT PRIMARY KEY,
    parent_session_id TEXT NOT NULL,
    agent_config_id TEXT NOT NULL,
    agent_type TEXT NOT NULL,
    pty_key TEXT NOT NULL,
    created_at TEXT NOT NULL,
    cli_session_id TEXT NOT NULL DEFAULT ''
))sql",
      "INSERT INTO guest_agents_new (id, parent_session_id, agent_config_id, agent_type, pty_key, created_at, "
      "cli_session_id) SELECT id, parent_session_id, agent_config_id, agent_type, pty_key, created_at, "
      "cli_session_id FROM guest_agents",
      "DROP TABLE guest_agents",
      "ALTER TABLE guest_agents_new RENAME TO guest_agents",
      "CREATE INDEX IF NOT EXISTS idx_guest_agents_parent ON guest_agents(parent_session_id)",
  };
  for (std::string_view statement : statements) {
    if (auto done = tx->connection().execute(statement); !done) return fail(done.error());
  }
  if (auto done = tx->commit(); !done) return fail(done.error());
  log()->info("Rebuilt guest_agents table");
  return {};
}

// Step 46: `registry_name` unique only together with the project scope. The
// automatic index of a column UNIQUE cannot be dropped, so a table that has
// one is rebuilt without it.
Result<void> drop_global_registry_name_uniqueness(const DbHandle& db) {
  constexpr std::string_view label = "step 46 (remove the uniqueness of mcp_servers.registry_name)";
  // Origin 'u' selects the indexes that SQLite made for UNIQUE constraints. Those from CREATE
  // INDEX have origin 'c' and those of a primary key 'pk', so `idx_mcp_servers_name_project` is
  // not looked at.
  auto unique_indexes = db.pool->fetch_all("SELECT name FROM pragma_index_list('mcp_servers') WHERE origin = 'u'", {},
                                           [](Row& r) { return r.text("name"); });
  if (!unique_indexes) return fail(step_failed(label, unique_indexes.error()));
  bool registry_name_alone = false;
  for (const std::string& index : *unique_indexes) {
    // The name is read as optional because SQLite reports NULL for an index member that is not a
    // plain column, such as an expression.
    auto columns = db.pool->fetch_all("SELECT name FROM pragma_index_info(?)", {index},
                                      [](Row& r) { return r.optional_text("name"); });
    if (!columns) return fail(step_failed(label, columns.error()));
    // Only an index on this single column counts; a UNIQUE over `registry_name` together with
    // another column does not cause a rebuild.
    if (columns->size() == 1 && columns->front() == "registry_name") registry_name_alone = true;
  }
  if (!registry_name_alone) return {};
  // Created within the rebuild's transaction, so the new table is never visible without its name
  // and project rule. Step 47 then finds the index in place.
  const std::string_view indexes[] = {kCreateMcpServersNameProjectIndex};
  if (auto done = rebuild_table(db, kMcpServersShape, indexes); !done) {
    log()->warn("Failed to rebuild mcp_servers without the unique registry_name: {}", done.error().text());
    return fail(step_failed(label, done.error()));
  }
  return {};
}

// Step 65.
Result<void> mark_codex_cli_session_id_clear_done(const DbHandle& db) {
  // This step only records the marker and clears no session id itself. The text is the stored key:
  // changing it would make existing databases count as unmarked.
  constexpr std::string_view key = "codex_cli_session_id_clear_v1_done";
  auto value = db.pool->fetch_optional("SELECT value FROM app_settings WHERE key = ?", {key},
                                       [](Row& r) { return r.optional_text("value"); });
  // A stored value that is not NULL is enough, whatever it says, and is left untouched.
  if (value && *value && **value) return {};
  constexpr std::string_view sql = "INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, '1')";
  if (auto done = execute_write(db, sql, {key}); !done) return fail(step_failed(step_label(65, sql), done.error()));
  return {};
}

// The number serves only to label errors; the order of the list decides what runs first. The SQL
// is a view, so its text must live until `run_plain` returns.
struct PlainStep {
  int number;
  std::string_view sql;
};

// Stops at the first error, which already carries the step's label, so callers pass it on
// unchanged.
Result<void> run_plain(const DbHandle& db, std::initializer_list<PlainStep> steps) {
  for (const PlainStep& step : steps) {
    if (auto done = plain(db, step.number, step.sql); !done) return done;
  }
  return {};
}

// Step 64: duplicates that step 63 could not merge leave the index missing,
// which is logged and lived with; any other failure ends the migrations.
Result<void> create_agent_type_index(const DbHandle& db) {
  constexpr std::string_view sql =
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_configs_agent_type ON agent_configs(agent_type)";
  auto done = execute_write(db, sql, {});
  if (done) return {};
  // SQLite reports this when existing rows break the new index. Nothing records the outcome, so
  // the next start tries again after step 63 has had another go at the duplicates.
  if (done.error().text().find("UNIQUE constraint failed") != std::string::npos) {
    log()->warn("Failed to create UNIQUE INDEX on agent_configs.agent_type (likely residual duplicates): {}",
                done.error().text());
    return {};
  }
  return fail(step_failed(step_label(64, sql), done.error()));
}

}  // namespace

// The tables `agent_configs`, `projects` and `session_checkpoints` are altered but not created
// here, so they must exist before the call: "no such table" is not passed over. A new step must
// bear being run at each start, and goes at the end unless a later one depends on it.
Result<void> run_migrations(const DbHandle& db) {
  // Kept in a local string because step 17 holds only a view of it.
  const std::string forge_tokens = fmt::format(fmt::runtime(kCreateForgeTokens), "forge_tokens");
  std::vector<std::string> legacy_drops;
  for (std::string_view table : kLegacySupervisorTables) legacy_drops.push_back(fmt::format("DROP TABLE IF EXISTS {}", table));

  if (auto done = ensure_environment_ports(db); !done) return done;  // 1
  if (auto done = run_plain(db, {{2, "ALTER TABLE agent_configs ADD COLUMN args TEXT"}}); !done) return done;
  if (auto done = add_agent_color_column(db); !done) return done;  // 3
  // Step 7 must come before 8, 11 and 12, which work on its table, and step 13 before the index of
  // 14.
  if (auto done = run_plain(
          db, {
                  {4, "ALTER TABLE projects ADD COLUMN web_app INTEGER DEFAULT 0"},
                  {5, "ALTER TABLE projects ADD COLUMN startup_command TEXT"},
                  {6, "ALTER TABLE projects ADD COLUMN logs_view_mode TEXT DEFAULT 'separate'"},
                  {7, kCreateProjectCommands},
                  {8, "CREATE INDEX IF NOT EXISTS idx_project_commands_project ON project_commands(project_id)"},
                  {9, "ALTER TABLE agent_configs ADD COLUMN display_letter TEXT"},
                  {10, kCreateAppSettings},
                  {11, "ALTER TABLE project_commands ADD COLUMN shared BOOLEAN NOT NULL DEFAULT 0"},
                  {12, "ALTER TABLE project_commands ADD COLUMN command_type TEXT NOT NULL DEFAULT 'startup'"},
                  {13, kCreateProjectCopyPatterns},
                  {14, "CREATE INDEX IF NOT EXISTS idx_project_copy_patterns_project ON "
                       "project_copy_patterns(project_id)"},
                  {15, "ALTER TABLE projects ADD COLUMN source TEXT DEFAULT 'local'"},
                  {16, "ALTER TABLE projects ADD COLUMN clone_url TEXT"},
                  {17, forge_tokens},
              });
      !done)
    return done;
  // Sits between 17, which makes sure the table exists, and 20, which starts adding columns: the
  // rebuild copies a fixed list of columns and would lose later ones.
  if (auto done = rebuild_forge_tokens_with_ids(db); !done) return done;  // 18
  // Step 23 comes before the column of 24 that refers to its table. Step 27 needs its default, as
  // SQLite refuses to add a NOT NULL column without a default other than NULL.
  if (auto done = run_plain(
          db, {
                  {19, "ALTER TABLE projects ADD COLUMN forge_token_id TEXT"},
                  {20, "ALTER TABLE forge_tokens ADD COLUMN username TEXT"},
                  {21, "ALTER TABLE forge_tokens ADD COLUMN refresh_token TEXT"},
                  {22, "ALTER TABLE forge_tokens ADD COLUMN password TEXT"},
                  {23, kCreateProjectGroups},
                  {24, "ALTER TABLE projects ADD COLUMN group_id TEXT REFERENCES project_groups(id) ON DELETE SET NULL"},
                  {25, kCreateGuestAgents},
                  {26, "CREATE INDEX IF NOT EXISTS idx_guest_agents_parent ON guest_agents(parent_session_id)"},
                  {27, "ALTER TABLE guest_agents ADD COLUMN cli_session_id TEXT NOT NULL DEFAULT ''"},
              });
      !done)
    return done;
  // Returns nothing to check, so it cannot stop the run. It follows step 27, which adds the column
  // for these ids.
  backfill_guest_cli_session_ids(db);                                              // 28
  if (auto done = rebuild_guest_agents_without_legacy_fk(db); !done) return done;  // 29
  // The drops share number 30; the statement's text in the label tells which one failed.
  for (const std::string& sql : legacy_drops) {                                    // 30
    if (auto done = plain(db, 30, sql); !done) return done;
  }
  // Step 39 needs the columns of 37 and 38. It is a plain UPDATE and so runs again at each start:
  // a project with `squash_on_merge_push` = 1 always ends up with its preference marked as set,
  // while NULL and 0 are left alone.
  if (auto done = run_plain(
          db, {
                  {31, "DROP TABLE IF EXISTS messages"},
                  {32, "ALTER TABLE projects ADD COLUMN issue_tracker_token_id TEXT"},
                  {33, kCreateCopyPatternFiles},
                  {34, "CREATE INDEX IF NOT EXISTS idx_copy_pattern_files_project ON copy_pattern_files(project_id)"},
                  {35, "ALTER TABLE projects ADD COLUMN close_session_on_merge INTEGER DEFAULT 0"},
                  {36, "ALTER TABLE projects ADD COLUMN promote_on_merge INTEGER DEFAULT 0"},
                  {37, "ALTER TABLE projects ADD COLUMN squash_on_merge_push INTEGER"},
                  {38, "ALTER TABLE projects ADD COLUMN squash_on_merge_push_preference_set INTEGER DEFAULT 0"},
                  {39, "UPDATE projects SET squash_on_merge_push_preference_set = 1 WHERE squash_on_merge_push = 1"},
                  {40, "ALTER TABLE projects ADD COLUMN merge_pr_issue_status TEXT"},
                  {41, "ALTER TABLE projects ADD COLUMN delete_branch_on_merge INTEGER"},
                  {42, kCreateStorageProviders},
                  {43, "ALTER TABLE forge_tokens ADD COLUMN storage_provider_id TEXT"},
                  {44, kCreateMcpServers},
                  {45, "ALTER TABLE mcp_servers ADD COLUMN project_id TEXT REFERENCES projects(id) ON DELETE CASCADE"},
              });
      !done)
    return done;
  // Follows step 45, so that `project_id` is among the columns the rebuild copies.
  if (auto done = drop_global_registry_name_uniqueness(db); !done) return done;  // 46
  // Step 47 serves the tables that step 46 had no reason to rebuild. Steps 57 and 59 carry
  // defaults because SQLite requires one for an added NOT NULL column; existing checkpoints thus
  // read as 'ready'.
  if (auto done = run_plain(
          db, {
                  {47, kCreateMcpServersNameProjectIndex},
                  {48, "ALTER TABLE agent_configs ADD COLUMN auto_approve_tools INTEGER DEFAULT 0"},
                  {49, "ALTER TABLE projects ADD COLUMN convex_project_id TEXT"},
                  {50, "ALTER TABLE projects ADD COLUMN org_id TEXT"},
                  {51, kCreateSessionBaseMergeLog},
                  {52, "CREATE INDEX IF NOT EXISTS idx_session_base_merge_log_session ON "
                       "session_base_merge_log(session_id, created_at DESC)"},
                  {53, "ALTER TABLE session_checkpoints ADD COLUMN convex_node_id TEXT"},
                  {54, "ALTER TABLE session_checkpoints ADD COLUMN merged_from_checkpoint_id TEXT"},
                  {55, "ALTER TABLE session_checkpoints ADD COLUMN created_by_user_id TEXT"},
                  {56, "ALTER TABLE session_checkpoints ADD COLUMN created_by_display_name TEXT"},
                  {57, "ALTER TABLE session_checkpoints ADD COLUMN hydration_status TEXT NOT NULL DEFAULT 'ready'"},
                  {58, "ALTER TABLE session_checkpoints ADD COLUMN convex_artifact_manifest_id TEXT"},
                  {59, "ALTER TABLE session_checkpoints ADD COLUMN convex_metadata_synced INTEGER NOT NULL DEFAULT 0"},
                  {60, "DROP TABLE IF EXISTS session_paths"},
                  {61, "DROP TABLE IF EXISTS session_projection_records"},
                  {62, "DROP TABLE IF EXISTS session_syncs"},
              });
      !done)
    return done;
  // Must come before step 64, whose unique index cannot be created while two configurations share
  // an `agent_type`.
  merge_duplicate_agent_configs(db);                                        // 63
  if (auto done = create_agent_type_index(db); !done) return done;          // 64
  if (auto done = mark_codex_cli_session_id_clear_done(db); !done) return done;  // 65
  // The table first, then its index, which would otherwise fail with "no such table".
  if (auto done = run_plain(db, {{66, kCreateSessionsV2},
                                 {67, kCreateSessionsV2ProjectIndex}});
      !done)
    return done;
  // Placed after step 66, so `sessions_v2` exists by now. Like steps 28 and 63 it gives no result
  // to check.
  repair_codex_cli_session_ids(db);  // 68
  // The result of these last steps is the result of the whole run. Step 70 must precede the index
  // of 71, and the state table of 69 refers to `sessions_v2` from step 66.
  return run_plain(db, {
                           {69, kCreateSessionTransactionalState},
                           {70, kCreateMigrationUndo},
                           {71, kCreateMigrationUndoIndex},
                           {72, kCreateProjectCodeConsent},
                           {73, kCreateProjectCodeConsentFiles},
                           {74, kCreateBaseUpdateLinePushes},
                       });
}

}  // namespace quaverlin::db
