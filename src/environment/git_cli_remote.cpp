#include "environment/git_cli_remote.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "environment/remote_deadline.hpp"

namespace quaverlin::environment {

namespace {

using namespace std::chrono_literals;

// The slowest transfer that counts as moving: any byte at all, as curl
// counts bytes per second.
constexpr int kLowSpeedBytesPerSecond = 1;

// How soon a stop ends the run.
constexpr std::chrono::milliseconds kStopWatchInterval{100};

// What curl says when the low-speed limit ended a transfer, which git
// passes on ("fatal: unable to access '…': Operation too slow. Less than 1
// bytes/sec transferred the last 120 seconds", or "error: RPC failed; curl
// 28 Operation too slow. …"). Not translated: it is curl's own text.
constexpr std::string_view kTooSlow = "Operation too slow. Less than ";

// Whether git (not the remote, whose words git prints after "remote:")
// said the transfer went too slow.
bool git_said_too_slow(std::string_view said) {
  while (!said.empty()) {
    const auto end = said.find('\n');
    const std::string_view line = said.substr(0, end);
    said = end == std::string_view::npos ? std::string_view{} : said.substr(end + 1);
    if (!line.starts_with("remote:") && line.find(kTooSlow) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

RemoteGitLimits limit_remote_git_run(GitRun& run) {
  // git takes whole seconds, and 0 would switch the limit off.
  const auto silence = std::max(std::chrono::ceil<std::chrono::seconds>(RemoteDeadline::silence()), 1s);
  // The environment, not `-c`: git lets these variables override any
  // configuration.
  run.env["GIT_HTTP_LOW_SPEED_LIMIT"] = std::to_string(kLowSpeedBytesPerSecond);
  run.env["GIT_HTTP_LOW_SPEED_TIME"] = std::to_string(silence.count());
  run.keep_running = [own = std::move(run.keep_running)] {
    return !RemoteDeadline::stop_requested() && (!own || own());
  };
  run.watch_interval = std::min(run.watch_interval, kStopWatchInterval);
  if (const auto until = RemoteDeadline::current()) {
    const auto left =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(*until - RemoteDeadline::Clock::now()), 0ms);
    if (!run.timeout || left < *run.timeout) run.timeout = left;
  }
  return RemoteGitLimits{silence};
}

RemoteGitEnd remote_git_end(const platform::ProcessOutput& out) {
  if (out.stopped && RemoteDeadline::stop_requested()) return RemoteGitEnd::stopped;
  if (!out.success() && !out.stopped && !out.timed_out && git_said_too_slow(out.stderr_text)) {
    return RemoteGitEnd::silent;
  }
  return RemoteGitEnd::other;
}

std::string remote_silence_text(const RemoteGitLimits& limits) {
  return fmt::format("the remote sent nothing for {} s", limits.silence.count());
}

}  // namespace quaverlin::environment
