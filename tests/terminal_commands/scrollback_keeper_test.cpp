// What is kept of a killed terminal's output: a session's own terminal adds
// it to the session's stored scrollback; its other terminals keep nothing.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "db/handle.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "db/startup.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "terminal_commands/scrollback.hpp"

namespace quaverlin::terminal_commands {
namespace {

class ScrollbackKeeperTest : public ::testing::Test {
 protected:
  ScrollbackKeeperTest() : runtime(runtime::RuntimeOptions{2, 8, {}}), state(runtime) {
    auto db = db::initialize_database(temp / "data");
    if (!db) throw std::runtime_error(db.error().display());
    state.db().publish(*db);
    const auto project = db::insert_project_row(*db, db::CreateProject{"app", temp.path().string()});
    if (!project) throw std::runtime_error(project.error().display());
    if (!db::execute_write(*db, "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                 "updated_at) VALUES ('agent', 'Agent', 'claude', 'claude', 'now', 'now')",
                           {})) {
      throw std::runtime_error("agent row");
    }
    project_id = project->id;
  }

  void add_row(const std::string& id) {
    db::SessionRecord session;
    session.id = id;
    session.agent_config_id = "agent";
    session.agent_type = "claude";
    session.project_id = project_id;
    ASSERT_TRUE(db::insert_session_row(*state.db().get(), session));
  }

  std::string stored(const std::string& id) {
    auto row = db::fetch_session_scrollback(*state.db().get()->pool, id);
    EXPECT_TRUE(row) << row.error().display();
    if (!row || !*row) return "none";
    return std::string((*row)->begin(), (*row)->end());
  }

  quaverlin::testing::TempDir temp;
  runtime::Runtime runtime;
  app::AppState state;
  std::string project_id;
};

// The session's shells and guest agents have no row of their own; rows under
// their ids stand in for one that a write by id would find: none is written.
TEST_F(ScrollbackKeeperTest, OnlyASessionsOwnTerminalKeepsItsOutput) {
  const std::vector<std::string> others = {"s1::shell:1", "s1::guest:g1"};
  add_row("s1");
  for (const auto& id : others) add_row(id);
  const auto keep = scrollback_keeper(state);
  keep("s1", "agent run\r\n");
  for (const auto& id : others) keep(id, "sudo password: hunter2\r\n");
  keep("s1", "next run\r\n");

  EXPECT_EQ(stored("s1"), "agent run\r\nnext run\r\n");
  for (const auto& id : others) EXPECT_EQ(stored(id), "none") << id;
}

}  // namespace
}  // namespace quaverlin::terminal_commands
