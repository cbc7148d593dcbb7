#include "agents/pty_session_terminal.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "terminal/recording_format.hpp"

namespace quaverlin::agents {
namespace {

using namespace std::chrono_literals;

TEST(PtySessionTerminal, CapturesTheLiveTapeThroughItsWriter) {
  quaverlin::testing::TempDir temp;
  terminal::PtyManager ptys;
  PtySessionTerminal session(ptys, [&] { return temp.path(); });
  auto none = session.capture_recording("s1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no live terminal, nothing captured";

  terminal::PtySpawnRequest request;
  request.data_dir = temp.path();
  request.session_id = "s1";
  request.command = "sh";
  request.command_line = {"/bin/sh", {"-c", "printf ready; sleep 5"}, temp.path(), {{"PATH", "/usr/bin:/bin"}}};
  request.agent_type = "shell";
  ASSERT_TRUE(ptys.spawn(request));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ptys.get_live_scrollback("s1") != "ready" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(session.recording_started_at_ms("s1").has_value());
  auto captured = session.capture_recording("s1");
  ASSERT_TRUE(captured) << captured.error().text();
  ASSERT_TRUE(*captured);
  EXPECT_NE((*captured)->bytes.find("\"Chapter 1\""), std::string::npos);
  EXPECT_NE((*captured)->bytes.find("cmVhZHk="), std::string::npos) << (*captured)->bytes;  // "ready"
  EXPECT_EQ(session.scrollback("s1").value(), "ready");
  ptys.shutdown_all();

  std::filesystem::create_directories(temp / "scrollback");
  std::ofstream(temp / "scrollback" / "s1.jsonl") << "{\"ts\":1,\"text\":\"x\"}\n";
  EXPECT_EQ(session.terminal_history("s1").value(), "{\"ts\":1,\"text\":\"x\"}\n");
  EXPECT_EQ(session.terminal_history("s2").value(), std::nullopt);
}

// A killed terminal's tape is taken as it stands, once: committing the
// capture removes it, unless the terminal recorded more in the meantime.
TEST(PtySessionTerminal, AKilledTerminalsTapeIsTakenOnceAndThenRemoved) {
  quaverlin::testing::TempDir temp;
  terminal::PtyManager ptys;
  PtySessionTerminal session(ptys, [&] { return temp.path(); });
  terminal::PtySpawnRequest request;
  request.data_dir = temp.path();
  request.session_id = "s1";
  request.command = "sh";
  request.command_line = {"/bin/sh", {"-c", "printf ready; sleep 5"}, temp.path(), {{"PATH", "/usr/bin:/bin"}}};
  request.agent_type = "shell";
  ASSERT_TRUE(ptys.spawn(request));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ptys.get_live_scrollback("s1") != "ready" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ptys.kill("s1"));
  const auto tape = terminal::session_recording_path(temp / "recordings", "s1");

  auto first = session.capture_recording("s1");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first) << "the killed terminal's last output belongs to the next checkpoint";
  EXPECT_NE((*first)->bytes.find("cmVhZHk="), std::string::npos) << (*first)->bytes;  // "ready"
  EXPECT_EQ((*first)->live_tape, tape);
  // A failed checkpoint leaves the tape as it was.
  session.restore_recording_after_failed_capture("s1", **first);
  EXPECT_TRUE(std::filesystem::exists(tape));

  // The tape changed after the capture: it is kept.
  std::ofstream(tape, std::ios::app) << "[9.0, \"o\", \"bW9yZQ==\"]\n";
  session.release_captured_recording("s1", **first);
  EXPECT_TRUE(std::filesystem::exists(tape));

  auto second = session.capture_recording("s1");
  ASSERT_TRUE(second && *second);
  session.release_captured_recording("s1", **second);
  EXPECT_FALSE(std::filesystem::exists(tape));
  auto third = session.capture_recording("s1");
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third) << "nothing is stored twice";

  // A link planted at the tape's place is not read through.
  std::ofstream(temp / "secret") << "secret";
  std::filesystem::create_symlink(temp / "secret", tape);
  auto linked = session.capture_recording("s1");
  ASSERT_TRUE(linked);
  EXPECT_FALSE(*linked);
}

}  // namespace
}  // namespace quaverlin::agents
