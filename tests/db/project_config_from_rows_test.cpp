/*
 * Checks how a project's stored rows become one configuration value, against a migrated test
 * database. The fixture inserts a project, keeps its id and empties the pattern table, so a test
 * decides which pattern rows exist before the build runs. The cases cover no rows, ready-made rows
 * and an id that matches nothing, and look at the returned value as well as at what the build
 * leaves in the table.
 */
#include <gtest/gtest.h>

#include "db/project_config_from_rows.hpp"
#include "db/project_tables.hpp"
#include "db/projects.hpp"
#include "db_test_support.hpp"

namespace quaverlin::db::testing {
namespace {

class ConfigFromRows : public MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    auto p = insert_project_row(db_, {.name = "P", .path = "/p", .web_app = true});
    ASSERT_TRUE(p.has_value());
    id_ = p->id;
    // Inserting a project already stores a default pattern. Without this delete the first test
    // would find that row instead of making the build add one, and the last test would count 1,
    // not 0.
    exec(db_, "DELETE FROM project_copy_patterns");
  }
  std::string id_;
};

TEST_F(ConfigFromRows, AProjectWithoutRowsGetsTheEnvPattern) {
  LogCapture logs;
  auto config = build_project_config_from_db(db_, id_);
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(config->version, 1u);
  EXPECT_TRUE(config->web_app);
  EXPECT_TRUE(config->commands.empty());
  ASSERT_EQ(config->copy_patterns.size(), 1u);
  EXPECT_EQ(config->copy_patterns.front().pattern, ".env");
  EXPECT_FALSE(config->copy_patterns.front().directory);
  EXPECT_FALSE(config->git.has_value());
  EXPECT_FALSE(config->issue_tracker.has_value());
  EXPECT_TRUE(config->mcp_servers.empty());
  // The default is also written to the table, not just put into the returned value.
  EXPECT_EQ(fetch_project_copy_patterns(pool(), id_)->size(), 1u);
  EXPECT_EQ(logs.count("Migrated project config from DB for project " + id_), 1u);
}

TEST_F(ConfigFromRows, CommandsByNameAndExistingPatternsKept) {
  exec(db_, "INSERT INTO project_commands (id, project_id, name, command, created_at, updated_at, shared, "
            "command_type) VALUES ('1', '" + id_ + "', 'deploy', 'make deploy', 't', 't', 1, 'init'), ('2', '" +
            id_ + "', 'build', 'make', 't', 't', 0, 'startup');"
            "INSERT INTO project_copy_patterns (id, project_id, pattern, is_directory, created_at) VALUES "
            "('a', '" + id_ + "', 'secrets/', 1, 't'), ('b', '" + id_ + "', 'config.local', 0, 't')");
  auto config = build_project_config_from_db(db_, id_);
  ASSERT_TRUE(config.has_value());
  ASSERT_EQ(config->commands.size(), 2u);
  // Inserted as deploy, build but returned by name; the last two members come from command_type
  // and shared.
  EXPECT_EQ(config->commands[0], (project_config::ProjectConfigCommand{"build", "make", "startup", false}));
  EXPECT_EQ(config->commands[1], (project_config::ProjectConfigCommand{"deploy", "make deploy", "init", true}));
  ASSERT_EQ(config->copy_patterns.size(), 2u);
  EXPECT_EQ(config->copy_patterns[0], (project_config::ProjectConfigCopyPattern{"config.local", false}));
  EXPECT_EQ(config->copy_patterns[1], (project_config::ProjectConfigCopyPattern{"secrets/", true}));
}

TEST_F(ConfigFromRows, AnUnknownProjectInsertsNothing) {
  auto config = build_project_config_from_db(db_, "nope");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().display(), "Not found: Project not found: nope");
  // The table was empty after SetUp, so 0 shows the failed build left no default row behind for
  // "nope".
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM project_copy_patterns"), 0);
}

}  // namespace
}  // namespace quaverlin::db::testing
