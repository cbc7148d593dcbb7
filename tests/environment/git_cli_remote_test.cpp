// The limits of remote work as a git command line is given them: the
// silence limit in git's whole seconds, and how a run's end is read. Only
// git's own words about a transfer gone too slow count as the remote's
// silence, never the remote's words that git passes on.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "environment/git_cli_remote.hpp"
#include "environment/remote_deadline.hpp"

namespace quaverlin::environment {
namespace {

using namespace std::chrono_literals;

TEST(GitCliRemoteLimits, GitGetsTheSilenceLimitInWholeSecondsNeverNone) {
  struct Case {
    RemoteDeadline::Clock::duration silence;
    const char* seconds;
  };
  const Case cases[] = {{300ms, "1"}, {2500ms, "3"}, {120s, "120"}};
  for (const auto& c : cases) {
    const RemoteDeadline limits(kNoRemoteTotalLimit, {}, c.silence);
    GitRun run;
    const auto given = limit_remote_git_run(run);
    EXPECT_EQ(run.env.at("GIT_HTTP_LOW_SPEED_TIME"), c.seconds);
    EXPECT_EQ(run.env.at("GIT_HTTP_LOW_SPEED_LIMIT"), "1");
    EXPECT_EQ(remote_silence_text(given), std::string("the remote sent nothing for ") + c.seconds + " s");
  }
}

TEST(GitCliRemoteLimits, TheStopAndTheRunsOwnWatchBothEndIt) {
  std::stop_source stop;
  const RemoteDeadline limits(kNoRemoteTotalLimit, stop.get_token(), 1s);
  bool own_says = true;
  GitRun run;
  run.keep_running = [&] { return own_says; };
  run.timeout = std::chrono::hours(1);
  limit_remote_git_run(run);
  EXPECT_TRUE(run.keep_running());
  own_says = false;
  EXPECT_FALSE(run.keep_running());
  platform::ProcessOutput ended_by_own;
  ended_by_own.stopped = true;
  EXPECT_EQ(remote_git_end(ended_by_own), RemoteGitEnd::other);
  own_says = true;
  stop.request_stop();
  EXPECT_FALSE(run.keep_running());
  EXPECT_EQ(remote_git_end(ended_by_own), RemoteGitEnd::stopped);
  EXPECT_LE(run.watch_interval, 100ms);
  EXPECT_EQ(run.timeout, std::chrono::hours(1));  // the guard's total limit comes later
}

TEST(GitCliRemoteLimits, TheGuardsEarlierTotalLimitShortensTheRunsOwn) {
  const RemoteDeadline limits(10s, {}, 1s);
  GitRun run;
  run.timeout = std::chrono::hours(2);
  limit_remote_git_run(run);
  ASSERT_TRUE(run.timeout);
  EXPECT_LE(*run.timeout, 10s);
  EXPECT_GT(*run.timeout, 0ms);
}

TEST(GitCliRemoteLimits, OnlyGitsOwnWordsOfATransferGoneTooSlowAreTheRemotesSilence) {
  struct Case {
    const char* stderr_text;
    RemoteGitEnd end;
  };
  const Case cases[] = {
      {"fatal: unable to access 'http://127.0.0.1:9/a.git/': Operation too slow. Less than 1 bytes/sec transferred "
       "the last 120 seconds\n",
       RemoteGitEnd::silent},
      {"error: RPC failed; curl 28 Operation too slow. Less than 1 bytes/sec transferred the last 5 seconds\n"
       "fatal: expected 'packfile'\n",
       RemoteGitEnd::silent},
      {"remote: Operation too slow. Less than 1 bytes/sec transferred the last 5 seconds\n"
       "fatal: the remote end hung up unexpectedly\n",
       RemoteGitEnd::other},
      {"fatal: repository 'http://127.0.0.1:9/a.git/' not found\n", RemoteGitEnd::other},
  };
  for (const auto& c : cases) {
    platform::ProcessOutput out;
    out.exit_code = 128;
    out.stderr_text = c.stderr_text;
    EXPECT_EQ(remote_git_end(out), c.end) << c.stderr_text;
  }
}

}  // namespace
}  // namespace quaverlin::environment
