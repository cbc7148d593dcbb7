#include "terminal/recording_writer.hpp"

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "terminal/live_tape.hpp"

namespace quaverlin::terminal {
namespace {

using namespace std::chrono_literals;

using quaverlin::testing::read_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class RecordingWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSender> open(std::string id = "s1") {
    auto sender = open_session_recording({nullptr, std::move(id), "codex", temp.path(), 80, 24});
    EXPECT_TRUE(sender) << sender.error().text();
    return *sender;
  }
  std::filesystem::path tape(std::string_view id = "s1") { return session_recording_path(temp.path(), id); }

  quaverlin::testing::TempDir temp;
};

TEST_F(RecordingWriterTest, NewTapeThenReopenedTapeGetChapters) {
  {
    auto sender = open();
    sender->output("a");
    sender->stop();
    EXPECT_TRUE(sender->wait_finished(5s));
    EXPECT_FALSE(sender->output("late")) << "sends after Stop must fail";
  }
  {
    auto sender = open();
    sender->stop();
    EXPECT_TRUE(sender->wait_finished(5s));
  }
  const auto lines = lines_of(read_file(tape()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with(R"({"version":2,"width":80,"height":24,)"));
  EXPECT_TRUE(lines[1].ends_with(R"("c","Chapter 1"])"));
  EXPECT_TRUE(lines[2].ends_with(R"("o","YQ=="])"));
  EXPECT_TRUE(lines[3].ends_with(R"("c","Chapter 2"])"));
}

TEST_F(RecordingWriterTest, LinesReachTheFileAfterTwoQuietSecondsAtStopOrWhenAReaderAsks) {
  auto sender = open();
  sender->output("x");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines_of(read_file(tape())).size(), 2u);  // still buffered
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(lines_of(read_file(tape())).size(), 3u);
  // A reader of the tape has what is held back written out at once.
  sender->output("y");
  ASSERT_TRUE(sender->flush_for(5s));
  const auto lines = lines_of(read_file(tape()));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[3].ends_with(R"("o","eQ=="])")) << lines[3];
  sender->stop();
  sender->wait_finished(5s);
  EXPECT_FALSE(sender->flush_for(1s)) << "an ended writer answers no flush";
}

TEST_F(RecordingWriterTest, CaptureRotatesToAFreshHeaderWithTheCurrentSize) {
  auto sender = open();
  sender->output("one");
  sender->resize(100, 30);
  auto captured_or_none = sender->capture_for(2s);
  ASSERT_TRUE(captured_or_none);
  auto captured = std::move(*captured_or_none);
  ASSERT_TRUE(captured) << captured.error().text();
  const auto before = lines_of(read_file(*captured));
  ASSERT_EQ(before.size(), 4u);
  EXPECT_TRUE(before[3].find(R"("r","{\"cols\":100,\"rows\":30}")") != std::string::npos) << before[3];

  const auto after = lines_of(read_file(tape()));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].starts_with(R"({"version":2,"width":100,"height":30,)")) << after[0];

  // A failed checkpoint puts the captured bytes back in front of what came since.
  sender->output("two");
  auto restored = sender->restore_after_failed_capture(*captured);
  ASSERT_TRUE(restored);
  restored->get();
  const auto whole = lines_of(read_file(tape()));
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[0], before[0]);
  EXPECT_TRUE(whole[4].ends_with(R"("o","dHdv"])"));
  sender->stop();
  sender->wait_finished(5s);
}

// A tape whose name was removed under a running writer (a restore clears
// the tape) is still captured whole, from the file the writer holds, and a
// fresh tape takes the name: a checkpoint made then does not fail.
TEST_F(RecordingWriterTest, ATapeRemovedUnderTheWriterIsStillCapturedWhole) {
  auto sender = open();
  sender->output("before");
  ASSERT_TRUE(sender->flush_for(5s));
  std::filesystem::remove(tape());
  sender->output("after");
  auto captured_or_none = sender->capture_for(2s);
  ASSERT_TRUE(captured_or_none);
  auto captured = std::move(*captured_or_none);
  ASSERT_TRUE(captured) << captured.error().text();
  const auto taken = lines_of(read_file(*captured));
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_TRUE(taken[2].ends_with(R"("o","YmVmb3Jl"])")) << taken[2];
  EXPECT_TRUE(taken[3].ends_with(R"("o","YWZ0ZXI="])")) << taken[3];
  std::filesystem::remove(*captured);

  sender->output("later");
  ASSERT_TRUE(sender->flush_for(5s));
  const auto fresh = lines_of(read_file(tape()));
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_TRUE(fresh[0].starts_with(R"({"version":2,)"));
  EXPECT_TRUE(fresh[1].ends_with(R"("o","bGF0ZXI="])")) << fresh[1];
  sender->stop();
  sender->wait_finished(5s);
}

// Under load a capture waits behind a full queue: its wait grows with what
// is queued ahead of it and with the tape it rewrites, so that even a capture
// asked to wait for nothing beyond that gets every byte.
TEST_F(RecordingWriterTest, ACaptureWaitsInProportionToWhatIsQueuedAheadOfIt) {
  auto sender = open();
  const std::string chunk(128 * 1024, 'x');
  constexpr int kChunks = 96;  // 12 MiB: more than the queue holds, so output waits for room
  for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(sender->output(chunk));
  auto captured_or_none = sender->capture_for(0ms);
  ASSERT_TRUE(captured_or_none);
  ASSERT_TRUE(*captured_or_none) << captured_or_none->error().text();
  const auto lines = lines_of(read_file(**captured_or_none));
  ASSERT_EQ(lines.size(), 2u + kChunks) << "header, chapter and every output";
  EXPECT_NE(lines.back().find(R"("o","eHh4)"), std::string::npos) << lines.back().substr(0, 40);
  sender->stop();
  sender->wait_finished(5s);
}

// Room held for a caller that must not wait is sent on in order with the
// rest, and what it did not use is given back: later output that needs the
// whole queue still goes through.
TEST_F(RecordingWriterTest, HeldRoomIsSentOnInOrderAndWhatIsLeftIsGivenBack) {
  auto sender = open();
  ASSERT_TRUE(sender->output("before"));
  constexpr std::size_t kHeld = 6 * 1024 * 1024;
  {
    auto room = sender->hold_room(kHeld);
    ASSERT_TRUE(room);
    EXPECT_FALSE(sender->hold_room(3 * 1024 * 1024)) << "held room counts as queued";
    ASSERT_TRUE(sender->output("held", *room));
    ASSERT_TRUE(sender->state("idle", *room));
  }
  // Held again once the writer has taken the few bytes queued.
  bool held_again = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       !held_again && std::chrono::steady_clock::now() < deadline;) {
    held_again = sender->hold_room(kHeld).has_value();
    if (!held_again) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(held_again) << "the room was not given back";
  const std::string chunk(128 * 1024, 'x');
  for (int i = 0; i < 96; ++i) ASSERT_TRUE(sender->output(chunk));
  sender->stop();
  ASSERT_TRUE(sender->wait_finished(10s));
  const auto lines = lines_of(read_file(tape()));
  ASSERT_EQ(lines.size(), 2u + 3 + 96) << "header, chapter, the three sends and every chunk";
  EXPECT_TRUE(lines[2].ends_with(R"("o","YmVmb3Jl"])")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(R"("o","aGVsZA=="])")) << lines[3];
  EXPECT_TRUE(lines[4].ends_with(R"("s","idle"])")) << lines[4];
}

TEST_F(RecordingWriterTest, WriterFlushesAndEndsWhenEverySenderIsGone) {
  auto sender = open();
  auto copy = std::make_unique<RecordingSender>(*sender);
  sender->output("z");
  sender.reset();
  EXPECT_FALSE(copy->wait_finished(100ms));
  copy.reset();
  // No two quiet seconds needed: the last sender's departure flushes at once.
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (lines_of(read_file(tape())).size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(lines_of(read_file(tape())).size(), 3u);
}

TEST_F(RecordingWriterTest, TapesOfLinksAreNotWrittenThrough) {
  std::filesystem::create_directories(tape().parent_path());
  std::ofstream(temp / "target") << "keep";
  std::filesystem::create_symlink(temp / "target", tape());
  auto refused = open_session_recording({nullptr, "s1", "codex", temp.path(), 80, 24});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Failed to open recording file: ")) << refused.error().text();
  EXPECT_EQ(read_file(temp / "target"), "keep");
}

// A link put at the tape's place once it was opened (before the writer
// writes its first event) is not written through either: the writer goes on
// in the file that was opened and checked.
TEST_F(RecordingWriterTest, ALinkPutAtTheTapesPlaceAfterItsOpenIsNotWrittenThrough) {
  std::ofstream(temp / "target") << "keep";
  const std::filesystem::path moved = temp / "opened.cast";
  set_writer_start_hook_for_testing([&](const std::filesystem::path& tape) {
    std::filesystem::rename(tape, moved);
    std::filesystem::create_symlink(temp / "target", tape);
  });
  struct Unhook {
    ~Unhook() { set_writer_start_hook_for_testing({}); }
  } unhook;
  auto sender = open();
  sender->output("typed");
  sender->stop();
  ASSERT_TRUE(sender->wait_finished(5s));
  EXPECT_EQ(read_file(temp / "target"), "keep") << "the writer wrote through a link at the tape's place";
  const auto lines = lines_of(read_file(moved));
  ASSERT_EQ(lines.size(), 3u) << read_file(moved);
  EXPECT_TRUE(lines[2].ends_with(R"("o","dHlwZWQ="])")) << lines[2];
}

// A tape left empty (a start whose header write failed, a crash right after
// the create) is started with a header; one that holds lines but no header
// gets a header before the next event, and plays from there.
TEST_F(RecordingWriterTest, ATapeWithoutAHeaderGetsOneBeforeItsNextEvent) {
  struct Case {
    std::string id;
    std::string left;  // what the tape holds before the start
    std::size_t header_line;
    std::size_t lines;
  };
  const std::string old_event = R"([0.5,"o","b2xk"])";
  for (const Case& c : {Case{"empty", "", 0, 3}, Case{"headerless", old_event + "\n", 2, 4}}) {
    SCOPED_TRACE(c.id);
    std::filesystem::create_directories(tape(c.id).parent_path());
    std::ofstream(tape(c.id), std::ios::binary) << c.left;
    auto sender = open(c.id);
    sender->output("hi");
    sender->stop();
    ASSERT_TRUE(sender->wait_finished(5s));
    const auto lines = lines_of(read_file(tape(c.id)));
    ASSERT_EQ(lines.size(), c.lines) << read_file(tape(c.id));
    EXPECT_TRUE(lines[c.header_line].starts_with(R"({"version":2,"width":80,"height":24,)")) << lines[c.header_line];
    EXPECT_TRUE(lines.back().ends_with(R"("o","aGk="])")) << lines.back();
    if (c.header_line > 0) {
      EXPECT_EQ(lines[0], old_event);
    }
  }
}

// A start whose header cannot be written (the disk is full) leaves no tape
// behind: an empty one would be taken up by the next start as it is.
TEST_F(RecordingWriterTest, AFailedHeaderWriteLeavesNoTape) {
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = was;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  auto failed = open_session_recording({nullptr, "s1", "codex", temp.path(), 80, 24});
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Failed to write recording header: ")) << failed.error().text();
  EXPECT_FALSE(std::filesystem::exists(tape()));
}

// A run killed while a checkpoint streamed its captures leaves them beside
// the tape. When the tape is next opened (a writer starts) or taken (a
// checkpoint of a terminal not running), they go back in front of it, oldest
// first; a capture this process still streams is left alone.
TEST_F(RecordingWriterTest, CapturesLeftByAKilledRunGoBackInFrontOfTheTape) {
  enum class Next { kWriterOpens, kTapeIsTaken };
  for (const Next next : {Next::kWriterOpens, Next::kTapeIsTaken}) {
    const std::string id = next == Next::kWriterOpens ? "opened" : "taken";
    SCOPED_TRACE(id);
    std::vector<std::filesystem::path> captures;
    {
      auto sender = open(id);
      for (const char* text : {"a", "b", "c"}) {
        sender->output(text);
        auto captured = sender->capture_for(5s);
        ASSERT_TRUE(captured && *captured);
        captures.push_back(**captured);
      }
      sender->output("d");
      sender->stop();
      ASSERT_TRUE(sender->wait_finished(5s));
    }
    // The first two as another run left them: names sorting against their
    // order, which their last writes tell.
    const auto now = std::filesystem::file_time_type::clock::now();
    const std::filesystem::path older = tape(id).string() + ".capture-4000000-1";
    const std::filesystem::path newer = tape(id).string() + ".capture-3000000-5";
    std::filesystem::rename(captures[0], older);
    std::filesystem::rename(captures[1], newer);
    std::filesystem::last_write_time(older, now - 20s);
    std::filesystem::last_write_time(newer, now - 10s);

    std::filesystem::path result = tape(id);
    if (next == Next::kWriterOpens) {
      auto sender = open(id);
      sender->stop();
      ASSERT_TRUE(sender->wait_finished(5s));
    } else {
      auto taken = take_live_tape(tape(id));
      ASSERT_TRUE(taken);
      result = *taken;
    }
    std::vector<std::string> outputs;
    const auto lines = lines_of(read_file(result));
    for (const auto& line : lines) {
      if (line.find(R"(,"o",)") != std::string::npos) outputs.push_back(line.substr(line.rfind(',') + 1));
    }
    EXPECT_EQ(outputs, (std::vector<std::string>{R"("YQ=="])", R"("Yg=="])", R"("ZA=="])"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with(R"({"version":2,)"));
    EXPECT_FALSE(std::filesystem::exists(older));
    EXPECT_FALSE(std::filesystem::exists(newer));
    EXPECT_TRUE(std::filesystem::exists(captures[2])) << "a capture of this process was taken in";
  }
}

}  // namespace
}  // namespace quaverlin::terminal
