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
//
// Over SSH, silence is judged per thread, not per wait: the remote counts as
// silent while the kernel saw it neither send nor take a byte and the thread
// that connected used no processor time, is not waiting on the disk, and has
// nothing unread in the socket. So that thread blocked on a mutex, on a child
// or on another connection for the silence limit, while this one is idle,
// counts as waiting on the remote. Waiting on ssh-agent is the same: a key
// that needs a touch or a confirmation holds the thread on the agent's
// socket, which no limit bounds. The silence limit then cuts the connection
// as the remote's silence, and a stop or the total limit shuts the remote's
// socket down but ends the wait only once the agent answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

struct git_stream;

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
  // The silence limit of this thread's guards, else the one a guard made
  // now would take (kRemoteSilenceLimit, or what a test set below): for
  // remote work this program does not run itself (the git command line),
  // which is told the limit instead.
  [[nodiscard]] static Clock::duration silence();

  // What the latest cut by these limits (total, silence or stop) said, when
  // one ended a remote operation of this thread while this guard lived: the
  // failure was the remote's silence or the caller's limit, not a fault of
  // the operation itself.
  [[nodiscard]] std::optional<std::string> cut() const;
  // Whether that latest cut was a stop's, not the total limit's (whose
  // words are the same) nor the remote's silence.
  [[nodiscard]] bool cut_by_stop() const;

 private:
  std::optional<Clock::time_point> previous_;
  std::optional<Clock::duration> previous_silence_;
  std::stop_token stop_;
  const std::stop_token* previous_stop_ = nullptr;
  // Orders this thread's guards: a cut belongs to the guard it came under
  // and to the ones around it.
  std::uint64_t serial_ = 0;
};

// What the watch of an SSH socket sees at one look.
struct RemoteSample {
  // The kernel's counts of the bytes received from the remote and of ours it
  // acknowledged; none when its report of the connection is too short to
  // hold them (an older kernel).
  std::optional<std::uint64_t> received;
  std::optional<std::uint64_t> acked;
  // Bytes of ours not yet sent or not yet acknowledged.
  bool holding = false;
  // Milliseconds since the kernel last took an acknowledgement in. An
  // answer to a window probe refreshes it while the remote takes nothing, so
  // the rule below does not look at it.
  std::uint32_t since_ack_ms = 0;
  // Processor time the connecting thread used so far, and whether it now
  // waits on the disk.
  std::optional<long long> owner_cpu_ns;
  bool owner_on_disk = false;
  // Bytes of the remote's that lie unread in our queue.
  int unread = 0;
};

enum class RemoteLook { moved, quiet, sent_nothing, took_nothing };

// Whether the remote (or our side) moved between two looks, and once it has
// been `quiet_for` the silence limit without a move, what it failed to do.
// Moving is: a byte received or acknowledged, processor time used by the
// connecting thread, that thread waiting on the disk, or bytes unread. A
// count the kernel does not report is taken as still; the rule then rests
// on the thread and the unread bytes.
RemoteLook judge_remote_look(const RemoteSample& last, const RemoteSample& now,
                             RemoteDeadline::Clock::duration quiet_for, RemoteDeadline::Clock::duration silence);

// The kernel's side of a sample of socket `fd` (counts, bytes held,
// unread). `report_room` limits how much of the kernel's report is asked
// for, as an older kernel would give less.
RemoteSample sample_remote_socket(int fd, std::size_t report_room = SIZE_MAX);

// The state letter of a thread ("R", "S", "D", ...) out of its line in
// /proc/<pid>/task/<tid>/stat; none when the line is not one.
std::optional<char> thread_state_of(std::string_view stat_line);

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

// A socket of the kind the git library gets, for a test that drives one
// itself; free it with its `free`.
int new_remote_socket_for_testing(git_stream** out, const char* host, const char* port);

// Registers the sockets above with the git library; once per process.
void install_deadline_sockets();

}  // namespace quaverlin::environment
