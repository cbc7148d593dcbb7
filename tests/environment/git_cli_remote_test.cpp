// The limits of remote work as a git command line is given them: the
// silence limit in git's whole seconds, and how a run's end is read. Only
// git's own report of curl's failure counts as the remote's silence or as
// curl giving up, never the remote's words that git passes on.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "environment/git_cli_remote.hpp"
#include "environment/remote_deadline.hpp"

namespace quaverlin::environment {
namespace {

using namespace std::chrono_literals;

// Checks how a deadline becomes settings on a git run and how the finished run is then judged.
// limit_remote_git_run changes the GitRun in place and returns a value that remote_silence_text
// and remote_git_end read, so it has to come before both. Process results are filled in by hand,
// so each verdict rests on a chosen stop flag, URL or stderr text. remote_git_said needs no limits
// and works on stderr text alone.
constexpr std::string_view kUrl = "http://127.0.0.1:9/a.git";

TEST(GitCliRemoteLimits, GitGetsTheSilenceLimitInWholeSecondsNeverNone) {
  struct Case {
    RemoteDeadline::Clock::duration silence;
    const char* seconds;
  };
  // Parts of a second round up: 300ms gives 1 and 2500ms gives 3, while 120s stays 120. Cutting
  // down would turn 300ms into 0, which switches the low speed check off.
  const Case cases[] = {{300ms, "1"}, {2500ms, "3"}, {120s, "120"}};
  for (const auto& c : cases) {
    const RemoteDeadline limits(kNoRemoteTotalLimit, {}, c.silence);
    GitRun run;
    const auto given = limit_remote_git_run(run, kUrl);
    EXPECT_EQ(run.env.at("GIT_HTTP_LOW_SPEED_TIME"), c.seconds);
    // At one byte per second as the floor, a slow transfer that still moves data does not count as
    // silence.
    EXPECT_EQ(run.env.at("GIT_HTTP_LOW_SPEED_LIMIT"), "1");
    // The message names the rounded figure that git was given, so 300ms reads as 1 s.
    EXPECT_EQ(remote_silence_text(given), std::string("the remote sent nothing for ") + c.seconds + " s");
  }
}

TEST(GitCliRemoteLimits, TheStopAndTheRunsOwnWatchBothEndIt) {
  std::stop_source stop;
  const RemoteDeadline limits(kNoRemoteTotalLimit, stop.get_token(), 1s);
  bool own_says = true;
  GitRun run;
  // Set before the limits are applied, because the call wraps this check with the stop token's.
  // The capture by reference lets later changes of own_says show through the wrapper.
  run.keep_running = [&] { return own_says; };
  run.timeout = std::chrono::hours(1);
  const auto given = limit_remote_git_run(run, kUrl);
  EXPECT_TRUE(run.keep_running());
  own_says = false;
  EXPECT_FALSE(run.keep_running());
  platform::ProcessOutput ended_by_own;
  ended_by_own.stopped = true;
  // The same output is judged twice. A stopped run counts as stopped by the caller only once the
  // token has been triggered; until then its own watch ended it, which is other.
  EXPECT_EQ(remote_git_end(ended_by_own, given), RemoteGitEnd::other);
  own_says = true;
  stop.request_stop();
  EXPECT_FALSE(run.keep_running());
  EXPECT_EQ(remote_git_end(ended_by_own, given), RemoteGitEnd::stopped);
  EXPECT_LE(run.watch_interval, 100ms);
  EXPECT_EQ(run.timeout, std::chrono::hours(1));  // the guard's total limit comes later
}

TEST(GitCliRemoteLimits, TheGuardsEarlierTotalLimitShortensTheRunsOwn) {
  const RemoteDeadline limits(10s, {}, 1s);
  GitRun run;
  run.timeout = std::chrono::hours(2);
  limit_remote_git_run(run, kUrl);
  ASSERT_TRUE(run.timeout);
  // A range, not an exact value, since time may already have run off the ten seconds when the run
  // gets its timeout.
  EXPECT_LE(*run.timeout, 10s);
  EXPECT_GT(*run.timeout, 0ms);
}

TEST(GitCliRemoteLimits, OnlyGitsOwnReportOfCurlsFailureCountsAsSilenceOrATimeOut) {
  struct Case {
    const char* stderr_text;
    RemoteGitEnd end;
    // The URL the run is given, which decides whether stderr can be trusted as git's own; it need
    // not match the one quoted in stderr_text.
    const char* url = "http://127.0.0.1:9/a.git";
  };
  // The curl code alone does not settle the verdict: code 28 with "Operation too slow" is silent,
  // code 28 with "Failed to connect" is timed_out, and code 56 is other.
  const Case cases[] = {
      {"fatal: unable to access 'http://127.0.0.1:9/a.git/': Operation too slow. Less than 1 bytes/sec transferred "
       "the last 5 seconds\n",
       RemoteGitEnd::silent},
      {"error: RPC failed; curl 28 Operation too slow. Less than 1 bytes/sec transferred the last 5 seconds\n"
       "fatal: expected 'packfile'\n",
       RemoteGitEnd::silent},
      // After progress, which rewrites its line, with no line end between.
      {"Cloning into bare repository 'a.git'...\nReceiving objects:  45% (45/100)\r"
       "error: RPC failed; curl 28 Operation too slow. Less than 1 bytes/sec transferred the last 5 seconds\n",
       RemoteGitEnd::silent},
      // A URL that holds the separator itself.
      {"fatal: unable to access 'http://127.0.0.1:9/x': b/': Operation too slow. Less than 1 bytes/sec transferred "
       "the last 5 seconds\n",
       RemoteGitEnd::silent},
      // Another limit than the one given is not this run's.
      {"fatal: unable to access 'http://127.0.0.1:9/a.git/': Operation too slow. Less than 1 bytes/sec transferred "
       "the last 120 seconds\n",
       RemoteGitEnd::other},
      {"fatal: unable to access 'https://127.0.0.1:9/a.git/': Connection timed out after 300001 milliseconds\n",
       RemoteGitEnd::timed_out},
      {"fatal: unable to access 'https://127.0.0.1:9/a.git/': Failed to connect to 127.0.0.1 port 9 after 130000 ms: "
       "Connection timed out\n",
       RemoteGitEnd::timed_out},
      {"fatal: unable to access 'https://127.0.0.1:9/a.git/': SSL connection timeout\n", RemoteGitEnd::timed_out},
      {"error: RPC failed; curl 28 Failed to connect\nfatal: expected flush after ref listing\n",
       RemoteGitEnd::timed_out},
      {"error: RPC failed; curl 56 Recv failure: Connection reset by peer\n", RemoteGitEnd::other},
      // The remote's words, which git passes on.
      {"remote: Operation too slow. Less than 1 bytes/sec transferred the last 5 seconds\n"
       "fatal: the remote end hung up unexpectedly\n",
       RemoteGitEnd::other},
      {"fatal: remote error: Operation too slow. Less than 1 bytes/sec transferred the last 5 seconds\n",
       RemoteGitEnd::other},
      {"fatal: remote error: unable to access 'x': Connection timed out\n", RemoteGitEnd::other},
      // Over ssh the remote's own words come unmarked.
      {"fatal: unable to access 'x': Operation too slow. Less than 1 bytes/sec transferred the last 5 seconds\n",
       RemoteGitEnd::other, "ssh://git@127.0.0.1:9/a.git"},
      {"fatal: repository 'http://127.0.0.1:9/a.git/' not found\n", RemoteGitEnd::other},
  };
  for (const auto& c : cases) {
    // Has to agree with "the last 5 seconds" in the table, as the verdict compares the reported
    // seconds with this limit.
    const RemoteDeadline limits(kNoRemoteTotalLimit, {}, 5s);
    GitRun run;
    const auto given = limit_remote_git_run(run, c.url);
    platform::ProcessOutput out;
    // Git's usual exit code for a fatal error, the same for every case, so that only the text and
    // the URL can change the verdict.
    out.exit_code = 128;
    out.stderr_text = c.stderr_text;
    EXPECT_EQ(remote_git_end(out, given), c.end) << c.stderr_text;
  }
}

TEST(GitCliRemoteLimits, WhatGitSaidLeavesItsProgressOut) {
  struct Case {
    const char* stderr_text;
    const char* said;
  };
  // A carriage return ends a piece just as a line feed does. In the first case "Receiving objects:
  // 10% (1/10)" is dropped and the error after it is kept whole. The "remote:" prefix is not what
  // marks progress: the finished count goes, yet "remote: Not allowed" stays.
  const Case cases[] = {
      {"Cloning into 'a'...\nremote: Counting objects:  50% (1/2)\rremote: Counting objects: 100% (2/2), done.\n"
       "Receiving objects:  10% (1/10)\rerror: RPC failed; curl 18 transfer closed\nfatal: early EOF\n",
       "Cloning into 'a'...\nerror: RPC failed; curl 18 transfer closed\nfatal: early EOF\n"},
      {"Cloning into 'a'...\nremote: Counting objects:  50% (1/2)\rremote: Counting objects: 100% (2/2), done.\n"
       "remote: Not allowed\nfatal: the remote end hung up unexpectedly\n",
       "Cloning into 'a'...\nremote: Not allowed\nfatal: the remote end hung up unexpectedly\n"},
      // ssh's own words, and a forge's over ssh, come with no prefix.
      {"Cloning into 'a'...\nERROR: Repository not found.\nfatal: Could not read from remote repository.\n",
       "Cloning into 'a'...\nERROR: Repository not found.\nfatal: Could not read from remote repository.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_git_said(c.stderr_text), c.said) << c.stderr_text;
}

}  // namespace
}  // namespace quaverlin::environment
