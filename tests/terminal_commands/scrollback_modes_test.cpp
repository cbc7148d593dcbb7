// The scroll-back a view replays leaves the input modes of the program that
// runs now, not those the stored output of earlier runs set.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "db/projects.hpp"
#include "db/sessions.hpp"
#include "db/handle.hpp"
#include "db/startup.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/scrollback.hpp"
#include "text/base64.hpp"

namespace quaverlin::terminal_commands {
namespace {

using namespace std::chrono_literals;

class ScrollbackModesTest : public ::testing::Test {
 protected:
  ScrollbackModesTest() : runtime(runtime::RuntimeOptions{2, 8, {}}), state(runtime) {
    state.publish_data_dir(temp / "data");
    state.publish_terminals(std::make_shared<terminal::PtyManager>());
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
    db::SessionRecord session;
    session.id = kSession;
    session.agent_config_id = "agent";
    session.agent_type = "claude";
    session.project_id = project->id;
    if (!db::insert_session_row(*db, session)) throw std::runtime_error("session row");
  }
  ~ScrollbackModesTest() override { state.terminals()->shutdown_all(); }

  void store(const std::string& bytes) {
    auto db = state.db().get();
    ASSERT_TRUE(db::save_session_scrollback(*db, kSession, db::Bytes(bytes.begin(), bytes.end())));
  }

  std::string replayed() {
    auto answer = load_terminal_scrollback_at_offset(state, kSession);
    EXPECT_TRUE(answer) << answer.error().display();
    if (!answer) return {};
    return text::decode_base64(answer->data).value_or("not base64");
  }

  static constexpr const char* kSession = "modes-session";
  quaverlin::testing::TempDir temp;
  runtime::Runtime runtime;
  app::AppState state;
};

// A killed run left mouse reporting and bracketed paste on in the stored
// output: without a terminal they are cleared after it, and a run that set
// neither has them cleared before its output.
TEST_F(ScrollbackModesTest, TheStoredOutputsModesEndBeforeTheNextRun) {
  const std::string killed = "old run\r\n\x1b[?1000;1006h\x1b[?2004h";
  store(killed);
  const std::string cleared = "\x1b[!p\x1b[?1000l\x1b[?1006l\x1b[?2004l";
  EXPECT_EQ(replayed(), killed + cleared);

  terminal::PtySpawnRequest request;
  request.session_id = kSession;
  request.command = "sh";
  request.command_line = {"/bin/sh", {"-c", "printf ready; exec sleep 30"}, temp.path(), {{"PATH", "/usr/bin:/bin"}}};
  request.agent_type = "shell";
  ASSERT_TRUE(state.terminals()->spawn(request));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (state.terminals()->get_live_scrollback(kSession) != "ready" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(state.terminals()->get_live_scrollback(kSession), "ready");
  EXPECT_EQ(replayed(), killed + cleared + "ready");

  // Stored output that leaves the modes as they are adds nothing.
  store("old run\r\n");
  EXPECT_EQ(replayed(), "old run\r\nready");
}

}  // namespace
}  // namespace quaverlin::terminal_commands
