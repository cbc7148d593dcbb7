// A terminal history read where its file lacks what the session's current
// checkpoint holds (another device, a lost data folder) gets the
// checkpoint's lines first; a file that already holds them is left alone.

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "db/projects.hpp"
#include "db/session_state.hpp"
#include "db/startup.hpp"
#include "json/parse.hpp"
#include "runtime/runtime.hpp"
#include "session_registry/session_manager.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "support/feature_session.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal/terminal_history.hpp"
#include "terminal_commands/terminal_commands.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSessionId = "7c1d2e3f-0000-4000-8000-00000000a11c";
constexpr std::string_view kCheckpointHistory =
    "{\"ts\":1,\"text\":\"first\"}\n"
    "{\"ts\":1,\"text\":\"second\"}\n";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A session of a project whose bare repository holds a checkpoint of the
// session with a terminal history in its payload; the checkpoint is the
// session's current one. The history's local file is not there.
class HistoryRecoveryTest : public ::testing::Test {
 protected:
  HistoryRecoveryTest() : runtime(runtime::RuntimeOptions{2, 8, {}}), state(runtime) {
    quaverlin::testing::isolate_git_configuration();
    const fs::path bare = temp / "repos" / "acme" / "app";
    auto seed = quaverlin::testing::RepoBuilder::init(temp / "seed");
    seed.commit_file("README.md", "hello\n", "initial");
    fs::create_directories(bare.parent_path());
    quaverlin::testing::run_git(temp.path(), {"clone", "--bare", "--", seed.path().string(), bare.string()});

    state.publish_data_dir(data);
    auto db = db::initialize_database(data);
    if (!db) throw std::runtime_error(db.error().display());
    state.db().publish(*db);
    db::CreateProject project{"app", bare.string()};
    project.clone_url = "https://example.test/acme/app.git";
    auto row = db::insert_project_row(*db, project);
    if (!row) throw std::runtime_error(row.error().display());
    auto session = quaverlin::testing::add_feature_session(*db, bare, temp / "home", kSessionId, row->id);
    auto sessions = std::make_shared<session_registry::SessionManager>(data, state.shared_db());
    sessions->put_session(session.record);
    state.publish_sessions(sessions);

    // What a checkpoint's capture leaves in the worktree's session state.
    if (!substrate::zorv::write_history_state(substrate::zorv::HistoryKind::terminal, session.worktree,
                                              kCheckpointHistory)) {
      throw std::runtime_error("terminal history state");
    }
    std::ofstream(session.worktree / "a.txt") << "work\n";
    substrate::checkpoint::CheckpointRequest request;
    request.worktree = session.worktree;
    request.session_id = kSessionId;
    request.title = "work";
    auto checkpoint = substrate::checkpoint::substrate_create_checkpoint(request);
    if (!checkpoint) throw std::runtime_error(checkpoint.error().display());
    // The session-state folder holds nothing more: the payload alone has it.
    if (!substrate::zorv::clear_history_state(substrate::zorv::HistoryKind::terminal, session.worktree)) {
      throw std::runtime_error("clear terminal history state");
    }
    if (!db::write_session_current_checkpoint(*db, kSessionId, checkpoint->id)) {
      throw std::runtime_error("current checkpoint");
    }
    register_terminal_commands(table);
  }

  std::string history(std::string_view id) {
    auto answer = table.invoke(state, "pty_get_history",
                               commands::InvokePayload(*json::parse(R"({"sessionId":")" + std::string(id) + "\"}")));
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->json : "no pty_get_history row");
    return answer ? answer->json : "";
  }

  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv home{"QUAVERLIN_HOME", (temp / "home").string()};
  fs::path data = temp / "data";
  runtime::Runtime runtime;
  app::AppState state;
  commands::CommandTable table;
  fs::path file = terminal::terminal_history_path(data, kSessionId);
};

TEST_F(HistoryRecoveryTest, AMissingFileGetsTheCurrentCheckpointsHistoryBack) {
  ASSERT_FALSE(fs::exists(file));
  EXPECT_EQ(history(kSessionId), R"([{"ts":1,"text":"first"},{"ts":1,"text":"second"}])");
  EXPECT_EQ(read(file), kCheckpointHistory);
  // The session's other terminals have histories of their own.
  EXPECT_EQ(history(std::string(kSessionId) + "::shell:1"), "[]");
}

TEST_F(HistoryRecoveryTest, AFileThatAlreadyHoldsTheCheckpointsLinesIsNotDoubled) {
  const std::string local = std::string(kCheckpointHistory) + "{\"ts\":2,\"text\":\"third\"}\n";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << local;
  EXPECT_EQ(history(kSessionId), R"([{"ts":1,"text":"first"},{"ts":1,"text":"second"},{"ts":2,"text":"third"}])");
  EXPECT_EQ(read(file), local);
}

// Lines appended here before the file had the checkpoint's come after them.
TEST_F(HistoryRecoveryTest, LinesOfThisDeviceFollowTheCheckpointsLines) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "{\"ts\":3,\"text\":\"here\"}\n";
  EXPECT_EQ(history(kSessionId), R"([{"ts":1,"text":"first"},{"ts":1,"text":"second"},{"ts":3,"text":"here"}])");
  EXPECT_EQ(history(kSessionId), R"([{"ts":1,"text":"first"},{"ts":1,"text":"second"},{"ts":3,"text":"here"}])");
}

}  // namespace
}  // namespace quaverlin::terminal_commands
