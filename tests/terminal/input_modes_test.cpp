// The input modes a program set stay in force for a view that replays only
// the newest part of its output, and those of an ended run do not.

#include "terminal/input_modes.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::terminal {
namespace {

using namespace std::chrono_literals;

struct ModesCase {
  std::string name;
  std::string output;
  InputModes modes;
};

class InputModesOfOutput : public ::testing::TestWithParam<ModesCase> {};

// Whole, and in pieces of one byte: a sequence cut between two reads counts.
TEST_P(InputModesOfOutput, FollowsTheOutputInAnyPieces) {
  const auto& c = GetParam();
  EXPECT_EQ(input_modes_of(c.output), c.modes);
  InputModeTracker tracker;
  for (const char byte : c.output) tracker.feed(std::string_view(&byte, 1));
  EXPECT_EQ(tracker.modes(), c.modes);
}

InputModes with(auto set) {
  InputModes modes;
  set(modes);
  return modes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputModesOfOutput,
    ::testing::Values(
        ModesCase{"Text", "plain text\r\n\x1b[1;31mred\x1b[0m", {}},
        ModesCase{"BracketedPaste", "\x1b[?2004h", with([](InputModes& m) { m.bracketed_paste = true; })},
        ModesCase{"SetThenCleared", "\x1b[?2004h...\x1b[?2004l", {}},
        ModesCase{"SeveralAtOnce", "\x1b[?1;1004;1049h",
                  with([](InputModes& m) { m.application_cursor = m.focus_events = m.alternate_screen = true; })},
        ModesCase{"OneMouseModeAtATime", "\x1b[?1003h\x1b[?1006h\x1b[?1000h",
                  with([](InputModes& m) {
                    m.mouse_tracking = 1000;
                    m.mouse_encoding = 1006;
                  })},
        ModesCase{"AnyMouseResetEndsTracking", "\x1b[?1003h\x1b[?1000l", {}},
        ModesCase{"HiddenCursor", "\x1b[?25l", with([](InputModes& m) { m.cursor_hidden = true; })},
        ModesCase{"KeypadByEscape", "\x1b=", with([](InputModes& m) { m.application_keypad = true; })},
        ModesCase{"SoftResetKeepsMouseAndScreen", "\x1b[?2004;1;1000;47h\x1b[!p",
                  with([](InputModes& m) {
                    m.mouse_tracking = 1000;
                    m.alternate_screen = true;
                  })},
        ModesCase{"FullReset", "\x1b[?2004;1000;1049h\x1b" "c", {}},
        ModesCase{"NotAPrivateMode", "\x1b[2004h\x1b[>1h\x1b[?2004$p\x1b[?2004:1h", {}},
        ModesCase{"AbortedSequence", "\x1b[?20\x18" "04h", {}},
        ModesCase{"ControlInsideASequence", "\x1b[?20\n04h", with([](InputModes& m) { m.bracketed_paste = true; })},
        ModesCase{"AfterATitle", "\x1b]0;title\x07\x1b[?2004h", with([](InputModes& m) { m.bracketed_paste = true; })}),
    [](const auto& info) { return info.param.name; });

// What a view replays after the output before it: nothing more when the
// modes are the same; otherwise the screen, a soft reset and the modes.
TEST(SwitchInputModes, SetsTheModesAsTheyStand) {
  EXPECT_EQ(switch_input_modes({}, {}), "");
  const InputModes paste = with([](InputModes& m) { m.bracketed_paste = true; });
  EXPECT_EQ(switch_input_modes(paste, paste), "");
  EXPECT_EQ(switch_input_modes({}, paste), "\x1b[!p\x1b[?2004h");
  const InputModes mouse = with([](InputModes& m) {
    m.mouse_tracking = 1002;
    m.mouse_encoding = 1006;
    m.alternate_screen = true;
  });
  EXPECT_EQ(switch_input_modes(mouse, paste), "\x1b[?1047l\x1b[!p\x1b[?1002l\x1b[?1006l\x1b[?2004h");
  EXPECT_EQ(switch_input_modes({}, mouse), "\x1b[?1049h\x1b[!p\x1b[?1002h\x1b[?1006h");
  // Whatever the modes, a fresh terminal ends in them.
  EXPECT_EQ(input_modes_of(switch_input_modes({}, mouse)), mouse);
  const std::string left = "\x1b[?2004;1000h";
  EXPECT_EQ(input_modes_of(left + switch_input_modes(input_modes_of(left), {})), InputModes{});
}

class LiveReplayTest : public ::testing::Test {
 protected:
  ~LiveReplayTest() override { manager.shutdown_all(); }

  void spawn(const std::string& id, const std::string& script) {
    PtySpawnRequest request;
    request.session_id = id;
    request.command = "sh";
    request.command_line.program = "/bin/sh";
    request.command_line.args = {"-c", script};
    request.command_line.cwd = temp.path();
    request.command_line.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
    request.agent_type = "shell";
    request.size = {100, 30};
    ASSERT_TRUE(manager.spawn(request));
  }

  // The replay once `done` holds for it (none after 60 s).
  template <class Done>
  std::optional<LiveReplay> replay_when(const std::string& id, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto replay = manager.live_output_replay(id);
      if (replay && done(*replay)) return replay;
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  quaverlin::testing::TempDir temp;
  PtyManager manager;
};

// Bracketed paste set at the start, then more output than the live scrollback
// keeps: the replay sets it first, though the bytes that set it are gone.
TEST_F(LiveReplayTest, AModeSetBeforeTheKeptOutputIsSetFirst) {
  spawn("long", R"(printf '\033[?2004h'; head -c 3000000 /dev/zero | tr '\0' x; sleep 30)");
  const auto replay = replay_when("long", [](const LiveReplay& r) { return r.output.end >= 3000008; });
  ASSERT_TRUE(replay) << "the output did not all come";
  ASSERT_EQ(replay->output.bytes.find('\x1b'), std::string::npos) << "the kept part still holds the sequence";
  EXPECT_FALSE(replay->ended);
  const std::string bytes = replayed_bytes({}, *replay);
  EXPECT_TRUE(bytes.starts_with("\x1b[!p\x1b[?2004hxxxx")) << bytes.substr(0, 40);
  EXPECT_EQ(bytes.size(), replay->output.bytes.size() + 12);
  // After output that left the same modes, nothing is added.
  const InputModes paste = input_modes_of("\x1b[?2004h");
  EXPECT_EQ(replayed_bytes(paste, *replay), replay->output.bytes);
}

// A run that ended leaves none of its modes to whatever follows it.
TEST_F(LiveReplayTest, TheModesOfAnEndedRunAreClearedAfterIt) {
  spawn("ended", R"(printf 'menu\033[?1000;1006h')");
  const auto replay = replay_when("ended", [](const LiveReplay& r) { return r.ended && r.output.end >= 17; });
  ASSERT_TRUE(replay) << "the run did not end";
  const std::string bytes = replayed_bytes({}, *replay);
  EXPECT_EQ(bytes, "\x1b[!p\x1b[?1000h\x1b[?1006hmenu\x1b[?1000;1006h\x1b[!p\x1b[?1000l\x1b[?1006l");
  EXPECT_EQ(input_modes_of(bytes), InputModes{});
}

}  // namespace
}  // namespace quaverlin::terminal
