#pragma once
// The limits of remote work (remote_deadline.hpp) for a git command line that
// talks to a remote itself, as a clone does. git's transports run in its own
// processes, out of reach of the sockets this thread's guard watches, so git
// is told the limits instead:
// - the silence limit in force, as git's HTTP low-speed limit: an http or
//   https transfer that moves less than a byte a second (as curl measures
//   it, over its last few seconds, counting what the answers hold but not
//   their headers, which a remote sends at once) for the whole limit is
//   ended by git itself. A server sends little while it builds a pack: only
//   its keep-alive, 5 bytes every 5 s or so, which curl counts as under a
//   byte a second. So the run must ask for progress (`--progress`), which
//   the server then sends while it counts and compresses. What is still cut
//   is a server that works for the whole limit with no progress to show (a
//   hook of its own in place of its pack builder, a single object it
//   compresses that long), and a connection or TLS handshake that goes
//   silent is not cut at the limit at all: curl waits up to its own 300 s
//   for those, then gives up with a time-out (`timed_out` below). An ssh or
//   git:// remote runs in programs whose settings are not changed here:
//   only the stop and the total limit end one that went silent;
// - the guard's stop, asked every tenth of a second while git runs;
// - the guard's total limit, when it comes before the run's own.
// git's progress is a line a second or so: over a run of hours far below
// the process runner's output limit, which would end the run.

#include <chrono>
#include <string>
#include <string_view>

#include "environment/git_cli.hpp"
#include "platform/process.hpp"

namespace quaverlin::environment {

struct RemoteGitLimits {
  // The silence limit git was given, in its whole seconds.
  std::chrono::seconds silence{0};
  // The remote is reached over http or https, where curl's words are git's
  // to report; over ssh the remote's own words come unmarked.
  bool over_http = false;
};

// Puts this thread's limits on `run`, which reaches the remote at `url`; a
// `keep_running` the run has is still asked, after the stop.
RemoteGitLimits limit_remote_git_run(GitRun& run, std::string_view url);

// How a run under those limits ended.
enum class RemoteGitEnd {
  other,      // by itself, by its own keep_running or its time limit
  silent,     // git ended the transfer for the remote's silence
  timed_out,  // curl gave up waiting: to connect, for the TLS handshake...
  stopped,    // the guard's stop asked it to end
};
// Asked on the thread that ran it, while its guard lives. Only git's own
// report of curl's failure counts, never what the remote says.
RemoteGitEnd remote_git_end(const platform::ProcessOutput& out, const RemoteGitLimits& limits);

// "the remote sent nothing for 120 s".
std::string remote_silence_text(const RemoteGitLimits& limits);

// What git said on its standard error without its progress: every line,
// the remote's explanations and ssh's own words included, but its progress
// meters (each line it kept rewriting at its last state, and none that is
// still a meter).
std::string remote_git_said(std::string_view stderr_text);

}  // namespace quaverlin::environment
