#pragma once
// Limits for the remote operations (push, fetch, ls-remote) that one thread
// runs while a RemoteDeadline lives:
// - a total limit: every connect, read and write of the git library's
//   sockets waits at most until it, then fails with "the remote did not
//   answer before the deadline" (a remote that stalls mid-answer included);
// - a silence limit: each connect, read and write waits at most that long
//   for the remote to move (accept the connection, send a byte, take a
//   byte), then fails with "the remote sent nothing for 120 s" (or took
//   nothing, or accepted no connection). A remote that keeps answering,
//   however slowly, is never cut by it;
// - a stop token, which ends the wait like the total limit.
// Without one, the sockets wait as long as the remote takes, as before.
//
// The library's plain sockets are replaced once per process (TLS runs over
// them; SSH takes their descriptor and works on it itself, so one thread of
// the process watches such sockets from outside for the same limits);
// `ensure_git_library` installs the replacement.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

namespace quaverlin::environment {

// How long a remote may stay silent within one operation. A healthy forge
// answers each request within seconds, and while it builds or takes in a
// large pack it keeps sending progress; two minutes without a byte is a
// remote (or a network path) that has gone, yet short enough for a user who
// waits on a publish to see the error rather than a spinner.
inline constexpr std::chrono::seconds kRemoteSilenceLimit{120};

// A total limit that never comes in practice, for remote work that may
// rightly take long (a publish of a large branch, the background fetch of a
// project's remotes): only silence or a stop ends it.
inline constexpr std::chrono::hours kNoRemoteTotalLimit{24 * 365};

class RemoteDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // Nested guards keep the earlier total limit and the shorter silence. A
  // stop request on `stop` ends the wait like the limit (within a tenth of
  // a second).
  // Without a `silence`, kRemoteSilenceLimit (or what a test set below).
  explicit RemoteDeadline(Clock::duration limit, std::stop_token stop = {},
                          std::optional<Clock::duration> silence = std::nullopt);
  RemoteDeadline(const RemoteDeadline&) = delete;
  RemoteDeadline& operator=(const RemoteDeadline&) = delete;
  ~RemoteDeadline();

  // The limit of this thread, if any.
  [[nodiscard]] static std::optional<Clock::time_point> current();
  // Whether the limit of this thread has passed (false without one).
  [[nodiscard]] static bool passed();
  // Whether this thread's limit came with a stop token that asks to stop.
  [[nodiscard]] static bool stop_requested();

  // What the latest cut by these limits (total, silence or stop) said, when
  // one ended a remote operation of this thread while this guard lived: the
  // failure was the remote's silence or the caller's limit, not a fault of
  // the operation itself.
  [[nodiscard]] std::optional<std::string> cut() const;

 private:
  std::optional<Clock::time_point> previous_;
  std::optional<Clock::duration> previous_silence_;
  std::stop_token stop_;
  const std::stop_token* previous_stop_ = nullptr;
  std::uint64_t cuts_at_start_ = 0;
};

// The silence limit of the guards that name none, for a test that shows an
// operation runs under a guard without waiting the real limit out; none
// gives kRemoteSilenceLimit back.
void set_default_remote_silence_for_testing(std::optional<RemoteDeadline::Clock::duration> silence);

// Puts the text of a cut back in the library's last error when a layer over
// these sockets replaced it with one of its own: TLS ("SSL error: … Generic
// error") or SSH ("failed to start SSH session: …"), so that an HTTPS or SSH
// remote that went silent reads as such, as a plain HTTP one does. Only a cut
// on this thread's latest connection counts, and only once; any other error
// is left as it is. The one reader of the library's errors calls it.
void restore_remote_cut_error();

// Registers the sockets above with the git library; once per process.
void install_deadline_sockets();

}  // namespace quaverlin::environment
