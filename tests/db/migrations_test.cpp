// Databases written by earlier versions are brought to the current shape
// with their data kept.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "db/app_settings.hpp"
#include "db/base_schema.hpp"
#include "db/cli_session_ids.hpp"
#include "db/migrations.hpp"
#include "db/startup.hpp"
#include "db_test_support.hpp"
#include "schema_catalogue.hpp"

namespace quaverlin::db::testing {
namespace {

// Writes a database the way an earlier version left it, with a plain
// connection that enforces no foreign keys.
void craft_database(const std::filesystem::path& data_dir, std::string_view script) {
  // The folder and file must exist before start-up runs, so that it finds a database to upgrade
  // instead of creating a new one.
  std::filesystem::create_directories(data_dir);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir / "quaverlin.db").c_str(), &raw), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(raw, std::string(script).c_str(), nullptr, nullptr, &message);
  // The message is copied before SQLite's buffer is freed, and the result is asserted after the
  // close, because a failing ASSERT returns at once and would leave the connection open.
  const std::string error = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(raw);
  ASSERT_EQ(rc, SQLITE_OK) << error;
}

// Flattens the schema into one string, one line per object, for comparing two starts. Automatic
// indexes have a NULL sql column, and joining NULL with || would turn the whole line into NULL,
// hence the ifnull. Sorting by type and name keeps the order of creation out of the comparison.
std::string schema_text(const DbHandle& db) {
  auto rows = db.pool->fetch_all("SELECT type || '|' || name || '|' || ifnull(sql, '') AS v FROM sqlite_master "
                                 "ORDER BY type, name",
                                 {}, [](Row& r) { return r.text("v"); });
  std::string out;
  for (const auto& line : rows.value_or(std::vector<std::string>{})) out += line + "\n";
  return out;
}

// Collects column v of the rows in query order, with NULL shown as "<null>" so that it stays apart
// from an empty string. A failed query marks the test as failed and returns an empty list, so the
// caller can go on without checking.
std::vector<std::string> texts(const DbHandle& db, std::string_view sql) {
  auto rows = db.pool->fetch_all(sql, {}, [](Row& r) { return r.optional_text("v").value_or("<null>"); });
  EXPECT_TRUE(rows.has_value()) << sql;
  return rows.value_or(std::vector<std::string>{});
}

// The oldest shapes: tables without their later columns, forge tokens keyed
// by host, guest agents tied to the legacy sessions, MCP server names unique
// on their own, duplicate agent configurations, legacy tables to drop.
constexpr std::string_view kOldShapes = R"sql(
DROP TABLE agent_configs;
CREATE TABLE agent_configs (
    id TEXT PRIMARY KEY, name TEXT NOT NULL, agent_type TEXT NOT NULL, executable_path TEXT NOT NULL,
    default_env TEXT, capabilities TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO agent_configs VALUES
    ('b', 'Codex B', 'codex', '/b', NULL, NULL, '2024-01-02', '2024-01-02'),
    ('c', 'Codex C', 'codex', '/c', NULL, NULL, '2024-01-01', '2024-01-01'),
    ('a', 'Codex A', 'codex', '/a', NULL, NULL, '2024-01-01', '2024-01-01'),
    ('x', 'Claude', 'claude-code', '/x', '{"A":"1"}', NULL, '2024-01-03', '2024-01-03');

DROP TABLE projects;
CREATE TABLE projects (
    id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, default_agent_config_id TEXT,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL, squash_on_merge_push INTEGER,
    FOREIGN KEY (default_agent_config_id) REFERENCES agent_configs(id) ON DELETE SET NULL);
INSERT INTO projects VALUES ('p1', 'One', '/one', 'b', 't1', 't1', 1), ('p2', 'Two', '/two', NULL, 't2', 't2', NULL);

DROP TABLE environments;
CREATE TABLE environments (
    id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL, worktree_path TEXT, worktree_branch TEXT,
    docker_container_id TEXT, domain_prefix TEXT NOT NULL UNIQUE, env_vars TEXT,
    status TEXT NOT NULL DEFAULT 'inactive', created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE);
CREATE INDEX idx_environments_project ON environments(project_id);
INSERT INTO environments (id, project_id, name, domain_prefix, env_vars, created_at, updated_at)
    VALUES ('e1', 'p1', 'Dev', 'abcd1234', 'A=1', 't', 't');
INSERT INTO domain_routes (id, environment_id, subdomain, target_port, created_at, updated_at)
    VALUES ('r1', 'e1', 'dev', 10001, 't', 't');
INSERT INTO sessions (id, agent_config_id, environment_id, created_at, updated_at)
    VALUES ('legacy-1', 'x', 'e1', 't', 't');

DROP TABLE session_checkpoints;
CREATE TABLE session_checkpoints (
    id TEXT PRIMARY KEY, session_id TEXT NOT NULL, parent_checkpoint_id TEXT, kind TEXT NOT NULL, reason TEXT,
    title TEXT, description TEXT, status TEXT NOT NULL, head_oid TEXT NOT NULL, publish_anchor_oid TEXT,
    base_ref TEXT, base_oid TEXT, remote_branch_oid TEXT, dvr_time_ms INTEGER, recording_byte_offset INTEGER,
    recording_event_offset INTEGER, agent_turn_seq INTEGER, command_seq INTEGER, manifest_path TEXT NOT NULL,
    staged_patch_path TEXT, worktree_patch_path TEXT, untracked_archive_path TEXT, created_at TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (parent_checkpoint_id) REFERENCES session_checkpoints(id) ON DELETE SET NULL);
CREATE INDEX idx_session_checkpoints_session_created ON session_checkpoints(session_id, created_at DESC);
INSERT INTO session_checkpoints (id, session_id, kind, status, head_oid, manifest_path, created_at)
    VALUES ('cp1', 'legacy-1', 'auto', 'ready', 'abc', '/m', 't');

CREATE TABLE forge_tokens (
    hostname TEXT PRIMARY KEY, forge_type TEXT NOT NULL, token TEXT NOT NULL,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO forge_tokens VALUES
    ('github.com', 'github', 'ghp_one', '2024-01-01', '2024-01-02'),
    ('gitlab.com', 'gitlab', 'glpat-two', '2024-02-01', '2024-02-02'),
    ('example.atlassian.net', 'jira', 'ATATT3', '2024-03-01', '2024-03-02');

CREATE TABLE guest_agents (
    id TEXT PRIMARY KEY, parent_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    agent_config_id TEXT NOT NULL, agent_type TEXT NOT NULL, pty_key TEXT NOT NULL, created_at TEXT NOT NULL);
INSERT INTO guest_agents VALUES
    ('g1', 'legacy-1', 'a', 'codex', 'pty-1', 't1'),
    ('g2', 'legacy-1', 'x', 'claude-code', 'pty-2', 't2'),
    ('g3', 'legacy-1', 'c', 'codex', 'pty-3', 't3');

CREATE TABLE mcp_servers (
    id TEXT PRIMARY KEY, registry_name TEXT NOT NULL UNIQUE, title TEXT NOT NULL, description TEXT,
    version TEXT NOT NULL, transport_type TEXT NOT NULL, package_identifier TEXT, package_registry_type TEXT,
    remote_url TEXT, registry_data TEXT NOT NULL, encrypted_env_vars TEXT, synced_agents TEXT, repository_url TEXT,
    website_url TEXT, icon_url TEXT, installed_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, registry_data, installed_at, updated_at)
    VALUES ('m1', 'io.example/srv', 'Srv', '1.0', 'stdio', '{"k":1}', 't', 't');

CREATE TABLE sessions_v2 (
    id TEXT PRIMARY KEY, project_id TEXT NOT NULL, agent_config_id TEXT NOT NULL, environment_id TEXT,
    agent_type TEXT NOT NULL, title TEXT, branch_name TEXT, base_branch TEXT, branch_strategy_name TEXT,
    pr_number INTEGER, pr_url TEXT, pr_state TEXT, pr_lookup_checked_at TEXT, issue_id TEXT, issue_url TEXT,
    issue_title TEXT, issue_tracker_type TEXT, model TEXT, cli_session_id TEXT,
    status TEXT NOT NULL DEFAULT 'ready', closed_at TEXT, deleted_at TEXT, created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL, subdomain TEXT, assigned_port INTEGER, domain_active INTEGER NOT NULL DEFAULT 0,
    sandboxed INTEGER NOT NULL DEFAULT 0, wm_active_mode TEXT, wm_tabs_state TEXT, wm_htile_state TEXT,
    wm_vtile_state TEXT, wm_slide_state TEXT, wm_split_state TEXT, wm_state_updated_at TEXT,
    forked_from_session_id TEXT, forked_from_checkpoint_id TEXT, fork_kind TEXT, terminal_scrollback BLOB,
    FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE,
    FOREIGN KEY (agent_config_id) REFERENCES agent_configs(id),
    FOREIGN KEY (environment_id) REFERENCES environments(id));
INSERT INTO sessions_v2 (id, project_id, agent_config_id, agent_type, cli_session_id, created_at, updated_at) VALUES
    ('sess-1', 'p1', 'c', 'codex', 'not-a-uuid', 't1', 't1'),
    ('sess-2', 'p1', 'a', 'codex', '{550E8400-E29B-41D4-A716-446655440000}', 't2', 't2'),
    ('0123456789abc', 'p1', 'a', 'codex', NULL, 't3', 't3'),
    ('sess-4', 'p2', 'x', 'claude-code', 'anything', 't4', 't4');

CREATE TABLE supervisor_runs (id TEXT);
CREATE TABLE supervisor_missions_legacy (id TEXT);
CREATE TABLE messages (id TEXT);
CREATE TABLE session_paths (id TEXT);
CREATE TABLE session_syncs (id TEXT);
)sql";

// Every test here starts from the same upgraded database. The log capture is a member, so it is
// already recording when SetUp runs the migrations, and the tests can count the messages of that
// first start. Members are destroyed in reverse order, which releases the database handle before
// the temporary folder.
class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base script comes first because the old shapes drop and recreate some of its tables and
    // insert rows into others, such as domain_routes and sessions. Tables that the second script
    // creates without a DROP, such as forge_tokens and sessions_v2, are not part of the base
    // schema.
    craft_database(env_.data_dir(), std::string(kBaseSchemaScript) + std::string(kOldShapes));
    auto db = initialize_database(env_.data_dir());
    ASSERT_TRUE(db.has_value()) << db.error().display();
    db_ = *db;
  }

  // Tries to add a server under the same registry name as the crafted row m1, so with a fresh id
  // the outcome depends on the project. An absent project is bound as NULL, which means a global
  // server. The result is false on any database error, a broken unique rule included.
  bool insert_mcp(std::string_view id, std::optional<std::string_view> project) {
    return db_.pool
        ->execute("INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, registry_data, "
                  "installed_at, updated_at, project_id) VALUES (?, 'io.example/srv', 'S', '1', 'stdio', '{}', "
                  "'t', 't', ?)",
                  {id, project})
        .has_value();
  }

  quaverlin::testing::TempEnv env_;
  LogCapture logs_;
  DbHandle db_;
};

// Column order is ignored because ALTER TABLE adds a column at the end of an existing table, so an
// upgraded table can hold the right columns in another order than the catalogue lists them.
TEST_F(Upgrade, ReachesTheCatalogue) { EXPECT_TRUE(matches_catalogue(db_, ColumnOrder::any)); }

TEST_F(Upgrade, RebuildsEnvironmentsWithoutLosingTheirDependents) {
  // The crafted table had no assigned_port, so the upgraded row must hold NULL there, shown as
  // "none". The other columns must come through unchanged.
  EXPECT_EQ(texts(db_, "SELECT id || ',' || name || ',' || domain_prefix || ',' || env_vars || ',' || "
                       "ifnull(assigned_port, 'none') AS v FROM environments"),
            std::vector<std::string>{"e1,Dev,abcd1234,A=1,none"});
  // With foreign keys enforced, SQLite deletes a table's rows before it drops the table, and that
  // can cascade. These counts show that the route, the session and the checkpoint below it
  // outlived the rebuild. The checkpoint hangs on the session, so losing the session could take it
  // along.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM domain_routes WHERE environment_id = 'e1'"), 1);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM sessions WHERE environment_id = 'e1'"), 1);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM session_checkpoints"), 1);
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM pragma_foreign_key_check"), 0);
}

// The three codex rows differ in name and path and still count as duplicates, as they share an
// agent type. Rows a and c were both created on 2024-01-01, so the lower id decides and a
// survives. The claude-code row has no duplicate and keeps its environment.
TEST_F(Upgrade, MergesDuplicateAgentConfigurationsIntoTheOldest) {
  EXPECT_EQ(texts(db_, "SELECT id AS v FROM agent_configs ORDER BY id"), (std::vector<std::string>{"a", "x"}));
  // Each of these rows pointed at a configuration that is now gone: the project at b, the guest
  // agent and the session at c. Deleting the duplicates without moving the references first would
  // leave them dangling or cleared.
  EXPECT_EQ(query_text(db_, "SELECT default_agent_config_id AS v FROM projects WHERE id = 'p1'"), "a");
  EXPECT_EQ(query_text(db_, "SELECT agent_config_id AS v FROM guest_agents WHERE id = 'g3'"), "a");
  EXPECT_EQ(query_text(db_, "SELECT agent_config_id AS v FROM sessions_v2 WHERE id = 'sess-1'"), "a");
  EXPECT_EQ(query_text(db_, "SELECT default_env AS v FROM agent_configs WHERE id = 'x'"), "{\"A\":\"1\"}");

  std::vector<std::string> merges;
  for (const auto& m : logs_.messages()) {
    if (m.text.starts_with("Merging duplicate")) merges.push_back(m.text);
  }
  // The order is part of the check: duplicates are merged by creation date, so c from 2024-01-01
  // goes before b from 2024-01-02.
  EXPECT_EQ(merges, (std::vector<std::string>{"Merging duplicate agent_configs row c into a",
                                              "Merging duplicate agent_configs row b into a"}));
  EXPECT_EQ(logs_.count("Added color column to agent_configs"), 1u);
}

TEST_F(Upgrade, GivesForgeTokensIdsAndKeepsTheirValues) {
  // The five columns that the old table lacked must be NULL, which gives the word null five times
  // at the end of each line. The dates must be the original ones and not the time of the
  // migration.
  EXPECT_EQ(texts(db_, "SELECT hostname || ',' || forge_type || ',' || token || ',' || created_at || ',' || "
                       "updated_at || ',' || ifnull(label, 'null') || ifnull(username, 'null') || "
                       "ifnull(refresh_token, 'null') || ifnull(password, 'null') || "
                       "ifnull(storage_provider_id, 'null') AS v FROM forge_tokens ORDER BY hostname"),
            (std::vector<std::string>{"example.atlassian.net,jira,ATATT3,2024-03-01,2024-03-02,nullnullnullnullnull",
                                      "github.com,github,ghp_one,2024-01-01,2024-01-02,nullnullnullnullnull",
                                      "gitlab.com,gitlab,glpat-two,2024-02-01,2024-02-02,nullnullnullnullnull"}));
  const auto ids = texts(db_, "SELECT id AS v FROM forge_tokens");
  // Counting the ids in a set shows that the three rows received different ones.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  // The parser also takes braces, a urn prefix and surrounding spaces, so the length is checked
  // too: 32 digits and 4 hyphens make 36.
  for (const auto& id : ids) EXPECT_TRUE(parses_as_uuid(id) && id.size() == 36) << id;
  EXPECT_EQ(logs_.count("Migrating forge_tokens to id-based primary key..."), 1u);
  EXPECT_EQ(logs_.count("Migrated 3 forge token(s) to new schema"), 1u);
}

TEST_F(Upgrade, RebuildsGuestAgentsAndFillsTheirCliSessionIds) {
  // The old rows referred to the legacy sessions with ON DELETE CASCADE, so a rebuild that
  // triggered deletes could lose them. All three must still be there.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM guest_agents"), 3);
  // For codex the id follows from the terminal key, so it can be computed again here and compared
  // exactly.
  EXPECT_EQ(query_text(db_, "SELECT cli_session_id AS v FROM guest_agents WHERE id = 'g1'"),
            agent_cli_session_uuid("codex", "pty-1"));
  const auto claude = query_text(db_, "SELECT cli_session_id AS v FROM guest_agents WHERE id = 'g2'");
  // The value is dereferenced below, so a missing one has to end the test here.
  ASSERT_TRUE(claude.has_value());
  EXPECT_TRUE(parses_as_uuid(*claude));
  EXPECT_NE(*claude, agent_cli_session_uuid("claude-code", "pty-2"));  // random for other agents
  EXPECT_EQ(logs_.count("Rebuilding guest_agents without the legacy sessions FK..."), 1u);
  EXPECT_EQ(logs_.count("Rebuilt guest_agents table"), 1u);
}

// Four sessions cover the choices of the repair: an unusable id, a usable one, a missing one and
// another agent's. A codex id is replaced when it is missing or does not parse as a UUID.
TEST_F(Upgrade, RepairsCodexCliSessionIds) {
  // The id not-a-uuid is replaced by one computed from the session's short id, which for sess-1 is
  // aqshkyej7m9tr.
  EXPECT_EQ(query_text(db_, "SELECT cli_session_id AS v FROM sessions_v2 WHERE id = 'sess-1'"),
            agent_cli_session_uuid("codex", derive_short_sid("sess-1")));
  // Braces and capitals are accepted by the parser, so this value is kept as written and is not
  // brought to the plain lower-case form.
  EXPECT_EQ(query_text(db_, "SELECT cli_session_id AS v FROM sessions_v2 WHERE id = 'sess-2'"),
            "{550E8400-E29B-41D4-A716-446655440000}");
  // This session id already is a short id, so it serves as the key directly. Deriving again would
  // read its 13 characters as a hexadecimal number and lead to a different UUID.
  EXPECT_EQ(query_text(db_, "SELECT cli_session_id AS v FROM sessions_v2 WHERE id = '0123456789abc'"),
            agent_cli_session_uuid("codex", "0123456789abc"));
  // Not a UUID either, but the session belongs to claude-code, and the repair leaves it alone.
  EXPECT_EQ(query_text(db_, "SELECT cli_session_id AS v FROM sessions_v2 WHERE id = 'sess-4'"), "anything");
}

TEST_F(Upgrade, KeepsMcpServersAndScopesTheirNames) {
  EXPECT_EQ(texts(db_, "SELECT id || ',' || registry_name || ',' || registry_data || ',' || "
                       "ifnull(project_id, 'global') AS v FROM mcp_servers"),
            std::vector<std::string>{"m1,io.example/srv,{\"k\":1},global"});
  // The order matters. The first insert shows that a project may reuse a global name, and it also
  // creates the row that m4 then collides with. The refusal of m3 needs a rule that treats a
  // missing project as a value, because a plain UNIQUE in SQLite lets NULLs repeat.
  EXPECT_TRUE(insert_mcp("m2", "p1"));
  EXPECT_FALSE(insert_mcp("m3", std::nullopt));
  EXPECT_FALSE(insert_mcp("m4", "p1"));
}

TEST_F(Upgrade, DropsLegacyTablesAndKeepsTheSquashChoice) {
  // The first five tables were created by the crafted script. The last two names were not, and
  // must not be left behind once the forge token and guest agent tables are in their final shape.
  for (std::string_view table : {"supervisor_runs", "supervisor_missions_legacy", "messages", "session_paths",
                                 "session_syncs", "forge_tokens_v2", "guest_agents_new"}) {
    EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM sqlite_master WHERE name = '" + std::string(table) + "'"), 0)
        << table;
  }
  // Project p1 had a stored choice of 1, so it is marked as set by the user. Project p2 held NULL,
  // which means no choice was made, and its mark stays 0.
  EXPECT_EQ(query_int(db_, "SELECT squash_on_merge_push_preference_set AS v FROM projects WHERE id = 'p1'"), 1);
  EXPECT_EQ(query_int(db_, "SELECT squash_on_merge_push_preference_set AS v FROM projects WHERE id = 'p2'"), 0);
}

// Start-up runs the migrations on each launch, so they have to recognise finished work. The second
// start uses the same folder while the first handle is still open.
TEST_F(Upgrade, ASecondStartChangesAndReportsNothing) {
  const std::string before = schema_text(db_);
  // Forge token ids and some CLI session ids are random, so a step that ran twice would give new
  // values even where the schema stays the same. Comparing them before and after reveals this.
  const auto forge_ids = texts(db_, "SELECT id AS v FROM forge_tokens ORDER BY id");
  const auto cli_ids = texts(db_, "SELECT cli_session_id AS v FROM guest_agents ORDER BY id");
  // The capture adds at the end, so this size is the index of the first message of the second
  // start.
  const std::size_t messages_before = logs_.messages().size();
  auto again = initialize_database(env_.data_dir());
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(schema_text(*again), before);
  EXPECT_EQ(texts(*again, "SELECT id AS v FROM forge_tokens ORDER BY id"), forge_ids);
  EXPECT_EQ(texts(*again, "SELECT cli_session_id AS v FROM guest_agents ORDER BY id"), cli_ids);
  const auto messages = logs_.messages();
  for (std::size_t i = messages_before; i < messages.size(); ++i) {
    // Other parts of start-up may log again. The check is limited to the logger of the migrations,
    // which must stay silent when there is nothing to do.
    EXPECT_NE(messages[i].logger, "quaverlin_lib::db::migrations") << messages[i].text;
  }
}

// Starts from the bare base schema, which has no sessions_v2 table. The merge of k2 into k1
// therefore cannot update that table, and this must not stop the other references from being moved
// or the duplicate from being removed.
TEST(UpgradeEdges, DedupeBeforeSessionsV2ExistsStillRepointsTheRest) {
  quaverlin::testing::TempEnv env;
  craft_database(env.data_dir(), std::string(kBaseSchemaScript) + R"sql(
      INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at) VALUES
          ('k1', 'One', 'gemini', '/g', '2024-01-01', '2024-01-01'),
          ('k2', 'Two', 'gemini', '/g', '2024-01-05', '2024-01-05');
      INSERT INTO projects (id, name, path, default_agent_config_id, created_at, updated_at)
          VALUES ('p', 'P', '/p', 'k2', 't', 't');)sql");
  // Created after the file is written and before start-up, because the messages counted below come
  // from the migrations.
  LogCapture logs;
  auto db = initialize_database(env.data_dir());
  ASSERT_TRUE(db.has_value()) << db.error().display();
  // Row k1 dates from 2024-01-01 and k2 from 2024-01-05, so k1 is kept and the project's default
  // moves from k2 to k1.
  EXPECT_EQ(texts(*db, "SELECT id AS v FROM agent_configs"), std::vector<std::string>{"k1"});
  EXPECT_EQ(query_text(*db, "SELECT default_agent_config_id AS v FROM projects"), "k1");
  std::size_t repoint_failures = 0;
  for (const auto& m : logs.messages()) {
    repoint_failures += m.text.starts_with("Failed to repoint FKs during agent_configs dedupe: ") ? 1 : 0;
  }
  // The failed update is reported once and start-up still succeeds.
  EXPECT_EQ(repoint_failures, 1u);
  // Here the tables grow from the base schema by the migrations alone, with no old shapes put in,
  // so even the order of the columns has to match.
  EXPECT_TRUE(matches_catalogue(*db, ColumnOrder::exact));
}

// The old table has a host and a type but no token column, so its rows cannot be read for the
// copy. Start-up has to fail with a database error, since going on without the rows would lose the
// stored tokens.
TEST(UpgradeEdges, UnreadableOldForgeTokensEndTheMigrations) {
  quaverlin::testing::TempEnv env;
  craft_database(env.data_dir(), std::string(kBaseSchemaScript) + R"sql(
      CREATE TABLE forge_tokens (hostname TEXT PRIMARY KEY, forge_type TEXT NOT NULL);
      INSERT INTO forge_tokens VALUES ('github.com', 'github');)sql");
  LogCapture logs;
  auto db = initialize_database(env.data_dir());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code(), error::ErrorCode::database);
  std::size_t reported = 0;
  for (const auto& m : logs.messages()) {
    // The condition is a bool that adds 0 or 1. Both the level and the start of the text must
    // match, as the rest of the text is the database's own message.
    reported += m.level == spdlog::level::err && m.text.starts_with("Failed to read old forge_tokens for migration: ");
  }
  EXPECT_EQ(reported, 1u);
}

// A failure that is not "the work is already there" (here a trigger standing
// in for a full disk or a locked file) ends start-up, naming the step.
struct FailingStepCase {
  // Becomes part of the test's name, so it must be unique and hold just letters, digits or
  // underscores, as GoogleTest requires.
  std::string name;
  // Runs after the base schema and prepares the database so that one chosen migration fails.
  std::string script;
  // Expected directly after "Database migration " in the error text. It may stop early, as the
  // search is for a substring: a long statement is given by its beginning.
  std::string step;
  // The default is the text that the triggers raise. A case that fails for another reason gives
  // its own.
  std::string cause = "simulated write failure";
};

// Failures and test lists show the case by its name.
void PrintTo(const FailingStepCase& c, std::ostream* os) { *os << c.name; }

class FailingStep : public ::testing::TestWithParam<FailingStepCase> {};

// Runs once per case. The error must carry both the step and the cause, so that a failed start can
// be traced to one migration.
TEST_P(FailingStep, EndsStartUpNamingTheStep) {
  quaverlin::testing::TempEnv env;
  craft_database(env.data_dir(), std::string(kBaseSchemaScript) + GetParam().script);
  auto db = initialize_database(env.data_dir());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code(), error::ErrorCode::database);
  EXPECT_NE(db.error().text().find("Database migration " + GetParam().step), std::string::npos) << db.error().text();
  EXPECT_NE(db.error().text().find(GetParam().cause), std::string::npos) << db.error().text();
}

// Each script gets past the earlier steps and fails at the one it names. The squash case needs a
// project with the value 1, because the trigger fires per updated row. The flag case creates
// app_settings early so that its trigger is in place before the insert. The environment case holds
// a NULL domain_prefix, which the rebuilt table refuses. The step numbers are part of the expected
// text, so renumbered steps need their cases changed.
INSTANTIATE_TEST_SUITE_P(
    Migrations, FailingStep,
    ::testing::Values(
        FailingStepCase{"UpdateOfSquashChoice", R"sql(
            ALTER TABLE projects ADD COLUMN squash_on_merge_push INTEGER;
            INSERT INTO projects (id, name, path, created_at, updated_at, squash_on_merge_push)
                VALUES ('p', 'P', '/p', 't', 't', 1);
            CREATE TRIGGER refuse BEFORE UPDATE ON projects BEGIN SELECT RAISE(ABORT, 'simulated write failure'); END;)sql",
                        "step 39 (UPDATE projects SET squash_on_merge_push_preference_set = 1"},
        FailingStepCase{"OneTimeFlag", R"sql(
            CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
            CREATE TRIGGER refuse BEFORE INSERT ON app_settings BEGIN SELECT RAISE(ABORT, 'simulated write failure'); END;)sql",
                        "step 65 (INSERT OR REPLACE INTO app_settings"},
        FailingStepCase{"EnvironmentRebuild", R"sql(
            DROP TABLE environments;
            CREATE TABLE environments (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL,
                domain_prefix TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
            INSERT INTO environments VALUES ('e', 'p', 'E', NULL, 't', 't');)sql",
                        "step 1 (add assigned_port to environments)", "NOT NULL constraint failed"}),
    [](const ::testing::TestParamInfo<FailingStepCase>& info) { return info.param.name; });

// Begins with no database at all, so the forge token table is created in its current shape and has
// no rows. The decision to rebuild must therefore rest on the table's columns and not on its being
// empty, or a new installation would report a migration that it did not need.
TEST(UpgradeEdges, AnEmptyForgeTokensTableWithIdsIsNotRebuilt) {
  quaverlin::testing::TempEnv env;
  LogCapture logs;
  ASSERT_TRUE(initialize_database(env.data_dir()).has_value());
  EXPECT_EQ(logs.count("Migrating forge_tokens to id-based primary key..."), 0u);
}

}  // namespace
}  // namespace quaverlin::db::testing
