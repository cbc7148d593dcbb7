// A checkpoint of a session whose terminal runs takes the live recording
// through the terminal's recording writer: the bytes travel with the
// checkpoint and the tape starts afresh; a checkpoint that is not made puts
// them back in front of the tape.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "checkpoint_commands/checkpoint_fixture.hpp"
#include "checkpoint_commands/session_services.hpp"
#include "substrate/zorv/payload_tree.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/recording_format.hpp"
#include "terminal_commands/scrollback.hpp"

namespace quaverlin::checkpoint_commands {
namespace {

using namespace std::chrono_literals;
using project_commands::text;

constexpr std::string_view kReadyBase64 = "cmVhZHk=";  // "ready"

// The recording kept in the session-state folder, decoded.
std::string recorded_chunks(const std::filesystem::path& worktree) {
  auto chunks = substrate::zorv::list_chunk_files(substrate::zorv::session_state_dir(worktree) / "recording", "cast");
  if (!chunks) return "unreadable chunks";
  auto joined = substrate::zorv::join_recording_chunks(*chunks, "");
  if (!joined) return "undecodable chunks";
  return joined->value_or("");
}

// The session's terminal, a shell recorded under `data`, once it has printed
// "ready"; none when it did not start.
std::shared_ptr<terminal::PtyManager> start_recorded_shell(CheckpointRemote& fx, const std::filesystem::path& data) {
  fx.state().publish_data_dir(data);
  auto ptys = std::make_shared<terminal::PtyManager>();
  fx.state().publish_terminals(ptys);
  terminal::PtySpawnRequest spawn;
  spawn.data_dir = data;
  spawn.session_id = kSessionId;
  spawn.command = "sh";
  spawn.command_line = {"/bin/sh", {"-c", "printf ready; sleep 20"}, fx.worktree, {{"PATH", "/usr/bin:/bin"}}};
  spawn.agent_type = "shell";
  if (!ptys->spawn(spawn)) return nullptr;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ptys->get_live_scrollback(kSessionId) != "ready" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return ptys;
}

TEST(LiveCapture, TheCheckpointTakesTheLiveTapeAndAFailedOneGivesItBack) {
  CheckpointRemote fx;
  fx.write("a.txt", "first\n");
  auto first = fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"before the terminal")")});
  ASSERT_NE(first[0].find("result"), nullptr) << text(first[0]);
  const auto data = fx.root() / "data";
  auto ptys = start_recorded_shell(fx, data);
  ASSERT_TRUE(ptys);
  const auto tape = terminal::session_recording_path(data / "recordings", kSessionId);

  // Nothing changed in the worktree: no checkpoint, the tape keeps its bytes.
  auto refused = fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"nothing")")});
  ASSERT_NE(refused[0].find("error"), nullptr) << text(refused[0]);
  EXPECT_EQ(recorded_chunks(fx.worktree), "");
  EXPECT_NE(testing::read_file(tape).find(kReadyBase64), std::string::npos) << testing::read_file(tape);

  fx.write("b.txt", "work\n");
  auto saved = fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"with the tape")")});
  ASSERT_NE(saved[0].find("result"), nullptr) << text(saved[0]);
  EXPECT_NE(recorded_chunks(fx.worktree).find(kReadyBase64), std::string::npos) << recorded_chunks(fx.worktree);
  EXPECT_EQ(testing::read_file(tape).find(kReadyBase64), std::string::npos) << "the tape started afresh";
  EXPECT_NE(saved[0].find("result")->find("recording_byte_offset"), nullptr);

  // The session's recording is what its checkpoints took followed by the live
  // tape: before and after a restore (which clears the tape), the summary and
  // the data describe the same recording, the checkpointed bytes included.
  const std::string saved_id = saved[0].find("result")->find("id")->as_string();
  auto recording_of = [](const json::Value& reply) {
    std::string bytes;
    for (const auto& byte : reply.find("result")->as_array()) bytes.push_back(static_cast<char>(byte.as_unsigned()));
    return bytes;
  };
  for (const bool restore : {false, true}) {
    std::vector<std::string> list;
    if (restore) {
      fx.write("c.txt", "more\n");
      list.push_back(CheckpointRemote::request("restore_session_checkpoint", R"("checkpoint_id":")" + saved_id + "\""));
    }
    list.push_back(CheckpointRemote::request("get_recording_info"));
    list.push_back(CheckpointRemote::request("get_recording_data"));
    auto read = fx.steps(list);
    const auto& info = read[read.size() - 2];
    const auto& data = read.back();
    if (restore) {
      ASSERT_NE(read[0].find("result"), nullptr) << text(read[0]);
      EXPECT_FALSE(std::filesystem::exists(fx.worktree / "c.txt"));
    }
    ASSERT_NE(info.find("result"), nullptr) << text(info);
    ASSERT_NE(data.find("result"), nullptr) << "restored: " << restore << ": " << text(data);
    EXPECT_TRUE(info.find("result")->find("exists")->as_bool()) << text(info);
    const std::string bytes = recording_of(data);
    EXPECT_EQ(info.find("result")->find("file_size")->as_unsigned(), bytes.size()) << "restored: " << restore;
    EXPECT_NE(bytes.find(kReadyBase64), std::string::npos) << "restored: " << restore << ": " << bytes;
    // One header line, however many pieces the recording was kept in.
    EXPECT_EQ(bytes.find("\n{"), std::string::npos) << bytes;
  }
  ptys->shutdown_all();
}

// A killed terminal's last output goes into the next checkpoint once: its
// tape is removed when the checkpoint is made, so later checkpoints do not
// store it again and the recording plays it once.
// A terminal that is running again when a restore clears the live tape (the
// page started it anew while the restore went on): its writer starts the
// tape afresh, and the next checkpoint takes it.
TEST(LiveCapture, ARestoreClearsARunningTerminalsTapeThroughItsWriter) {
  CheckpointRemote fx;
  const auto data = fx.root() / "data";
  auto ptys = start_recorded_shell(fx, data);
  ASSERT_TRUE(ptys);
  const auto tape = terminal::session_recording_path(data / "recordings", kSessionId);

  auto terminal = session_terminal(fx.state());
  auto services = restore_services(fx.state(), *terminal);
  services.restore_outside_state(kSessionId, substrate::checkpoint::RestoredTerminalState{fx.worktree});
  ASSERT_TRUE(std::filesystem::exists(tape)) << "the writer's own tape, started afresh";
  EXPECT_EQ(testing::read_file(tape).find(kReadyBase64), std::string::npos) << "and cleared of what came before";

  fx.write("a.txt", "after the restore\n");
  auto saved = fx.steps({CheckpointRemote::request("create_session_checkpoint", R"("title":"after the restore")")});
  ASSERT_NE(saved[0].find("result"), nullptr) << text(saved[0]);
  ptys->shutdown_all();
}

TEST(LiveCapture, AKilledTerminalsTapeIsStoredOnce) {
  CheckpointRemote fx;
  const auto data = fx.root() / "data";
  auto ptys = start_recorded_shell(fx, data);
  ASSERT_TRUE(ptys);
  ASSERT_TRUE(ptys->kill(kSessionId));
  const auto tape = terminal::session_recording_path(data / "recordings", kSessionId);
  ASSERT_TRUE(std::filesystem::exists(tape));

  fx.write("a.txt", "one\n");
  save_checkpoint(fx, "after the terminal");
  EXPECT_NE(recorded_chunks(fx.worktree).find(kReadyBase64), std::string::npos) << recorded_chunks(fx.worktree);
  EXPECT_FALSE(std::filesystem::exists(tape)) << "the committed tape is gone";
  fx.write("b.txt", "two\n");
  save_checkpoint(fx, "later");

  auto read = fx.steps({CheckpointRemote::request("get_recording_data")});
  std::string bytes;
  for (const auto& byte : result_of(read[0]).as_array()) bytes.push_back(static_cast<char>(byte.as_unsigned()));
  const auto first = bytes.find(kReadyBase64);
  ASSERT_NE(first, std::string::npos) << bytes;
  EXPECT_EQ(bytes.find(kReadyBase64, first + 1), std::string::npos) << "played once: " << bytes;
}

// The scrollback after a restore is the checkpoint's followed by every run of
// the terminal since, killed ones included, however much the runs repeat.
TEST(LiveCapture, TheScrollbackKeepsEveryRunAfterARestore) {
  CheckpointRemote fx;
  const auto data = fx.root() / "data";
  fx.state().publish_data_dir(data);
  auto ptys = std::make_shared<terminal::PtyManager>();
  terminal::PtyManagerHooks hooks;
  hooks.keep_scrollback = terminal_commands::scrollback_keeper(fx.state());
  ptys->set_hooks(std::move(hooks));
  fx.state().publish_terminals(ptys);
  auto run = [&](const std::string& script, const std::string& shown) {
    terminal::PtySpawnRequest spawn;
    spawn.data_dir = data;
    spawn.session_id = kSessionId;
    spawn.command = "sh";
    spawn.command_line = {"/bin/sh", {"-c", script}, fx.worktree, {{"PATH", "/usr/bin:/bin"}}};
    spawn.agent_type = "shell";
    ASSERT_TRUE(ptys->spawn(spawn));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ptys->get_live_scrollback(kSessionId) != shown && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(ptys->get_live_scrollback(kSessionId), shown);
  };
  auto scrollback = [&] {
    auto reply = fx.steps({CheckpointRemote::request("pty_get_scrollback")});
    std::string bytes;
    for (const auto& byte : result_of(reply[0]).as_array()) bytes.push_back(static_cast<char>(byte.as_unsigned()));
    return bytes;
  };
  auto restore = [&](const std::string& id) {
    auto restored = fx.steps({CheckpointRemote::request("restore_session_checkpoint", R"("checkpoint_id":")" + id + "\"")});
    ASSERT_NE(restored[0].find("result"), nullptr) << project_commands::text(restored[0]);
  };
  const std::string line = "prompt$ hello\r\n";

  run("printf 'prompt$ hello\\n'", line);
  fx.write("a.txt", "one\n");
  const std::string first = save_checkpoint(fx, "one line");
  fx.write("b.txt", "two\n");
  restore(first);
  EXPECT_EQ(scrollback(), line);
  run("printf 'prompt$ hello\\n'", line);
  EXPECT_EQ(scrollback(), line + line) << "the same output again is shown again";

  // A killed run stays in the scrollback, before the next run.
  auto killed = fx.steps({CheckpointRemote::request("pty_kill")});
  ASSERT_NE(killed[0].find("result"), nullptr) << project_commands::text(killed[0]);
  run("printf 'again\\n'", "again\r\n");
  const std::string all = line + line + "again\r\n";
  EXPECT_EQ(scrollback(), all);

  // A checkpoint stores the whole of it, and a restore brings it back.
  fx.write("c.txt", "three\n");
  const std::string second = save_checkpoint(fx, "three runs");
  restore(second);
  EXPECT_EQ(scrollback(), all);
  ptys->shutdown_all();
}

}  // namespace
}  // namespace quaverlin::checkpoint_commands
