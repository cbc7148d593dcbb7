/*
 * Runs the stored-record functions for agent configurations, environments and MCP servers against
 * a migrated database and checks the rows, the errors and the JSON text they give. The fixtures
 * add rows with plain SQL, which bypasses the functions under test and lets a test set up states
 * such as a port that is already taken. Those rows carry short made-up stamps like t0 or u, so an
 * update shows by the stamp having changed. Lookups that find nothing differ by type: a missing
 * environment is an error, a missing MCP server an empty value.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "db/agent_configs.hpp"
#include "db/environments.hpp"
#include "db/mcp_servers.hpp"
#include "db/projects.hpp"
#include "db_test_support.hpp"

namespace quaverlin::db::testing {
namespace {

class AgentConfigs : public MigratedDb {
 protected:
  // The base class must run first, because it provides the db_ that exec() writes to. The row a1
  // fills args, color and display_letter while a2 leaves them NULL, so both forms are covered.
  void SetUp() override {
    MigratedDb::SetUp();
    exec(db_, R"sql(INSERT INTO agent_configs (id, name, agent_type, executable_path, args, color, created_at,
                                               updated_at, display_letter, auto_approve_tools)
                    VALUES ('a1', 'Codex', 'codex', '/bin/codex', '["--x"]', 'red', 't0', 't0', 'C', 1),
                           ('a2', 'Claude', 'claude-code', '/bin/claude', NULL, NULL, 't0', 't0', NULL, 0);)sql");
  }
};

TEST_F(AgentConfigs, ListedByNameAndWrittenWithTheirKeys) {
  auto all = fetch_agent_configs(pool());
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->front().id, "a2");
  // The args are kept as text and not parsed, so their quotes appear escaped inside a JSON string;
  // NULL columns become null and the stored 1 becomes true.
  EXPECT_EQ(records::to_json((*all)[1]),
            "{\"id\":\"a1\",\"name\":\"Codex\",\"agent_type\":\"codex\",\"executable_path\":\"/bin/codex\","
            "\"args\":\"[\\\"--x\\\"]\",\"default_env\":null,\"capabilities\":null,\"color\":\"red\","
            "\"display_letter\":\"C\",\"auto_approve_tools\":true,\"created_at\":\"t0\",\"updated_at\":\"t0\"}");
}

TEST_F(AgentConfigs, AnUpdateChangesOnlyWhatItGives) {
  auto updated = update_agent_config_row(db_, "a1", {.executable_path = "/usr/bin/codex"});
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  EXPECT_EQ(updated->executable_path, "/usr/bin/codex");
  EXPECT_EQ(updated->args, "[\"--x\"]");
  EXPECT_EQ(updated->color, "red");
  EXPECT_EQ(updated->display_letter, "C");
  EXPECT_TRUE(updated->auto_approve_tools);
  EXPECT_EQ(updated->created_at, "t0");
  EXPECT_NE(updated->updated_at, "t0");

  // An update with no fields still sets a new stamp, and leaves the NULL color as it is.
  auto touched = update_agent_config_row(db_, "a2", {});
  ASSERT_TRUE(touched.has_value());
  EXPECT_NE(touched->updated_at, "t0");
  EXPECT_EQ(touched->color, std::nullopt);
}

TEST_F(AgentConfigs, MissingAndClashingUpdatesChangeNothing) {
  auto missing = update_agent_config_row(db_, "zz", {.name = "x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Not found: Agent config not found: zz");

  // The row a1 already has the type codex, so the write breaks a uniqueness rule of the table; the
  // read after it shows that the old type remains.
  auto clash = update_agent_config_row(db_, "a2", {.agent_type = "codex"});
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().code(), error::ErrorCode::database);
  EXPECT_EQ(fetch_agent_config(pool(), "a2")->agent_type, "claude-code");
}

TEST_F(AgentConfigs, ATableWithoutTheLaterColumnsStillReads) {
  // The table lacks display_letter and auto_approve_tools; the row reader must fall back to an
  // empty value and false there.
  exec(db_, "CREATE TABLE old_agents (id TEXT, name TEXT, agent_type TEXT, executable_path TEXT, args TEXT, "
            "default_env TEXT, capabilities TEXT, color TEXT, created_at TEXT, updated_at TEXT);"
            "INSERT INTO old_agents VALUES ('o', 'Old', 'gemini', '/g', NULL, NULL, NULL, NULL, 't', 't')");
  auto rows = pool().fetch_all("SELECT * FROM old_agents", {}, agent_config_from_row);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(rows->front().display_letter, std::nullopt);
  EXPECT_FALSE(rows->front().auto_approve_tools);
}

TEST_F(AgentConfigs, GuestAgentsOldestFirst) {
  // The row g2 is inserted before the older g1 to prove the sort by created_at, and g3 belongs to
  // another session and must not appear. No cli_session_id is given, and it reads as empty text.
  exec(db_, R"sql(INSERT INTO guest_agents (id, parent_session_id, agent_config_id, agent_type, pty_key, created_at)
                  VALUES ('g2', 's', 'a1', 'codex', 'k2', '2026-01-02T00:00:00+00:00'),
                         ('g1', 's', 'a1', 'codex', 'k1', '2026-01-01T00:00:00+00:00'),
                         ('g3', 'other', 'a1', 'codex', 'k3', '2026-01-01T00:00:00+00:00');)sql");
  auto guests = fetch_guest_agents(pool(), "s");
  ASSERT_TRUE(guests.has_value());
  ASSERT_EQ(guests->size(), 2u);
  EXPECT_EQ(guests->front().id, "g1");
  EXPECT_EQ(guests->front().cli_session_id, "");
  EXPECT_EQ(records::to_json(guests->front()),
            "{\"id\":\"g1\",\"parent_session_id\":\"s\",\"agent_config_id\":\"a1\",\"agent_type\":\"codex\","
            "\"pty_key\":\"k1\",\"cli_session_id\":\"\",\"created_at\":\"2026-01-01T00:00:00+00:00\"}");
  EXPECT_TRUE(fetch_guest_agents(pool(), "none")->empty());
}

class Environments : public MigratedDbWithProject {
 protected:
  Result<Environment> create(std::string name = "env") {
    return insert_environment_row(db_, {.project_id = project_id_, .name = std::move(name)});
  }
  // Takes a port by a bare row; the id and the prefix are built from the port, as in held-10002
  // and h10002, so that several such rows do not clash.
  void hold_port(std::int64_t port) {
    exec(db_, "INSERT INTO environments (id, project_id, name, domain_prefix, assigned_port, created_at, "
              "updated_at) VALUES ('held-" + std::to_string(port) + "', '" + project_id_ + "', 'h', 'h" +
              std::to_string(port) + "', " + std::to_string(port) + ", 't', 't')");
  }
};

TEST_F(Environments, ANewEnvironmentGetsTheLowestFreePort) {
  auto first = create();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->assigned_port, 10000);
  EXPECT_EQ(first->status, "inactive");
  EXPECT_EQ(first->created_at, first->updated_at);
  EXPECT_EQ(first->domain_prefix.size(), 8u);
  EXPECT_EQ(first->domain_prefix.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  // With 10000 taken by the first one and 10002 held, the next is 10001 and the one after 10003;
  // the row at 45000 does not push the choice upwards.
  hold_port(10002);
  hold_port(45000);
  EXPECT_EQ(create()->assigned_port, 10001);  // gaps first
  EXPECT_EQ(create()->assigned_port, 10003);
}

TEST_F(Environments, NoFreePortStoresNothing) {
  // The recursive query counts from 10000 to 19999 and so fills all 10,000 ports of the range in
  // one statement.
  exec(db_, "WITH RECURSIVE n(p) AS (SELECT 10000 UNION ALL SELECT p + 1 FROM n WHERE p < 19999) "
            "INSERT INTO environments (id, project_id, name, domain_prefix, assigned_port, created_at, updated_at) "
            "SELECT 'e' || p, '" + project_id_ + "', 'x', 'd' || p, p, 't', 't' FROM n");
  auto none = create();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "Internal error: No available ports in range");
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM environments"), 10000);
}

TEST_F(Environments, ConcurrentCreationsNeverShareAPort) {
  std::vector<std::thread> threads;
  std::mutex m;
  std::vector<std::int32_t> ports;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto e = create();
        ASSERT_TRUE(e.has_value()) << e.error().display();
        // The call to create() comes before the mutex is taken, so the creations can overlap and
        // only the vector is guarded.
        std::lock_guard lk(m);
        ports.push_back(*e->assigned_port);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::int32_t>(ports.begin(), ports.end()).size(), 80u);
  // Eight threads with ten creations each make 80; if all ports differ, start at 10000 and end at
  // 10079, there is no gap between them.
  EXPECT_EQ(*std::max_element(ports.begin(), ports.end()), 10079);
}

TEST_F(Environments, ListsAndLookups) {
  ASSERT_TRUE(create("b").has_value());
  ASSERT_TRUE(create("a").has_value());
  auto other = insert_project_row(db_, {.name = "Q", .path = "/q"});
  ASSERT_TRUE(insert_environment_row(db_, {.project_id = other->id, .name = "c"}).has_value());
  auto mine = fetch_environments(pool(), project_id_);
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ(mine->front().name, "a");
  EXPECT_EQ(fetch_environments(pool())->size(), 3u);
  auto missing = fetch_environment(pool(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Not found: Environment not found: nope");
  // The unknown project is turned down by the database itself, so the code is database and not a
  // not-found error.
  auto unknown_project = insert_environment_row(db_, {.project_id = "nope", .name = "x"});
  ASSERT_FALSE(unknown_project.has_value());
  EXPECT_EQ(unknown_project.error().code(), error::ErrorCode::database);
}

TEST_F(Environments, WrittenWithAPortOrNull) {
  Environment e{"e", "p", "n", std::nullopt, std::nullopt, std::nullopt, "abcd1234", 10000, std::nullopt,
                "inactive", "c", "u"};
  EXPECT_EQ(records::to_json(e),
            "{\"id\":\"e\",\"project_id\":\"p\",\"name\":\"n\",\"worktree_path\":null,\"worktree_branch\":null,"
            "\"docker_container_id\":null,\"domain_prefix\":\"abcd1234\",\"assigned_port\":10000,"
            "\"env_vars\":null,\"status\":\"inactive\",\"created_at\":\"c\",\"updated_at\":\"u\"}");
  e.assigned_port.reset();
  EXPECT_NE(records::to_json(e).find("\"assigned_port\":null"), std::string::npos);
}

class McpServers : public MigratedDbWithProject {
 protected:
  void SetUp() override {
    MigratedDbWithProject::SetUp();
    // A fatal failure in the base SetUp() ends only that call, so it must be checked here before
    // project_id_ is used.
    if (HasFatalFailure()) return;
    // Both rows share the registry name and differ in scope: NULL in project_id means global, so a
    // list that ignored the scope would return two.
    exec(db_, "INSERT INTO mcp_servers (id, registry_name, title, version, transport_type, registry_data, "
              "installed_at, updated_at, project_id) VALUES ('g', 'srv', 'Global', '1', 'stdio', '{}', 'i', 'u', "
              "NULL), ('p', 'srv', 'Project', '1', 'stdio', '{}', 'i', 'u', '" + project_id_ + "')");
  }
};

TEST_F(McpServers, ListsNeverMixScopes) {
  auto global = fetch_mcp_servers(pool());
  ASSERT_TRUE(global.has_value());
  ASSERT_EQ(global->size(), 1u);
  EXPECT_EQ(global->front().id, "g");
  auto mine = fetch_mcp_servers(pool(), project_id_);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(mine->front().project_id, project_id_);
  EXPECT_TRUE(fetch_mcp_servers(pool(), "other")->empty());
}

TEST_F(McpServers, SyncedAgentsAndDeletion) {
  ASSERT_TRUE(set_mcp_server_synced_agents(db_, "g", "[\"codex\"]").has_value());
  auto g = fetch_mcp_server(pool(), "g");
  ASSERT_TRUE(g.has_value() && g->has_value());
  EXPECT_EQ((*g)->synced_agents, "[\"codex\"]");
  EXPECT_EQ((*g)->installed_at, "i");
  EXPECT_NE((*g)->updated_at, "u");
  EXPECT_EQ((*g)->registry_data, "{}");
  ASSERT_TRUE(delete_mcp_server_row(db_, "g").has_value());
  // Deleting a row that is already gone succeeds, so callers can repeat it.
  ASSERT_TRUE(delete_mcp_server_row(db_, "g").has_value());
  EXPECT_FALSE(fetch_mcp_server(pool(), "g")->has_value());
}

}  // namespace
}  // namespace quaverlin::db::testing
