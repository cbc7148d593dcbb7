/*
 * Checks that a terminal's recording can be taken for a checkpoint while the terminal runs and
 * after it was killed, and that its text history can be read. Each case spawns a shell that prints
 * "ready" and waits for that text, so that the recording has known contents. A capture is a file
 * of its own and ends in one of two ways: released, which deletes it, or restored, which puts it
 * back at the tape's place. Results are nested: the outer layer tells of failure, the inner one is
 * empty when there was nothing to take.
 */
#include "agents/pty_session_terminal.hpp"

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "terminal/recording_format.hpp"

namespace quaverlin::agents {
namespace {

using namespace std::chrono_literals;

// Reads the bytes as they are, without newline conversion. A file that cannot be opened reads as
// empty.
std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PtySessionTerminal, CapturesTheLiveTapeThroughItsWriter) {
  quaverlin::testing::TempDir temp;
  terminal::PtyManager ptys;
  // The same folder as `data_dir` in the spawn request below; with different ones the session
  // would look for recordings where none are written.
  PtySessionTerminal session(ptys, [&] { return temp.path(); });
  auto none = session.capture_recording("s1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no live terminal, nothing captured";

  terminal::PtySpawnRequest request;
  request.data_dir = temp.path();
  request.session_id = "s1";
  request.command = "sh";
  // The sleep keeps the shell alive after its output, so that the capture meets a live terminal.
  request.command_line = {"/bin/sh", {"-c", "printf ready; sleep 5"}, temp.path(), {{"PATH", "/usr/bin:/bin"}}};
  request.agent_type = "shell";
  ASSERT_TRUE(ptys.spawn(request));
  // Output arrives on its own time, so this polls every 10 ms. After 5 seconds it goes on
  // regardless and lets the checks below fail.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ptys.get_live_scrollback("s1") != "ready" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(session.recording_started_at_ms("s1").has_value());
  auto captured = session.capture_recording("s1");
  ASSERT_TRUE(captured) << captured.error().text();
  ASSERT_TRUE(*captured);
  const std::string bytes = contents((*captured)->file);
  EXPECT_NE(bytes.find("\"Chapter 1\""), std::string::npos);
  EXPECT_NE(bytes.find("cmVhZHk="), std::string::npos) << bytes;  // "ready"
  // Releasing deletes the capture file but leaves the running terminal alone, whose scrollback is
  // still there afterwards.
  session.release_captured_recording("s1", **captured);
  EXPECT_FALSE(std::filesystem::exists((*captured)->file));
  EXPECT_EQ(session.scrollback("s1").value(), "ready");
  ptys.shutdown_all();

  std::filesystem::create_directories(temp / "scrollback");
  std::ofstream(temp / "scrollback" / "s1.jsonl") << "{\"ts\":1,\"text\":\"x\"}\n";
  // The file's text comes back unchanged. A session without such a file is no error: the result
  // succeeds and holds nullopt.
  EXPECT_EQ(session.terminal_history("s1").value(), "{\"ts\":1,\"text\":\"x\"}\n");
  EXPECT_EQ(session.terminal_history("s2").value(), std::nullopt);
}

// A killed terminal's tape is taken as it stands, once: moved aside into a
// capture file that goes when the capture is committed, and put back in
// front of what was recorded since when it is not.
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
  // From here no writer holds the tape, so the capture can move the file itself.
  ASSERT_TRUE(ptys.kill("s1"));
  const auto tape = terminal::session_recording_path(temp / "recordings", "s1");

  auto first = session.capture_recording("s1");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first) << "the killed terminal's last output belongs to the next checkpoint";
  const std::string taken = contents((*first)->file);
  EXPECT_NE(taken.find("cmVhZHk="), std::string::npos) << taken;  // "ready"
  // The capture remembers where its tape lay, which is the place a restore has to put it back to.
  EXPECT_EQ((*first)->live_tape, tape);
  EXPECT_FALSE(std::filesystem::exists(tape));
  // Recorded meanwhile (a new tape with its own header), then the checkpoint
  // fails: the capture comes back in front, the new header dropped.
  std::ofstream(tape) << "{\"version\": 2}\n[9.0, \"o\", \"bW9yZQ==\"]\n";
  // Of the two lines written meanwhile, the version header goes and the event at 9.0 follows the
  // old contents, so the joined tape has a single header.
  session.restore_recording_after_failed_capture("s1", **first);
  EXPECT_EQ(contents(tape), taken + "[9.0, \"o\", \"bW9yZQ==\"]\n");
  EXPECT_FALSE(std::filesystem::exists((*first)->file));

  // The restored tape can be captured again as a whole. Releasing it this time leaves neither tape
  // nor capture file, so a third attempt finds nothing.
  auto second = session.capture_recording("s1");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(contents((*second)->file), taken + "[9.0, \"o\", \"bW9yZQ==\"]\n");
  session.release_captured_recording("s1", **second);
  EXPECT_FALSE(std::filesystem::exists(tape));
  EXPECT_FALSE(std::filesystem::exists((*second)->file));
  auto third = session.capture_recording("s1");
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third) << "nothing is stored twice";

  // A link planted at the tape's place is not read through.
  std::ofstream(temp / "secret") << "secret";
  std::filesystem::create_symlink(temp / "secret", tape);
  auto linked = session.capture_recording("s1");
  // A link counts as no recording, not as a failure, so a checkpoint can go on without one.
  ASSERT_TRUE(linked);
  EXPECT_FALSE(*linked);
}

}  // namespace
}  // namespace quaverlin::agents
