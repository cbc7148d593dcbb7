// A restore stops every terminal of the session before it captures and
// replaces the worktree's files: its agent, its guest agents and its shells
// all write into that worktree.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using namespace std::chrono_literals;

TEST(RestoreTerminals, ARestoreStopsEveryTerminalOfTheSessionBeforeTheFilesAreReplaced) {
  CheckpointRemote fx;
  fx.write("f.txt", "at the checkpoint\n");
  const std::string target = save_checkpoint(fx, "one");
  fx.write("f.txt", "after the checkpoint\n");
  save_checkpoint(fx, "two");
  const auto data = fx.root() / "data";
  fx.state().publish_data_dir(data);
  auto ptys = std::make_shared<terminal::PtyManager>();
  fx.state().publish_terminals(ptys);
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

}  // namespace
}  // namespace quaverlin::checkpoint_commands
