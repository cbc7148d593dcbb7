// A fresh start: the file, its shape, its settings and a second start.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "db/app_settings.hpp"
#include "db/base_schema.hpp"
#include "db/startup.hpp"
#include "db_test_support.hpp"
#include "schema_catalogue.hpp"

namespace quaverlin::db::testing {
namespace {

// Turns the whole of sqlite_master into one string, a line per object, so that two states of a
// file can be compared with a plain equality. Unlike actual_table_names it keeps SQLite's own
// objects, and the fixed ordering keeps the creation order out of the result.
std::string schema_text(const DbHandle& db) {
  auto rows = db.pool->fetch_all("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name", {},
                                 [](Row& r) {
                                   // sql is NULL for the indexes SQLite makes by itself, so it is
                                   // read as optional and given a visible marker.
                                   return r.text("type") + "|" + r.text("name") + "|" + r.text("tbl_name") + "|" +
                                          r.optional_text("sql").value_or("<null>");
                                 });
  EXPECT_TRUE(rows.has_value());
  std::string out;
  for (const auto& line : rows.value_or(std::vector<std::string>{})) out += line + "\n";
  return out;
}

// The mask keeps the nine read, write and execute bits and drops set-user-ID, set-group-ID and
// sticky, so a set-group-ID bit inherited from a parent folder does not upset the comparison.
std::filesystem::perms perms_of(const std::filesystem::path& p) {
  return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
}

// Accepts the 36-character form with hyphens at 8, 13, 18 and 23 and lower-case hex digits
// elsewhere; upper case is refused. Checking the length first keeps the fixed positions read at
// the end within range.
bool is_v4_uuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 holds the version. Position 19 holds the variant, whose two top bits are 10, which
  // leaves the digits 8, 9, a and b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(FreshStart, LeavesTheCatalogueInWalModeWithADeviceId) {
  quaverlin::testing::TempEnv env;
  LogCapture logs;
  auto db = initialize_database(env.data_dir());
  // ASSERT rather than EXPECT, because the lines below dereference db.
  ASSERT_TRUE(db.has_value()) << db.error().display();

  EXPECT_TRUE(matches_catalogue(*db, ColumnOrder::exact));
  // The journal mode is stored in the file, whereas foreign_keys and synchronous belong to a
  // connection, so the next two values speak for the connection that ran the query. SQLite ignores
  // CASCADE and SET NULL while foreign_keys is off.
  EXPECT_EQ(query_text(*db, "SELECT journal_mode AS v FROM pragma_journal_mode"), "wal");
  EXPECT_EQ(query_int(*db, "SELECT foreign_keys AS v FROM pragma_foreign_keys"), 1);
  EXPECT_EQ(query_int(*db, "SELECT synchronous AS v FROM pragma_synchronous"), 1);  // NORMAL

  auto device_id = read_app_setting(*db->pool, kDeviceIdKey);
  ASSERT_TRUE(device_id.has_value());
  // The outer layer says that the read worked, this inner one that the setting is present.
  ASSERT_TRUE(device_id->has_value());
  EXPECT_TRUE(is_v4_uuid(**device_id)) << **device_id;
  EXPECT_EQ(read_app_setting(*db->pool, kCodexCliSessionIdClearDoneKey).value(), "1");

  // The migrations of a new file report nothing.
  for (const auto& m : logs.messages()) EXPECT_NE(m.logger, "quaverlin_lib::db::migrations") << m.text;
}

TEST(FreshStart, CreatesTheFolderAndTheFileForTheOwnerOnly) {
  quaverlin::testing::TempEnv env;
  // The test creates neither of the two folders, so the start has to make more than one level.
  const auto data_dir = env.root() / "fresh" / "com.quaverlin.desktop";
  auto db = initialize_database(data_dir);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  // Equality, not a test for single bits: anything granted to group or others fails. The folder
  // must have 0700 and the file 0600.
  EXPECT_EQ(perms_of(data_dir), std::filesystem::perms::owner_all);
  EXPECT_EQ(perms_of(data_dir / "quaverlin.db"),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_GE(db->pool->open_connections(), 2u);
}

TEST(FreshStart, SecondStartChangesNothing) {
  quaverlin::testing::TempEnv env;
  std::string first_schema;
  std::optional<std::string> first_device;
  {
    auto db = initialize_database(env.data_dir());
    ASSERT_TRUE(db.has_value()) << db.error().display();
    // Both values are copied into variables outside the block, because the handle goes away at its
    // end and the second start should open the file anew.
    first_schema = schema_text(*db);
    first_device = read_app_setting(*db->pool, kDeviceIdKey).value();
  }
  // Created after the first start, so that the messages looked at below come from the second one.
  LogCapture logs;
  auto db = initialize_database(env.data_dir());
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_EQ(schema_text(*db), first_schema);
  // A start that made a new device id instead of keeping the stored one would differ here.
  EXPECT_EQ(read_app_setting(*db->pool, kDeviceIdKey).value(), first_device);
  for (const auto& m : logs.messages()) EXPECT_NE(m.logger, "quaverlin_lib::db::migrations") << m.text;
}

TEST(FreshStart, ACorruptFileFailsWithADatabaseError) {
  quaverlin::testing::TempEnv env;
  std::filesystem::create_directories(env.data_dir());
  // The file needs content, since SQLite takes an empty file for a new database; 8192 bytes of x
  // lack the SQLite header. The temporary stream is closed at the end of this statement, so the
  // bytes are written before the start reads them.
  std::ofstream(env.data_dir() / "quaverlin.db") << std::string(8192, 'x');
  auto db = initialize_database(env.data_dir());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code(), error::ErrorCode::database);
  EXPECT_TRUE(db.error().display().starts_with("Database error: ")) << db.error().display();
}

TEST(FreshStart, ADataFolderThatCannotBeMadeIsAConfigError) {
  quaverlin::testing::TempEnv env;
  // A regular file stands where a parent folder is needed, so creating the folder fails even for a
  // user whom permissions would not stop.
  std::ofstream(env.root() / "a-file") << "x";
  auto db = initialize_database(env.root() / "a-file" / "data");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code(), error::ErrorCode::config);
  EXPECT_TRUE(db.error().text().starts_with("Failed to create data dir: ")) << db.error().text();
}

TEST(BaseSchema, RunsTwiceAndLeavesExistingTablesAlone) {
  quaverlin::testing::TempEnv env;
  auto db = open_database(env.data_dir());
  ASSERT_TRUE(db.has_value()) << db.error().display();
  // A projects table with five columns is made beforehand, so that the base schema finds the name
  // taken. The count of 5 below shows that the table was neither replaced nor extended.
  exec(*db, "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, "
            "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
  ASSERT_TRUE(apply_base_schema(*db).has_value());
  ASSERT_TRUE(apply_base_schema(*db).has_value());
  EXPECT_EQ(actual_table(*db, "projects").columns.size(), 5u);
  EXPECT_EQ(actual_table(*db, "sessions").columns.size(), 46u);
  // The count includes the projects table made above. The catalogue lists more tables than these
  // 8, so the base schema is not the full schema.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) AS v FROM sqlite_master WHERE type = 'table'"), 8);
  // Indexes that SQLite makes for constraints have no sql text and are left out of the count.
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) AS v FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 6);
}

// Gives each test a small set of linked rows: nearly all hang off project p1, while p2 and the
// server m2 lie outside it to show what a deletion or a uniqueness rule leaves alone.
class Cascades : public MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    // Parents come before children, because foreign keys are checked as each statement ends: p1
    // names a1 and g1, so those must exist first. The state row reuses the id s1, as its id is
    // itself the reference to sessions_v2.
    exec(db_, R"sql(
      INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, updated_at)
        VALUES ('a1', 'Codex', 'codex', '/bin/codex', 't', 't');
      INSERT INTO project_groups (id, name, created_at) VALUES ('g1', 'G', 't');
      INSERT INTO projects (id, name, path, default_agent_config_id, group_id, created_at, updated_at)
        VALUES ('p1', 'P', '/p', 'a1', 'g1', 't', 't'), ('p2', 'Q', '/q', NULL, NULL, 't', 't');
      INSERT INTO environments (id, project_id, name, domain_prefix, created_at, updated_at)
        VALUES ('e1', 'p1', 'E', 'abcdefgh', 't', 't');
      INSERT INTO domain_routes (id, environment_id, subdomain, target_port, created_at, updated_at)
        VALUES ('r1', 'e1', 'sub', 10000, 't', 't');
      INSERT INTO project_commands (id, project_id, name, command, created_at, updated_at)
        VALUES ('c1', 'p1', 'dev', 'npm run dev', 't', 't');
      INSERT INTO project_copy_patterns (id, project_id, pattern, created_at) VALUES ('cp1', 'p1', '.env', 't');
      INSERT INTO copy_pattern_files (id, project_id, pattern, content, size, updated_at, created_at)
        VALUES ('f1', 'p1', '.env', x'41', 1, 't', 't');
      INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, registry_data, installed_at,
                               updated_at, project_id)
        VALUES ('m1', 'srv', 'Srv', '1', 'stdio', '{}', 't', 't', 'p1'),
               ('m2', 'srv', 'Srv', '1', 'stdio', '{}', 't', 't', NULL);
      INSERT INTO sessions_v2 (id, project_id, agent_config_id, environment_id, agent_type, created_at, updated_at)
        VALUES ('s1', 'p1', 'a1', 'e1', 'codex', 't', 't');
      INSERT INTO session_transactional_state_v2 (id, updated_at) VALUES ('s1', 't');
      INSERT INTO guest_agents (id, parent_session_id, agent_config_id, agent_type, pty_key, created_at)
        VALUES ('ga1', 's1', 'a1', 'codex', 'k', 't');
    )sql");
  }
};

// Two of the tables are reached in two steps: domain_routes through environments, and
// session_transactional_state_v2 through sessions_v2. The session refers to e1 with NO ACTION, yet
// the deletion succeeds, because that rule is checked at the end of the statement and by then s1
// has gone with its project.
TEST_F(Cascades, DeletingAProjectRemovesItsRowsButNotGuestAgents) {
  exec(db_, "DELETE FROM projects WHERE id = 'p1'");
  for (std::string_view table : {"project_commands", "project_copy_patterns", "copy_pattern_files", "environments",
                                 "domain_routes", "sessions_v2", "session_transactional_state_v2"}) {
    EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM " + std::string(table)), 0) << table;
  }
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM mcp_servers"), 1);  // the global one stays
  // guest_agents has no foreign keys, so ga1 stays although its parent session s1 is gone.
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM guest_agents"), 1);
}

TEST_F(Cascades, SetNullReferencesAndRefusedDeletions) {
  exec(db_, "DELETE FROM project_groups WHERE id = 'g1'");
  EXPECT_EQ(query_text(db_, "SELECT group_id AS v FROM projects WHERE id = 'p1'"), std::nullopt);

  // Referenced by a session: refused.
  EXPECT_FALSE(pool().execute("DELETE FROM agent_configs WHERE id = 'a1'").has_value());
  // s1 refers to e1 with NO ACTION, and here its project is not being deleted, so nothing removes
  // the session and the statement fails.
  EXPECT_FALSE(pool().execute("DELETE FROM environments WHERE id = 'e1'").has_value());
  // Once the session is gone the agent configuration can go, clearing the project default.
  exec(db_, "DELETE FROM sessions_v2 WHERE id = 's1'");
  // The guest agent still names a1, but without a foreign key that does not hold up the deletion.
  exec(db_, "DELETE FROM agent_configs WHERE id = 'a1'");
  EXPECT_EQ(query_text(db_, "SELECT default_agent_config_id AS v FROM projects WHERE id = 'p1'"), std::nullopt);
}

TEST_F(Cascades, UniquenessRules) {
  // One global entry and one per project may share a registry name; two in one scope may not.
  EXPECT_TRUE(pool().execute("INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, "
                             "registry_data, installed_at, updated_at, project_id) VALUES ('m3', 'srv', 'S', '1', "
                             "'stdio', '{}', 't', 't', 'p2')").has_value());
  // Clashes with m2, which also has no project. SQLite treats NULLs in a unique index as distinct,
  // so a plain key on project_id would let this row in; the refusal depends on the expression key
  // of idx_mcp_servers_name_project.
  EXPECT_FALSE(pool().execute("INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, "
                              "registry_data, installed_at, updated_at, project_id) VALUES ('m4', 'srv', 'S', '1', "
                              "'stdio', '{}', 't', 't', NULL)").has_value());
  // Clashes with m1, which has the same registry name in p1.
  EXPECT_FALSE(pool().execute("INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, "
                              "registry_data, installed_at, updated_at, project_id) VALUES ('m5', 'srv', 'S', '1', "
                              "'stdio', '{}', 't', 't', 'p1')").has_value());
  // f1 already holds the pair p1 and .env. The different id, content and size do not help, since
  // the constraint covers project_id and pattern.
  EXPECT_FALSE(pool().execute("INSERT INTO copy_pattern_files (id, project_id, pattern, content, size, updated_at, "
                              "created_at) VALUES ('f2', 'p1', '.env', x'', 0, 't', 't')").has_value());
  // The agent type codex is taken by a1, and the unique index on agent_type allows one
  // configuration per type, whatever its name.
  EXPECT_FALSE(pool().execute("INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                              "updated_at) VALUES ('a2', 'Codex 2', 'codex', '/x', 't', 't')").has_value());
}

}  // namespace
}  // namespace quaverlin::db::testing
