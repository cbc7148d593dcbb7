#pragma once
// A started child process that lives on while the caller works with it:
// terminals, managed environment commands, servers. For a command whose output
// is wanted in one piece, use run_process.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>

#include "error/app_error.hpp"
#include "platform/process_spec.hpp"
#include "platform/unique_fd.hpp"

namespace quaverlin::platform {

// Where one of the child's standard streams goes.
class Stdio {
 public:
  enum class Kind { null, inherit, pipe, fd };
  static Stdio null() { return Stdio{Kind::null, -1}; }
  static Stdio inherit() { return Stdio{Kind::inherit, -1}; }
  static Stdio pipe() { return Stdio{Kind::pipe, -1}; }
  // A descriptor the caller keeps owning (a pseudo-terminal side, a log file).
  static Stdio from_fd(int fd) { return Stdio{Kind::fd, fd}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  Stdio(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

struct ChildStdio {
  Stdio in = Stdio::null();
  Stdio out = Stdio::pipe();
  Stdio err = Stdio::pipe();
  // The child starts a new session and takes its standard input, which must
  // be a terminal, as its controlling terminal (for a shell or an agent on a
  // pseudo-terminal). It then leads its own group whatever the ProcessSpec asks.
  bool controlling_terminal = false;
  // One more descriptor the caller keeps owning, handed to the child as the
  // number `as` (3 or above, without close-on-exec); every other descriptor
  // above 2 is closed at exec.
  struct Passed {
    int fd = -1;
    int as = -1;
  };
  std::optional<Passed> passed;
};

// The first spawn sets SIGPIPE to be ignored in the application: a reader
// that went away must be an EPIPE error for the writer, never the end of the
// whole application. Children start with every signal at its default.
class ChildProcess {
 public:
  // Starts the child. The ProcessSpec's stdin_text and timeout belong to run_process
  // and are refused here. A program that cannot be started is an io error that
  // names it.
  static Result<ChildProcess> spawn(const ProcessSpec& spec, ChildStdio stdio = {});

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // A child still running when its handle goes away is killed with its group
  // and reaped: nothing the application starts is left behind unowned.
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const;
  [[nodiscard]] bool leads_group() const;

  // The parent's ends of the pipes asked for; the caller may take them.
  UniqueFd& stdin_pipe();
  UniqueFd& stdout_pipe();
  UniqueFd& stderr_pipe();

  // Blocks until the child ends. Safe to call from one thread while another
  // signals or terminates the child.
  Result<ExitStatus> wait();
  // The status when the child has ended, else nothing; never blocks. While
  // another thread waits for a child that has no exit_fd, the status is read
  // and the reaping left to that thread: until it has reaped, the pid stays
  // the child's and cannot go to a later process it would then wait for.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits at most `timeout`.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Whether the child has ended, without reaping it: until a wait collects the
  // status the child's pid and group id stay reserved, so signalling the group
  // can never reach an unrelated process.
  [[nodiscard]] bool has_exited() const;
  // A descriptor that becomes readable when the child ends, for poll or an
  // event loop; it stays open (and readable) for the life of the handle. -1
  // when the kernel offers none.
  [[nodiscard]] int exit_fd() const;

  // Sends `signal` to the child's group (or the child alone when it doesn't
  // lead one); does nothing once the child has been reaped.
  void signal(int signal);
  // SIGTERM to the group, up to `grace` for the child to end, then SIGKILL.
  Result<ExitStatus> terminate(std::chrono::milliseconds grace);

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// For tests: run on the thread of a wait that names its child by pid alone
// (no pidfd), once the kernel said the child ended and before the wait takes
// the handle's lock again, as code outside this layer collecting the child
// there would. Not for use while children are being waited for.
void set_bare_pid_wait_hook(void (*hook)(pid_t pid));

}  // namespace quaverlin::platform
