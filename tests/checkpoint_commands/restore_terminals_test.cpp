// A restore stops every terminal of the session before it captures and
// replaces the worktree's files: its agent, its guest agents and its shells
// all write into that worktree.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "platform/process.hpp"
#include "sandbox/data_folders.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/process_env.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal_commands/agent_sandbox.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using namespace std::chrono_literals;

// A session with two checkpoints, the worktree at the second, and a
// terminal manager of its own; `target` is the first.
struct Scene {
  CheckpointRemote fx;
  std::string target;
  std::filesystem::path data;
  std::shared_ptr<terminal::PtyManager> ptys = std::make_shared<terminal::PtyManager>();
  Scene() {
    fx.write("f.txt", "at the checkpoint\n");
    target = save_checkpoint(fx, "one");
    fx.write("f.txt", "after the checkpoint\n");
    save_checkpoint(fx, "two");
    data = fx.root() / "data";
    fx.state().publish_data_dir(data);
    fx.state().publish_terminals(ptys);
  }
};

TEST(RestoreTerminals, ARestoreStopsEveryTerminalOfTheSessionBeforeTheFilesAreReplaced) {
  Scene scene;
  auto& fx = scene.fx;
  const std::string& target = scene.target;
  const auto& data = scene.data;
  auto& ptys = scene.ptys;
  const std::string sid = kSessionId;
  const std::vector<std::string> writers = {sid + "::guest:t1", sid + "::shell:s1"};
  auto spawn = [&](const std::string& id, const std::string& script) {
    terminal::PtySpawnRequest request;
    request.data_dir = data;
    request.session_id = id;
    request.command = "sh";
    request.command_line = {"/bin/sh", {"-c", script}, fx.worktree, {{"PATH", "/usr/bin:/bin"}}};
    request.agent_type = "shell";
    ASSERT_TRUE(ptys->spawn(request));
  };
  spawn(sid, "sleep 60");
  // Each writes its own file over and over, as an agent at work does; the
  // file is there once it has begun.
  for (std::size_t i = 0; i < writers.size(); ++i) {
    const std::string file = "w" + std::to_string(i) + ".txt";
    spawn(writers[i], "while :; do echo $$ > " + file + ".new && mv " + file + ".new " + file + "; sleep 0.01; done");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(fx.worktree / file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(fx.worktree / file)) << writers[i] << " never wrote";
  }

  auto restored =
      fx.steps({CheckpointRemote::request("restore_session_checkpoint", R"("checkpoint_id":")" + target + "\"")});
  ASSERT_NE(restored[0].find("result"), nullptr) << project_commands::text(restored[0]);
  EXPECT_FALSE(ptys->running_or_starting(sid));
  for (const auto& id : writers) EXPECT_FALSE(ptys->running_or_starting(id)) << id << " still runs";
  // Nothing writes any more: the worktree is the checkpoint's, and what the
  // terminals wrote before they ended is in the capture the restore took.
  EXPECT_EQ(testing::read_file(fx.worktree / "f.txt"), "at the checkpoint\n");
  EXPECT_FALSE(std::filesystem::exists(fx.worktree / "w0.txt"));
  EXPECT_FALSE(std::filesystem::exists(fx.worktree / "w1.txt"));
  ptys->shutdown_all();
}

// The answer the filtering proxy gives a request with `token` for a
// destination no sandbox may reach: 403 while the token is its terminal's,
// 407 once the proxy no longer knows it.
std::string proxy_answer(const std::string& token, std::uint16_t port) {
  auto out = platform::run_process(
      {.program = "curl",
       .args = {"-sS", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                "http://" + token + ":x@127.0.0.1:" + std::to_string(port), "http://127.0.0.1:9/"},
       .env_remove = {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                      "no_proxy"}});
  if (!out) return out.error().display();
  return out->stdout_text;
}

// The session's sandboxed terminals stop as at the session's end, though the
// session stays: their proxy registrations (tokens and allow-lists) and the
// copies of settings their starts made go with them.
TEST(RestoreTerminals, ARestoreUnregistersTheSessionsSandboxedTerminalsAndRemovesTheirCopies) {
  if (!sandbox::current_sandbox_capability().available) GTEST_SKIP() << "bubblewrap cannot make namespaces here";
  // Set before the application's threads start, the user's home a folder of
  // the test's own: the agent's start makes its settings there.
  testing::isolate_git_configuration();
  testing::TempDir user;
  testing::ScopedEnv env;
  env.set("HOME", user.path().string());
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  env.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  Scene scene;
  auto& fx = scene.fx;
  const std::string& target = scene.target;
  const auto& data = scene.data;
  auto& ptys = scene.ptys;
  const std::string sid = kSessionId;
  const std::string shell = sid + "::shell:1";
  struct Unregister {
    std::vector<std::string> ids;
    ~Unregister() {
      for (const auto& id : ids) terminal_commands::unregister_sandbox_session(id);
    }
  } unregister{{sid, shell}};

  // The agent (a Claude Code one, whose start copies the user's settings for
  // it) and a shell, each registered as its start registers it, and running.
  auto wrapped = terminal_commands::wrap_in_sandbox(fx.state(), sid, "claude-code", fx.worktree,
                                                    {"/bin/sh", {"-c", "exec sleep 600"}, fx.worktree, {}, {}});
  ASSERT_TRUE(wrapped) << wrapped.error().display();
  const auto agent_token = sandbox::sandbox_proxy_token(wrapped->env["HTTPS_PROXY"]);
  ASSERT_TRUE(agent_token);
  auto shell_registration = terminal_commands::register_sandboxed_terminal(fx.state(), shell);
  ASSERT_TRUE(shell_registration) << shell_registration.error().display();
  const std::uint16_t port = shell_registration->port;
  for (const auto& id : {sid, shell}) {
    terminal::PtySpawnRequest request;
    request.data_dir = data;
    request.session_id = id;
    request.command = "sh";
    request.command_line = {"/bin/sh", {"-c", "sleep 60"}, fx.worktree, {{"PATH", "/usr/bin:/bin"}}};
    request.agent_type = "shell";
    ASSERT_TRUE(ptys->spawn(request));
  }
  const auto copies = sandbox::sandbox_data_path(data, sandbox::SandboxDataKind::session_copies, {sid, sid});
  ASSERT_TRUE(std::filesystem::is_directory(copies));
  ASSERT_EQ(terminal_commands::sandboxed_terminals_of(sid), (std::vector<std::string>{sid, shell}));
  ASSERT_EQ(proxy_answer(*agent_token, port), "403");
  ASSERT_EQ(proxy_answer(shell_registration->token, port), "403");

  auto restored =
      fx.steps({CheckpointRemote::request("restore_session_checkpoint", R"("checkpoint_id":")" + target + "\"")});
  ASSERT_NE(restored[0].find("result"), nullptr) << project_commands::text(restored[0]);
  EXPECT_FALSE(ptys->running_or_starting(sid));
  EXPECT_FALSE(ptys->running_or_starting(shell));
  EXPECT_TRUE(terminal_commands::sandboxed_terminals_of(sid).empty());
  EXPECT_EQ(proxy_answer(*agent_token, port), "407") << "the proxy still knows the stopped agent";
  EXPECT_EQ(proxy_answer(shell_registration->token, port), "407") << "the proxy still knows the stopped shell";
  EXPECT_FALSE(std::filesystem::exists(copies)) << "the stopped agent's copies of the user's settings stay";
  ptys->shutdown_all();
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
