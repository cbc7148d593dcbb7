// An image pasted into an agent's terminal: its bytes come as the request's
// binary frame over the web remote, land in the terminal's own folder, which
// the agent reads by the path it is given, also when sandboxed.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "commands/command_table.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "runtime/runtime.hpp"
#include "sandbox/launch.hpp"
#include "settings/settings_state.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pasted_image.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/agent_sandbox.hpp"
#include "terminal_commands/terminal_commands.hpp"

namespace quaverlin::terminal_commands {
namespace {

namespace fs = std::filesystem;

class PastedImageTest : public ::testing::Test {
 protected:
  PastedImageTest() : runtime(runtime::RuntimeOptions{2, 8, {}}), state(runtime) {
    state.publish_data_dir(dir / "data");
    state.publish_terminals(terminals);
    register_terminal_commands(table);
  }
  ~PastedImageTest() override { terminals->shutdown_all(); }

  // The command as the web remote runs a binary frame: `image` beside the parameters.
  commands::RemoteText paste(const std::string& image, const std::string& terminal_id) {
    const auto params = json::parse(R"({"mime_type":"image/png","session_id":")" + terminal_id + "\"}");
    return table.dispatch_web_remote_text(state, "pty_paste_image", *params, image);
  }

  // Starts the terminal `id` running `command`; by default a cat that waits
  // for its input.
  void start(const std::string& id, terminal::PtyCommand command = {}) {
    if (command.program.empty()) {
      command.program = "/bin/cat";
      command.cwd = dir.path();
    }
    terminal::PtySpawnRequest request;
    request.session_id = id;
    request.command = command.program;
    request.command_line = std::move(command);
    const auto spawned = terminals->spawn(request);
    ASSERT_TRUE(spawned) << spawned.error().display();
  }

  quaverlin::testing::TempDir dir;
  runtime::Runtime runtime;
  app::AppState state;
  std::shared_ptr<terminal::PtyManager> terminals = std::make_shared<terminal::PtyManager>();
  commands::CommandTable table;
};

TEST_F(PastedImageTest, TheBinaryFrameBecomesAFileOfTheTerminalsOwn) {
  start("paste-session");
  const std::string image("\x89PNG\r\n\x1a\n\0\xff", 10);
  const auto answer = paste(image, "paste-session");
  ASSERT_TRUE(answer) << answer.error();
  const fs::path path = json::parse(*answer)->as_string();
  EXPECT_EQ(path.parent_path(), dir / "data" / "pasted-images" / "paste-session");
  EXPECT_TRUE(path.filename().string().starts_with("quaverlin-paste-")) << path;
  EXPECT_EQ(path.extension(), ".png");
  EXPECT_EQ(quaverlin::testing::read_file(path), image);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

// An image goes to a terminal that runs: an id that is no terminal's, or one
// of no terminal (never started, or stopped), is refused, and nothing is
// written.
TEST_F(PastedImageTest, APasteForNoRunningTerminalIsRefused) {
  start("stopped-terminal");
  ASSERT_TRUE(terminals->kill("stopped-terminal"));
  struct Case {
    std::string id;
    std::string error;
  };
  for (const auto& c : {Case{"../elsewhere", "Invalid session ID"}, Case{"no-such-terminal", "Session not found"},
                        Case{"stopped-terminal", "Session not found"}}) {
    const auto refused = paste("pixels", c.id);
    ASSERT_FALSE(refused) << c.id;
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << c.id << ": " << refused.error();
  }
  EXPECT_FALSE(fs::exists(dir / "data" / "pasted-images")) << "an image was written for no terminal";
}

// Over the window's bridge, which carries JSON only, the image comes as
// base64 text (an array of numbers would take a value per byte); an older
// page's array is still read, and text that is no base64 is refused.
TEST_F(PastedImageTest, TheWindowsBridgeSendsTheImageAsBase64) {
  start("paste-session");
  const std::string image("\x89PNG\r\n\x1a\n\0\xff", 10);
  const auto invoke = [&](const std::string& data) {
    const auto args = json::parse(R"({"mimeType":"image/png","sessionId":"paste-session","data":)" + data + "}");
    return table.invoke(state, "pty_paste_image", commands::InvokePayload(*args));
  };
  for (const std::string data : {R"("iVBORw0KGgoA/w==")", "[137,80,78,71,13,10,26,10,0,255]"}) {
    SCOPED_TRACE(data);
    const auto answer = invoke(data);
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "no row");
    EXPECT_EQ(quaverlin::testing::read_file(json::parse(answer->json)->as_string()), image);
  }
  const auto refused = invoke(R"("iVBORw0KGgoA/w=")");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_NE(refused->json.find("invalid base64 bytes"), std::string::npos) << refused->json;
}

TEST_F(PastedImageTest, AnImageOverTheLimitIsRefusedWithWhy) {
  start("paste-session");
  const auto refused = paste(std::string(terminal::kPasteImageLimit + 1, 'x'), "paste-session");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("too large to paste"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(dir / "data" / "pasted-images" / "paste-session")) << "nothing is written";
  EXPECT_TRUE(paste(std::string(terminal::kPasteImageLimit, 'x'), "paste-session"));
}

// Sandboxed terminals, which read what they are given by path.
class SandboxedPasteTest : public PastedImageTest {
 protected:
  void SetUp() override {
    if (!sandbox::current_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
    const fs::path home = fs::canonical(dir.path()) / "home";
    fs::create_directories(home);
    auto repo = quaverlin::testing::RepoBuilder::init(dir / "wt");
    repo.commit_file("README.md", "hello\n", "Initial import");
    env.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
    env.set("HOME", home.string());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "QUAVERLIN_HOME",
                             "QUAVERLIN_DATA_DIR"}) {
      env.set(name, std::nullopt);
    }
    state.publish_settings(settings::default_app_config());
  }
  void TearDown() override {
    terminals->shutdown_all();
    for (const auto& id : sandboxed) unregister_sandbox_session(id);
  }

  // Starts the agent terminal `id` in its sandbox: it reads a path from its
  // input and copies what the file there holds (or why it cannot) to `out`.
  void start_reader(const std::string& id, const fs::path& out) {
    terminal::PtyCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "read path; cat \"$path\" > '" + out.string() + "' 2>&1"};
    command.cwd = dir / "wt";
    auto wrapped = wrap_in_sandbox(state, id, "claude-code", dir / "wt", command);
    ASSERT_TRUE(wrapped) << wrapped.error().display();
    sandboxed.push_back(id);
    start(id, std::move(*wrapped));
  }

  // Types `path` into the reader `id` and waits for it to end.
  void hand_path(const std::string& id, const std::string& path) {
    ASSERT_TRUE(terminals->write(id, path + "\n", false));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!terminals->exit_status(id) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(terminals->exit_status(id)) << id << " did not end";
  }

  quaverlin::testing::ScopedEnv env;
  std::vector<std::string> sandboxed;
};

// The sandbox has a /tmp of its own: the image must lie where it shows it.
TEST_F(SandboxedPasteTest, ASandboxedAgentReadsTheImageAtItsPath) {
  const std::string id = "sandboxed-paste";
  const fs::path out = dir / "wt" / "out";
  start_reader(id, out);
  const auto answer = paste("pixels", id);
  ASSERT_TRUE(answer) << answer.error();
  hand_path(id, json::parse(*answer)->as_string());
  EXPECT_EQ(quaverlin::testing::read_file(out), "pixels");
}

// The first paste of the run, into another terminal, sweeps every terminal's
// folder: the sandboxed terminal's, still empty, is the one its sandbox
// shows, and stays.
TEST_F(SandboxedPasteTest, AnotherTerminalsFirstPasteLeavesTheSandboxedTerminalsFolder) {
  const std::string id = "sandboxed-paste";
  const fs::path out = dir / "wt" / "out";
  start_reader(id, out);
  start("plain-shell");
  ASSERT_TRUE(paste("elsewhere", "plain-shell"));
  const auto answer = paste("pixels", id);
  ASSERT_TRUE(answer) << answer.error();
  hand_path(id, json::parse(*answer)->as_string());
  EXPECT_EQ(quaverlin::testing::read_file(out), "pixels");
}

}  // namespace
}  // namespace quaverlin::terminal_commands
