#pragma once
// A time limit for the remote operations (push, fetch, ls-remote) that one
// thread runs while a RemoteDeadline lives: every connect, read and write of
// the git library's sockets waits at most until the limit, then fails with
// "the remote did not answer before the deadline" (a remote that stalls
// mid-answer included). Without one, the sockets wait as long as the remote
// takes, as before.
//
// The library's plain sockets are replaced once per process (TLS runs over
// them); `ensure_git_library` installs the replacement.

#include <chrono>
#include <optional>
#include <stop_token>

namespace quaverlin::environment {

class RemoteDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // Nested limits keep the earlier one. A stop request on `stop` ends the
  // wait like the limit (within a tenth of a second).
  explicit RemoteDeadline(Clock::duration limit, std::stop_token stop = {});
  RemoteDeadline(const RemoteDeadline&) = delete;
  RemoteDeadline& operator=(const RemoteDeadline&) = delete;
  ~RemoteDeadline();

  // The limit of this thread, if any.
  [[nodiscard]] static std::optional<Clock::time_point> current();
  // Whether the limit of this thread has passed (false without one).
  [[nodiscard]] static bool passed();
  // Whether this thread's limit came with a stop token that asks to stop.
  [[nodiscard]] static bool stop_requested();

 private:
  std::optional<Clock::time_point> previous_;
  std::stop_token stop_;
  const std::stop_token* previous_stop_ = nullptr;
};

// Registers the sockets above with the git library; once per process.
void install_deadline_sockets();

}  // namespace quaverlin::environment
