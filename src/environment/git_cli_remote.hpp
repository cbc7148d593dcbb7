#pragma once
// The limits of remote work (remote_deadline.hpp) for a git command line that
// talks to a remote itself, as a clone does. git's transports run in its own
// processes, out of reach of the sockets this thread's guard watches, so git
// is told the limits instead:
// - the silence limit in force, as git's HTTP low-speed limit: a transfer
//   that moves less than a byte a second (as curl measures it, over its last
//   few seconds, counting what the answers hold but not their headers,
//   which a remote sends at once) for the whole limit is ended by git
//   itself. That is http and https only. An ssh remote runs in the user's own ssh, whose settings
//   are not changed here: only the stop and the total limit end one that
//   went silent;
// - the guard's stop, asked every tenth of a second while git runs;
// - the guard's total limit, when it comes before the run's own.

#include <chrono>
#include <string>

#include "environment/git_cli.hpp"
#include "platform/process.hpp"

namespace quaverlin::environment {

struct RemoteGitLimits {
  // The silence limit git was given, in its whole seconds.
  std::chrono::seconds silence{0};
};

// Puts this thread's limits on `run`; a `keep_running` the run has is still
// asked, after the stop.
RemoteGitLimits limit_remote_git_run(GitRun& run);

// How a run under those limits ended.
enum class RemoteGitEnd {
  other,    // by itself, by its own keep_running or its time limit
  silent,   // git ended the transfer for the remote's silence
  stopped,  // the guard's stop asked it to end
};
// Asked on the thread that ran it, while its guard lives.
RemoteGitEnd remote_git_end(const platform::ProcessOutput& out);

// "the remote sent nothing for 120 s".
std::string remote_silence_text(const RemoteGitLimits& limits);

}  // namespace quaverlin::environment
