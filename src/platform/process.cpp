#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quaverlin::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the program itself has ended, how long to keep reading output that
// something it left running still holds open.
constexpr milliseconds kDrainAfterExit{1000};

// Reads what is available, keeping at most `limit` bytes in `into` (the rest
// is read and dropped, and `overflowed` set); closes the descriptor at end of
// file or on error.
void read_available(UniqueFd& fd, std::string& into, std::size_t limit, bool& overflowed) {
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      const auto size = static_cast<std::size_t>(got);
      const std::size_t room = into.size() < limit ? limit - into.size() : 0;
      into.append(buffer, std::min(size, room));
      if (size > room) overflowed = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    fd.reset();
    return;
  }
}

// Writes what the pipe takes; closes it when all is written or the program
// stopped reading.
void write_available(UniqueFd& fd, std::string_view& pending) {
  while (!pending.empty()) {
    const ssize_t put = ::write(fd.get(), pending.data(), pending.size());
    if (put > 0) {
      pending.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) return;
    pending = {};  // EPIPE: the program doesn't want the rest
  }
  fd.reset();
}

void set_nonblocking(const UniqueFd& fd) {
  if (fd) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

int poll_wait_ms(Clock::time_point now, std::optional<Clock::time_point> wake_at, bool exit_watchable) {
  // Without an exit descriptor the program's end is noticed by looking again.
  milliseconds wait = exit_watchable ? milliseconds{-1} : milliseconds{10};
  if (wake_at) {
    const auto left = std::max(milliseconds{0}, std::chrono::ceil<milliseconds>(*wake_at - now));
    wait = wait.count() < 0 ? left : std::min(wait, left);
  }
  return static_cast<int>(wait.count());
}

}  // namespace

std::string ProcessOutput::status_text() const {
  if (timed_out) return "timed out";
  if (stopped) return "stopped";
  if (output_truncated) return fmt::format("output over {} bytes", output_limit);
  return ExitStatus{exit_code, signal}.describe();
}

Result<ProcessOutput> run_process(const ProcessSpec& spec) {
  ProcessSpec child_spec = spec;
  child_spec.stdin_text.reset();
  child_spec.timeout.reset();
  child_spec.keep_running = nullptr;
  ChildStdio stdio;
  stdio.in = spec.stdin_text ? Stdio::pipe() : Stdio::null();
  auto spawned = ChildProcess::spawn(child_spec, stdio);
  if (!spawned) return fail(spawned.error());
  ChildProcess& child = *spawned;

  UniqueFd& in = child.stdin_pipe();
  UniqueFd& out = child.stdout_pipe();
  UniqueFd& err = child.stderr_pipe();
  set_nonblocking(in);
  set_nonblocking(out);
  set_nonblocking(err);
  std::string_view pending = spec.stdin_text ? std::string_view{*spec.stdin_text} : std::string_view{};
  if (in && pending.empty()) in.reset();

  ProcessOutput output;
  output.output_limit = spec.output_limit;
  bool overflowed = false;
  const auto started = Clock::now();
  std::optional<Clock::time_point> timeout_at;
  if (spec.timeout) timeout_at = started + *spec.timeout;
  std::optional<Clock::time_point> watch_at;
  if (spec.keep_running) watch_at = started + spec.watch_interval;
  std::optional<Clock::time_point> kill_at;    // set once SIGTERM went out
  std::optional<Clock::time_point> drain_until;  // set once the program ended
  bool killed = false;

  while (out || err || !drain_until) {
    const auto now = Clock::now();
    if (!drain_until && child.has_exited()) {
      drain_until = now + kDrainAfterExit;
      in.reset();
    }
    if (drain_until && ((!out && !err) || now >= *drain_until)) break;
    // Time runs out only for a program still running: one that ended in time
    // has succeeded or failed by itself, however long its output drains.
    if (timeout_at && !kill_at && !drain_until && now >= *timeout_at) {
      output.timed_out = true;
      child.signal(SIGTERM);
      kill_at = now + spec.terminate_grace;
    }
    if (watch_at && !kill_at && !drain_until && now >= *watch_at) {
      watch_at = now + spec.watch_interval;
      if (!spec.keep_running()) {
        output.stopped = true;
        child.signal(SIGTERM);
        kill_at = now + spec.terminate_grace;
      }
    }
    // Output beyond the limit ends the program as running out of time does:
    // kept in memory it could take all of it.
    if (overflowed && !output.output_truncated) {
      output.output_truncated = true;
      if (!drain_until && !kill_at) {
        child.signal(SIGTERM);
        kill_at = now + spec.terminate_grace;
      }
    }
    if (kill_at && !killed && now >= *kill_at) {
      child.signal(SIGKILL);
      killed = true;
    }

    std::vector<pollfd> watched;
    if (out) watched.push_back({out.get(), POLLIN, 0});
    if (err) watched.push_back({err.get(), POLLIN, 0});
    if (in) watched.push_back({in.get(), POLLOUT, 0});
    const int exit_fd = drain_until ? -1 : child.exit_fd();
    if (exit_fd >= 0) watched.push_back({exit_fd, POLLIN, 0});
    std::optional<Clock::time_point> wake_at = drain_until;
    auto wake_by = [&wake_at](std::optional<Clock::time_point> at) {
      if (at && (!wake_at || *at < *wake_at)) wake_at = at;
    };
    if (!kill_at && !drain_until) {
      wake_by(timeout_at);
      wake_by(watch_at);
    }
    if (kill_at && !killed) wake_by(kill_at);
    const bool exit_noticed = exit_fd >= 0 || drain_until.has_value();
    const int ready = ::poll(watched.data(), watched.size(), poll_wait_ms(now, wake_at, exit_noticed));
    if (ready < 0 && errno != EINTR) {
      return fail(AppError::io(fmt::format("Failed to read the output of '{}': {}", spec.program, std::strerror(errno))));
    }
    if (out) read_available(out, output.stdout_text, spec.output_limit, overflowed);
    if (err) read_available(err, output.stderr_text, spec.output_limit, overflowed);
    if (in) write_available(in, pending);
  }

  // Output past the limit in the last read, with the pipes' end: the loop
  // ended before it could note the cut.
  if (overflowed) output.output_truncated = true;
  // Whatever the program left in its group is ended along with it when it ran
  // out of time or was stopped. Its pid is still unreaped here, so the group id is ours.
  if (output.timed_out || output.output_truncated || output.stopped) child.signal(SIGKILL);
  out.reset();
  err.reset();
  auto status = child.wait();
  if (!status) return fail(status.error());
  output.exit_code = status->code;
  output.signal = status->signal;
  return output;
}

}  // namespace quaverlin::platform
