#pragma once
// A program running on a pseudo-terminal of its own. The child leads a new
// session whose controlling terminal is the pty, so the whole session hangs up
// when the terminal goes; it gets SIGKILL from the kernel when the application
// dies and is recorded with the platform's child registry, so that the
// application's shutdown signals its group with every other child. Whatever
// the session holds besides (a job-control shell's background jobs lead
// groups of their own) is killed when the terminal is closed, and by the
// session watchdog when the application dies.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "platform/process_spec.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::terminal {

struct PtySize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// The full command line of a terminal's child. `program` is a path or a name
// looked up on the PATH of `env`; `env` is the child's whole environment.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::map<std::string, std::string> env;
  // When set, the child gets the writing end of a pipe as this descriptor and
  // reports on it whether the program it wraps started: the line "started",
  // or one line saying why not. The spawn waits for that line; a child that
  // ends before writing one has failed too. (The sandbox's launcher starts
  // the agent inside the sandbox, out of this process's sight.)
  std::optional<int> start_report_fd;
};

class PtyChild {
 public:
  // Opens the pty at `size` and starts the child on it. Fails with
  // "Failed to open PTY: ..." or "Failed to spawn command: ..." (internal),
  // with the child's report when it reports its start (see PtyCommand).
  static Result<PtyChild> spawn(const PtyCommand& command, PtySize size);

  PtyChild(PtyChild&&) noexcept;
  PtyChild& operator=(PtyChild&&) noexcept;
  // A child still running is killed with its session's group and reaped.
  ~PtyChild();

  [[nodiscard]] pid_t pid() const;
  // The application's side of the terminal: read output, write input.
  [[nodiscard]] int master_fd() const;

  // Sets the terminal size; the child gets SIGWINCH.
  Result<void> resize(PtySize size);
  // Whether the child has ended, without waiting (its status is collected).
  [[nodiscard]] bool has_exited();
  [[nodiscard]] std::optional<platform::ExitStatus> exit_status();
  // The status once the child has ended, waiting up to `timeout` for it
  // (without collecting it); none while it still runs.
  [[nodiscard]] std::optional<platform::ExitStatus> wait_exit(std::chrono::milliseconds timeout);
  // Hangs up the child's group (SIGHUP and SIGTERM) without waiting, having
  // first taken its descendants for terminate to end (once the leader ends
  // they no longer lead back to it). Whether a running child was hung up
  // (false once it has ended or was hung up before).
  bool hang_up();
  // Hangs up the child's group unless hang_up did, waits up to `grace` for
  // the child, then SIGKILL to the group, to the descendants and to
  // everything else left in the child's session; returns once the child is
  // reaped. A grace of 0 kills at once, without a hang-up of its own.
  platform::ExitStatus terminate(std::chrono::milliseconds grace);

 private:
  struct State;
  explicit PtyChild(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quaverlin::terminal
