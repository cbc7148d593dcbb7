#include "environment/git_cli_remote.hpp"

#include <algorithm>
#include <optional>
#include <vector>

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

// git's stderr split where it starts a line anew: at a line's end, and at
// the carriage return with which progress rewrites its line (an error can
// follow one directly).
std::vector<std::string_view> stderr_pieces(std::string_view said) {
  std::vector<std::string_view> pieces;
  while (!said.empty()) {
    const auto end = said.find_first_of("\r\n");
    pieces.push_back(said.substr(0, end));
    said = end == std::string_view::npos ? std::string_view{} : said.substr(end + 1);
  }
  return pieces;
}

// curl's words in git's own report of a failed transfer: "fatal: unable to
// access '<url>': <words>" or "error: RPC failed; curl <code> <words>" (the
// code kept). A remote's words come after "remote:" or "fatal: remote
// error:", and never count.
std::optional<std::string_view> curl_words(std::string_view piece) {
  constexpr std::string_view kRpc = "error: RPC failed; curl ";
  constexpr std::string_view kAccess = "fatal: unable to access '";
  if (piece.starts_with(kRpc)) return piece.substr(kRpc.size());
  if (!piece.starts_with(kAccess)) return std::nullopt;
  // The URL may hold "': " itself; curl's words never do.
  const auto end = piece.rfind("': ");
  if (end == std::string_view::npos || end < kAccess.size()) return std::nullopt;
  return piece.substr(end + 3);
}

// curl's words when the low-speed limit ended the transfer (not
// translated: they are curl's own).
bool too_slow(std::string_view words, const RemoteGitLimits& limits) {
  const std::string expected =
      fmt::format("Operation too slow. Less than {} bytes/sec transferred the last {} seconds",
                  kLowSpeedBytesPerSecond, limits.silence.count());
  if (words.starts_with("28 ")) words.remove_prefix(3);
  return words.starts_with(expected);
}

// curl's words when it gave up waiting on anything else: to resolve, to
// connect (its own limit, or the system's on a remote that never answers),
// for the TLS handshake; curl's code 28 for any of those.
bool curl_timed_out(std::string_view words) {
  if (words.starts_with("28 ")) return true;
  for (const std::string_view sign : {"timed out", "timeout", "time-out"}) {
    if (words.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<RemoteGitEnd> curl_end(std::string_view said, const RemoteGitLimits& limits) {
  for (const auto piece : stderr_pieces(said)) {
    const auto words = curl_words(piece);
    if (!words) continue;
    if (too_slow(*words, limits)) return RemoteGitEnd::silent;
    if (curl_timed_out(*words)) return RemoteGitEnd::timed_out;
  }
  return std::nullopt;
}

}  // namespace

RemoteGitLimits limit_remote_git_run(GitRun& run, std::string_view url) {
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
  return RemoteGitLimits{silence, url.starts_with("http://") || url.starts_with("https://")};
}

RemoteGitEnd remote_git_end(const platform::ProcessOutput& out, const RemoteGitLimits& limits) {
  if (out.stopped && RemoteDeadline::stop_requested()) return RemoteGitEnd::stopped;
  if (out.success() || out.stopped || out.timed_out || out.output_truncated || !limits.over_http) {
    return RemoteGitEnd::other;
  }
  return curl_end(out.stderr_text, limits).value_or(RemoteGitEnd::other);
}

std::string remote_silence_text(const RemoteGitLimits& limits) {
  return fmt::format("the remote sent nothing for {} s", limits.silence.count());
}

std::string remote_git_said(std::string_view stderr_text) {
  std::string kept;
  std::string_view rest = stderr_text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto last = line.rfind('\r'); last != std::string_view::npos) line.remove_prefix(last + 1);
    // A meter's last state ("Receiving objects: 100% (10/10), done.") says
    // nothing about a failure.
    if (!line.empty() && line.find("% (") == std::string_view::npos) kept.append(line).push_back('\n');
  }
  return kept;
}

}  // namespace quaverlin::environment
