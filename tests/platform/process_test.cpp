/*
 * Runs real programs through run_process and checks how they ended, what they wrote and what they
 * were given. Most tests build a ProcessSpec, often with shell(), and hand it to run_ok(), which
 * records a failed run and returns the output for further checks. The scripts rely on common Unix
 * tools and in places on /proc. Where a script starts a background sleep and prints its pid, the
 * test reads that pid back to check or kill the process. Sleeps of 30 seconds against bounds of 5
 * show that a run did not wait for them.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.hpp"
#include "process_test_support.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ProcessSpec shell(std::string script) { return ProcessSpec{.program = "sh", .args = {"-c", std::move(script)}}; }

// A run that gives an error is recorded but does not stop the test: the caller goes on with a
// default ProcessOutput, so its own checks may fail as well. The first failure is the one to read.
ProcessOutput run_ok(const ProcessSpec& spec) {
  auto output = run_process(spec);
  EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().text());
  return output ? *output : ProcessOutput{};
}

struct EndCase {
  std::string script;
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool success;
};

TEST(RunProcess, ReportsHowTheProgramEnded) {
  // Each row expects either an exit code or a signal. $$ is the shell's own pid, so the started
  // program itself dies of the signal; had only a child of the shell died, the shell would exit
  // with a code such as 143 (128 + 15).
  const EndCase cases[] = {
      {"exit 0", 0, std::nullopt, true},
      {"exit 3", 3, std::nullopt, false},
      {"exit 255", 255, std::nullopt, false},
      {"kill -TERM $$", std::nullopt, SIGTERM, false},
      {"kill -KILL $$", std::nullopt, SIGKILL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto output = run_ok(shell(c.script));
    EXPECT_EQ(output.exit_code, c.exit_code);
    EXPECT_EQ(output.signal, c.signal);
    EXPECT_EQ(output.success(), c.success);
    EXPECT_FALSE(output.timed_out);
  }
}

TEST(RunProcess, CapturesStandardOutputAndErrorApart) {
  // The last text has no newline, so the capture may neither trim the output nor complete its last
  // line.
  const auto output = run_ok(shell("echo out; echo err >&2; printf 'no newline'"));
  EXPECT_EQ(output.stdout_text, "out\nno newline");
  EXPECT_EQ(output.stderr_text, "err\n");
}

TEST(RunProcess, PassesArgumentsWithoutAShell) {
  // printf repeats its format for each argument left: four arguments give four bars, and the empty
  // last one gives the double bar at the end. A shell in between would expand $HOME and run the
  // echo.
  ProcessSpec spec{.program = "printf", .args = {"%s|", "two words", "$HOME", "; echo hi", ""}};
  EXPECT_EQ(run_ok(spec).stdout_text, "two words|$HOME|; echo hi||");
}

TEST(RunProcess, ReadsLargeOutputOnBothStreamsAtOnce) {
  // Both streams are far beyond a pipe's buffer and written at the same time:
  // reading one after the other would stall the program for ever.
  const auto output = run_ok(shell("head -c 3000000 /dev/zero | tr '\\0' e >&2 & head -c 4000000 /dev/zero | tr '\\0' o; wait"));
  EXPECT_TRUE(output.success());
  // The sizes differ so that swapped streams would show, and the searches below find any byte that
  // strayed into the wrong stream.
  EXPECT_EQ(output.stdout_text.size(), 4000000u);
  EXPECT_EQ(output.stderr_text.size(), 3000000u);
  EXPECT_EQ(output.stdout_text.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(output.stderr_text.find_first_not_of('e'), std::string::npos);
}

TEST(RunProcess, WritesStandardInputWhileReadingOutput) {
  std::string input;
  // About 2.3 million bytes, far beyond a pipe's buffer. cat writes while it reads, so sending all
  // the input before reading would leave both sides blocked. The numbered lines make a lost or
  // reordered piece visible.
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  ProcessSpec spec{.program = "cat", .stdin_text = input};
  const auto output = run_ok(spec);
  EXPECT_TRUE(output.success());
  EXPECT_EQ(output.stdout_text, input);
}

TEST(RunProcess, StandardInputIsEmptyWithoutText) {
  // cat ends only at the end of its input, so it must be given one whether the text is unset or
  // empty.
  EXPECT_EQ(run_ok(ProcessSpec{.program = "cat"}).stdout_text, "");
  EXPECT_EQ(run_ok(ProcessSpec{.program = "cat", .stdin_text = ""}).stdout_text, "");
}

TEST(RunProcess, AProgramThatIgnoresItsInputStillFinishes) {
  // true exits without reading, so the input loses its reader. That must not make the run fail,
  // nor may a SIGPIPE from the writing end the test program.
  ProcessSpec spec{.program = "true", .stdin_text = std::string(5'000'000, 'x')};
  const auto output = run_ok(spec);
  EXPECT_TRUE(output.success());
}

TEST(RunProcess, RunsInItsOwnProcessGroup) {
  // The shell prints its pid and its process group id.
  const auto output = run_ok(shell("echo $$ $(cut -d' ' -f5 /proc/$$/stat)"));
  // Field 5 of the stat line is the process group. Cutting at spaces works because the command
  // name in field 2, sh, has none.
  std::istringstream fields(output.stdout_text);
  pid_t pid = 0, group = 0;
  fields >> pid >> group;
  // A pid equal to its group id marks the leader of a group.
  EXPECT_EQ(pid, group);
  EXPECT_NE(group, ::getpgrp());

  auto same_group = shell("cut -d' ' -f5 /proc/$$/stat");
  same_group.own_process_group = false;
  EXPECT_EQ(std::stoi(run_ok(same_group).stdout_text), ::getpgrp());
}

TEST(RunProcess, TimeOutEndsTheWholeGroup) {
  // The shell starts a grandchild and then waits; both must end at the time-out.
  ProcessSpec spec = shell("sleep 30 & echo $!; sleep 30");
  // Long enough for the shell to print the grandchild's pid first; output from before the time-out
  // is kept and read below.
  spec.timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto output = run_ok(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(output.timed_out);
  EXPECT_FALSE(output.success());
  EXPECT_EQ(output.signal, SIGTERM);
  EXPECT_EQ(output.status_text(), "timed out");
  const pid_t grandchild = std::stoi(output.stdout_text);
  // The grandchild is no child of this program and cannot be waited for with waitpid, so its state
  // is polled by pid.
  EXPECT_TRUE(test::wait_until_ended(grandchild));
}

TEST(RunProcess, TimeOutKillsAProgramThatIgnoresTerminate) {
  // An ignored signal stays ignored in children and across exec, so the shell and both sleeps
  // outlast SIGTERM. SIGKILL cannot be ignored and is due about 400 ms after the start: 200 ms
  // time-out plus 200 ms grace.
  ProcessSpec spec = shell("trap '' TERM; echo ready; sleep 30 & sleep 30");
  spec.timeout = 200ms;
  spec.terminate_grace = 200ms;
  const auto started = std::chrono::steady_clock::now();
  const auto output = run_ok(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(output.timed_out);
  EXPECT_EQ(output.signal, SIGKILL);
  EXPECT_EQ(output.stdout_text, "ready\n");
}

TEST(RunProcess, DoesNotWaitForWhatTheProgramLeftRunning) {
  // The background sleep keeps the output pipes open after the shell exits.
  const auto started = std::chrono::steady_clock::now();
  const auto output = run_ok(shell("sleep 30 & echo $!"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(output.success());
  // The pid arrives although the pipe never reached its end, so what was written before the shell
  // exited is not lost.
  const pid_t left_behind = std::stoi(output.stdout_text);
  ::kill(left_behind, SIGKILL);
}

TEST(RunProcess, AProgramThatEndedInTimeIsNotTimedOutWhileItsOutputDrains) {
  // The shell ends at once; the sleep it leaves holds the output open past the
  // time-out, which must not turn the finished run into a timed-out one.
  ProcessSpec spec = shell("sleep 30 & echo $!");
  // Well inside the second that output is left to drain after the end.
  spec.timeout = 500ms;
  const auto output = run_ok(spec);
  EXPECT_FALSE(output.timed_out);
  EXPECT_TRUE(output.success()) << output.status_text();
  const pid_t left_behind = std::stoi(output.stdout_text);
  // A time-out would have ended the whole group, so a sleep that still runs shows that none was
  // acted on.
  EXPECT_TRUE(test::process_running(left_behind));
  ::kill(left_behind, SIGKILL);
}

TEST(RunProcess, SetsRemovesAndClearsEnvironment) {
  testing::ScopedEnv outer("QUAVERLIN_TEST_INHERITED", "from parent");
  outer.set("QUAVERLIN_TEST_REMOVED", "gone");

  ProcessSpec spec{.program = "env"};
  spec.env = {{"QUAVERLIN_TEST_SET", "a=b c"}, {"QUAVERLIN_TEST_INHERITED", "overridden"}};
  spec.env_remove = {"QUAVERLIN_TEST_REMOVED"};
  const auto inherited = run_ok(spec).stdout_text;
  // The newline in the searched text pins down the end of the value, here one with an equals sign
  // and a space.
  EXPECT_NE(inherited.find("QUAVERLIN_TEST_SET=a=b c\n"), std::string::npos);
  EXPECT_NE(inherited.find("QUAVERLIN_TEST_INHERITED=overridden\n"), std::string::npos);
  EXPECT_EQ(inherited.find("QUAVERLIN_TEST_REMOVED"), std::string::npos);
  // PATH is not named in the spec, so finding it shows that the rest of the environment is
  // inherited.
  EXPECT_NE(inherited.find("PATH="), std::string::npos);

  // The full path needs no lookup, as the cleared environment has no PATH. Comparing the whole
  // output shows that nothing else got through.
  ProcessSpec cleared{.program = "/usr/bin/env", .env_clear = true, .env = {{"ONLY", "this"}}};
  EXPECT_EQ(run_ok(cleared).stdout_text, "ONLY=this\n");
}

TEST(RunProcess, RunsInTheGivenFolder) {
  testing::TempEnv env;
  ProcessSpec spec{.program = "pwd", .cwd = env.root()};
  // The temporary folder may be reached through a link, while pwd prints the resolved path.
  EXPECT_EQ(run_ok(spec).stdout_text, fs::canonical(env.root()).string() + "\n");
}

TEST(RunProcess, LooksTheProgramUpOnThePathTheChildGets) {
  testing::TempEnv env;
  const fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  // The unnamed stream closes at the end of the statement. This matters, since Linux refuses to
  // run a file that is still open for writing.
  std::ofstream(bin / "quaverlin-fake") << "#!/bin/sh\necho fake \"$@\"\n";
  fs::permissions(bin / "quaverlin-fake", fs::perms::owner_all);

  ProcessSpec spec{.program = "quaverlin-fake", .args = {"x"}};
  // The script's folder is only on the PATH set here, so a lookup on the test program's own PATH
  // would miss it.
  spec.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  EXPECT_EQ(run_ok(spec).stdout_text, "fake x\n");
}

TEST(RunProcess, FindsRelativeNamesInTheFolderTheChildStartsIn) {
  // A relative PATH entry (an empty one is the current folder) and a relative
  // program path mean the child's folder, where the program is run; the folder
  // of the application plays no part.
  testing::TempEnv env;
  const fs::path work = env.root() / "work";
  fs::create_directories(work / "bin");
  std::ofstream(work / "quaverlin-fake") << "#!/bin/sh\necho in work\n";
  std::ofstream(work / "bin" / "quaverlin-fake") << "#!/bin/sh\necho in work/bin\n";
  fs::permissions(work / "quaverlin-fake", fs::perms::owner_all);
  fs::permissions(work / "bin" / "quaverlin-fake", fs::perms::owner_all);
  struct Case {
    std::string program;
    std::string path;
    const char* expected;
  };
  // Both scripts have the same name but print different text, so the output tells which one ran.
  // In the second row the empty entry between the two colons stands for the work folder; in the
  // last two the slash rules out a PATH search.
  const Case cases[] = {
      {"quaverlin-fake", "bin:/usr/bin:/bin", "in work/bin\n"},
      {"quaverlin-fake", "/usr/bin::/bin", "in work\n"},
      {"./quaverlin-fake", "/usr/bin:/bin", "in work\n"},
      {"bin/quaverlin-fake", "/usr/bin:/bin", "in work/bin\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " with PATH " + c.path);
    ProcessSpec spec{.program = c.program, .cwd = work};
    spec.env["PATH"] = c.path;
    EXPECT_EQ(run_ok(spec).stdout_text, c.expected);
  }
}

TEST(RunProcess, OutputBeyondTheLimitIsCutMarkedAndEndsTheProgram) {
  struct LimitCase {
    std::string name;
    std::string script;
    bool truncated;
  };
  // The first two never end by themselves. The last pads a zero to 1000 digits, which is exactly
  // the limit and still counts as within it.
  const LimitCase cases[] = {
      {"endless output", "while :; do echo 0123456789; done", true},
      {"endless errors", "while :; do echo 0123456789 >&2; done", true},
      {"just under", "printf '%01000d' 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec = shell(c.script);
    spec.output_limit = 1000;
    // Only a fallback: the checks below want the limit, not the time-out, to end the program.
    spec.timeout = 20s;
    const auto started = std::chrono::steady_clock::now();
    const auto output = run_ok(spec);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(output.output_truncated, c.truncated);
    EXPECT_FALSE(output.timed_out);
    EXPECT_LE(output.stdout_text.size(), 1000u);
    EXPECT_LE(output.stderr_text.size(), 1000u);
    EXPECT_EQ(output.success(), !c.truncated);
    if (c.truncated) {
      // One stream stays empty in each endless case, so the sum covers both. Lines are 11 bytes
      // long: 90 of them make 990, and the ten digits of the next fill the 1000.
      EXPECT_EQ(output.stdout_text.size() + output.stderr_text.size(), 1000u);
      EXPECT_EQ(output.status_text(), "output over 1000 bytes");
    }
  }
}

// Output written in one go as the program ends can come with the pipes' end
// in one read: the cut is noted all the same. Whether it does depends on
// when the reader wakes, so the program is run a number of times.
TEST(RunProcess, OutputPastTheLimitInTheLastReadIsCutAndMarked) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    // The pause lets the reader go idle, so that the write and the exit come close together. 1001
    // digits are one byte over the limit, the smallest excess there is.
    ProcessSpec spec = shell("sleep 0.05; printf '%01001d' 0");
    spec.output_limit = 1000;
    spec.timeout = 20s;
    const auto output = run_ok(spec);
    EXPECT_EQ(output.stdout_text.size(), 1000u);
    EXPECT_TRUE(output.output_truncated);
    EXPECT_FALSE(output.success());
  }
}


struct StartFailure {
  std::string name;
  ProcessSpec spec;
  std::string message_part;
};

TEST(RunProcess, AProgramThatCannotStartIsAnIoErrorNamingIt) {
  testing::TempEnv env;
  // Created without execute permission, so the file is found but cannot be run.
  std::ofstream(env.root() / "not-executable") << "#!/bin/sh\n";
  // In the folder case the program itself exists, so the message has to name the folder instead.
  const StartFailure cases[] = {
      {"missing on PATH", {.program = "quaverlin-no-such-program"}, "'quaverlin-no-such-program'"},
      {"missing path", {.program = (env.root() / "nothing").string()}, "nothing"},
      {"not executable", {.program = (env.root() / "not-executable").string()}, "not-executable"},
      {"bad folder", {.program = "true", .cwd = env.root() / "no-folder"}, "no-folder"},
      {"empty", {.program = ""}, "no program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly, because run_ok() would count the expected error as a test failure.
    const auto output = run_process(c.spec);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().code(), error::ErrorCode::io);
    EXPECT_NE(output.error().text().find(c.message_part), std::string::npos) << output.error().text();
  }
}

}  // namespace
}  // namespace quaverlin::platform
