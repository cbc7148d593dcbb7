// The turn counters of a session survive its terminals in the database.
#include <gtest/gtest.h>

#include "agents/agent_start.hpp"
#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "db/sessions.hpp"
#include "db/startup.hpp"
#include "events/event_emitter.hpp"
#include "support/no_new_threads.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agents {
namespace {

// Counters reach the database through the hooks, which find it through `slot`. The order matters:
// the database is published and the hooks are set before the first terminal is spawned.
TEST(TurnSnapshots, SubmittedCommandsAreStoredAndReadBackByTheNextTerminal) {
  quaverlin::testing::TempDir temp;
  db::DbSlot slot;
  auto handle = db::initialize_database(temp.path());
  ASSERT_TRUE(handle) << handle.error().text();
  slot.publish(*handle);
  ASSERT_TRUE(db::execute_write(*handle,
                                "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                "updated_at) VALUES ('a', 'Codex', 'codex', '/c', 't', 't')",
                                {}));
  auto project = db::insert_project_row(*handle, {"p", (temp / "p").string()});
  ASSERT_TRUE(project) << project.error().text();
  db::SessionRecord session;
  session.id = "s1";
  session.agent_config_id = "a";
  session.agent_type = "codex";
  // The project row is inserted first because its id is needed here.
  session.project_id = project->id;
  ASSERT_TRUE(db::insert_session_row(*handle, session));
  events::EventEmitter emitter;
  terminal::PtyManager ptys;
  ptys.set_app(&emitter);
  ptys.set_hooks(agent_pty_hooks(&slot));

  terminal::PtySpawnRequest request;
  // A shell belonging to session "s1". Its counters are stored under the part before "::", which
  // is why the row is read back as "s1" below.
  request.session_id = "s1::shell:1";
  request.command = "sh";
  request.command_line = {"/bin/sh", {"-c", "sleep 5"}, temp.path(), {{"PATH", "/usr/bin:/bin"}}};
  request.agent_type = "shell";
  ASSERT_TRUE(ptys.spawn(request));
  // Each carriage return submits one command, so two writes give a `command_seq` of 2.
  ASSERT_TRUE(ptys.write("s1::shell:1", "ls\r", true));
  ASSERT_TRUE(ptys.write("s1::shell:1", "ls\r", true));
  auto row = db::fetch_session_transactional_state(*handle->pool, "s1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->command_seq, 2);
  // Commands typed into a shell are not agent turns, so that counter stays unset.
  EXPECT_EQ((*row)->agent_turn_seq, std::nullopt);
  ASSERT_TRUE(ptys.kill("s1::shell:1"));

  request.session_id = "s1";
  ASSERT_TRUE(ptys.spawn(request));
  // Nothing was written to this terminal, so its 2 comes from the stored state.
  EXPECT_EQ(ptys.turn_counters("s1")->command_seq, 2u);
  ptys.shutdown_all();
}

// A turn that ends when the machine can start no more threads is stored by
// the reader itself; the program does not end over it.
TEST(TurnSnapshotsDeathTest, ATurnEndingWithoutAThreadToSpareIsStoredInPlace) {
  // In this style the child starts the test program anew and runs this test alone, instead of
  // going on from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto hooks = agent_pty_hooks(nullptr);
  // Threads are forbidden in the child alone, so the other tests keep theirs. Exit code 0 is
  // reached if the hook returns; an exception escaping from a failed thread start would end the
  // child otherwise.
  EXPECT_EXIT(
      {
        quaverlin::testing::forbid_new_threads();
        hooks.record_agent_turn("s1", terminal::TurnCounters{});
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quaverlin::agents
