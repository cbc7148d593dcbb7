/*
 * Checks how escape sequences are removed from terminal text and how a StateDetector moves between
 * working, idle and permission. The detector is handed the time with each output, resize and
 * timeout check, so seconds pass by adding to `t0` and no test sleeps. Its calls give a state when
 * there is one to report and an empty optional otherwise. Most detector tests first bring it to
 * idle with one character of output and a timeout check 3 s later.
 */
#include "terminal/agent_state.hpp"

#include <gtest/gtest.h>

namespace quaverlin::terminal {
namespace {

using namespace std::chrono_literals;

// `name` becomes the suffix of the generated test's name, so it has to be unique and free of
// spaces and punctuation.
struct StripCase {
  std::string name;
  std::string input;
  std::string expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

class StripAnsiTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripAnsiTest, Strips) { EXPECT_EQ(strip_ansi_escapes(GetParam().input), GetParam().expected); }

// A cursor movement leaves one space, however far it goes, so that words drawn apart do not run
// together: `a`, five columns forward, `b` gives "a b". No second space follows one already there.
// Titles and unfinished sequences leave nothing.
INSTANTIATE_TEST_SUITE_P(
    Sequences, StripAnsiTest,
    ::testing::Values(StripCase{"Colour", "\x1b[31mred\x1b[0m", "red"},
                      StripCase{"CursorForward", "a\x1b[5Cb", "a b"},
                      StripCase{"CursorPositionAlone", "\x1b[H", " "},
                      StripCase{"NoDoubleSpace", "a \x1b[H", "a "},
                      StripCase{"TitleBel", "x\x1b]0;title\x07y", "xy"},
                      StripCase{"TitleEscBackslash", "x\x1b]0;title\x1b\\y", "xy"},
                      StripCase{"UnterminatedTitle", "x\x1b]0;title", "x"},
                      // An escape with intermediate bytes goes up to its final byte.
                      StripCase{"CharsetSelect", "\x1b(Bx", "x"},
                      StripCase{"CharsetAfterPrompt", "Proceed?\x1b(B\x1b[m", "Proceed?"},
                      StripCase{"TwoIntermediates", "\x1b$)Ax", "x"},
                      StripCase{"LineAttribute", "\x1b#6x", "x"},
                      StripCase{"UnfinishedCharset", "x\x1b(", "x"},
                      StripCase{"KeypadMode", "\x1b=x", "x"},
                      StripCase{"LoneEscAtEnd", "ok\x1b", "ok"},
                      StripCase{"ControlCharactersKept", "a\rb\x08", "a\rb\x08"}),
    [](const auto& info) { return info.param.name; });

using Instant = StateDetector::Instant;

TEST(StateDetector, QuietAfterOutputIsIdleOrPermission) {
  const Instant t0{};
  struct Case {
    std::string output;
    AgentState expected;
  };
  // Two numbered lines read as a choice to make, a single one as plain output.
  for (const auto& c : {Case{"building the project\n", AgentState::idle}, Case{"Shall I go on?\n", AgentState::permission},
                        Case{"1. yes\n2. no\n", AgentState::permission}, Case{"10) only one\n", AgentState::idle},
                        // The question is the last text, whatever escapes end it.
                        Case{"Proceed?\x1b(B\x1b[m", AgentState::permission}}) {
    StateDetector detector("codex", t0);
    EXPECT_FALSE(detector.check_idle_timeout(t0 + 10s)) << "no output seen yet";
    detector.process_output(c.output, t0);
    // The limit is exclusive: exactly 2000 ms of quiet reports nothing, 2001 ms does.
    EXPECT_FALSE(detector.check_idle_timeout(t0 + 2000ms));
    EXPECT_EQ(detector.check_idle_timeout(t0 + 2001ms), c.expected) << c.output;
  }
}

TEST(StateDetector, PermissionPatternsDependOnTheAgent) {
  const Instant t0{};
  StateDetector claude("claude-code", t0);
  EXPECT_EQ(claude.process_output("Do you want to edit main.cpp?", t0), AgentState::permission);
  StateDetector codex("codex", t0);
  // The prompt arrives in two pieces, and permission is reported with the second, at once and
  // without any quiet time.
  EXPECT_EQ(codex.process_output("Allow this command", t0), std::nullopt);
  EXPECT_EQ(codex.process_output(" or Deny it", t0), AgentState::permission);
  // Any input answers the question.
  EXPECT_EQ(codex.note_input(false), AgentState::working);
}

TEST(StateDetector, ClaudePromptLineMeansIdle) {
  const Instant t0{};
  StateDetector claude("claude-code", t0);
  // The `>` is wrapped in bold escapes, so the prompt line is only recognised if they are
  // disregarded.
  EXPECT_EQ(claude.process_output("done.\n\x1b[1m>\x1b[0m ", t0), AgentState::idle);
}

TEST(StateDetector, IdleWakesOnlyAfterEightyVisibleCharacters) {
  const Instant t0{};
  StateDetector detector("codex", t0);
  detector.process_output("x", t0);
  ASSERT_EQ(detector.check_idle_timeout(t0 + 3s), AgentState::idle);
  const Instant t1 = t0 + 4s;
  // The count runs across calls: 79 characters are one short, and a single one a second later
  // makes 80.
  EXPECT_FALSE(detector.process_output(std::string(79, 'a'), t1));
  EXPECT_EQ(detector.process_output("b", t1 + 1s), AgentState::working);

  // Back to idle for the second half: the last output came at t1 + 1s, nine seconds earlier.
  ASSERT_EQ(detector.check_idle_timeout(t1 + 10s), AgentState::idle);
  const Instant t2 = t1 + 11s;
  EXPECT_FALSE(detector.process_output(std::string(79, 'a'), t2));
  // After more than 3 seconds without visible output the count starts again.
  EXPECT_FALSE(detector.process_output("b", t2 + 3001ms));
}

TEST(StateDetector, RedrawRightAfterAResizeKeepsIdle) {
  const Instant t0{};
  StateDetector detector("codex", t0);
  detector.process_output("x", t0);
  ASSERT_EQ(detector.check_idle_timeout(t0 + 3s), AgentState::idle);
  detector.note_resize(t0 + 5s);
  // 200 characters would be enough to wake it, but they come 1 s after the resize and pass for a
  // redraw. The same amount 1.5 s after it counts as work.
  EXPECT_FALSE(detector.process_output(std::string(200, 'r'), t0 + 6s));
  EXPECT_EQ(detector.process_output(std::string(200, 'r'), t0 + 6500ms), AgentState::working);
}

TEST(StateDetector, InputAndTyping) {
  const Instant t0{};
  StateDetector detector("codex", t0);
  detector.process_output("x", t0);
  ASSERT_EQ(detector.check_idle_timeout(t0 + 3s), AgentState::idle);
  // From idle this call reports nothing, whereas it answers a pending permission question with
  // working.
  EXPECT_FALSE(detector.note_input(false));
  EXPECT_EQ(detector.note_user_typing(), AgentState::working);
  // Already working since the call before, so there is no change to report.
  EXPECT_FALSE(detector.note_user_typing());
}

}  // namespace
}  // namespace quaverlin::terminal
