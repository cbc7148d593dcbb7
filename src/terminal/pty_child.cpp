#include "terminal/pty_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "platform/child_status.hpp"
#include "platform/executables.hpp"
#include "platform/exit_watchdog.hpp"
#include "platform/process_tag.hpp"
#include "platform/process_tree.hpp"
#include "platform/session_signal.hpp"

namespace quaverlin::terminal {
namespace {

std::string path_of(const std::map<std::string, std::string>& env) {
  const auto found = env.find("PATH");
  return found == env.end() ? std::string{"/bin:/usr/bin"} : found->second;
}

// A program that cannot be started (not installed, not executable) is the
// machine's state, not a fault of ours: said in its own words.
AppError spawn_error(std::string_view detail) {
  return AppError::environmental(fmt::format("Failed to spawn command: {}", detail));
}

// The platform's start error without its own lead ("Failed to start 'x': why"
// becomes "'x': why").
std::string start_failure_detail(const AppError& error) {
  constexpr std::string_view lead = "Failed to start ";
  std::string_view text = error.text();
  if (text.starts_with(lead)) text.remove_prefix(lead.size());
  return std::string{text};
}

// What a child that reports its start wrote: the line "started", the line
// it gave instead, or nothing when it ended first (every writer gone).
// Bounded: a line is at most 4 KiB, and a child that neither writes nor ends
// within 30 s counts as started (the terminal shows what it does next).
std::optional<std::string> read_start_report(int fd) {
  constexpr std::size_t kMaxLine = 4096;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string line;
  char buffer[512];
  while (line.size() < kMaxLine) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string{"started"};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return line;
    }
  }
  if (line.empty()) return std::nullopt;
  return line.substr(0, kMaxLine);
}

// What the child left on the terminal before it ended (the reason a wrapper
// printed), as one line without control characters.
std::string terminal_leftover(int master) {
  std::string text;
  char buffer[1024];
  while (text.size() < 2048) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::string line;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      if (!line.empty() && line.back() != ' ') line.push_back(' ');
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      line.push_back(c);
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

struct PtyChild::State {
  explicit State(platform::ChildProcess started) : process(std::move(started)), pid(process.pid()) {}

  // Guards `status` and the reaping of the child: until it is reaped the
  // child's pid, and so its group and session ids, stay reserved, and
  // signalling them can never reach an unrelated process.
  std::mutex mutex;
  platform::ChildProcess process;
  pid_t pid;
  platform::UniqueFd master;
  bool watched = false;  // the session is known to the watchdog
  // In the environment of everything the terminal starts: what left its
  // session (setsid, a detached spawn) still carries it and ends with it.
  std::string tag;
  std::optional<platform::ExitStatus> status;
  // Taken when the child is hung up, before the leader ends (a hang-up ends
  // it, and its children then belong to the subreaper): ended with it.
  std::optional<std::vector<platform::UniqueFd>> descendants;
  bool hung_up = false;

  // The status once the child has ended, leaving it a zombie. Caller holds `mutex`.
  std::optional<platform::ExitStatus> peek_locked() {
    if (status) return status;
    return platform::ended_child_status(pid);
  }

  // Takes the descendants, then SIGHUP and SIGTERM to the child's group,
  // once. Whether a running child was hung up. Caller holds `mutex`.
  bool hang_up_locked() {
    if (status || hung_up) return false;
    hung_up = true;
    descendants = platform::take_descendants(pid);
    if (peek_locked()) return false;
    // Interactive shells ignore SIGTERM but end on a hang-up (and pass it on
    // to their jobs).
    process.signal(SIGHUP);
    process.signal(SIGTERM);
    return true;
  }

  // Kills everything left in the terminal's session, then collects the
  // child. Caller holds `mutex`.
  void finish_locked() {
    if (status) return;
    // Members of the group can outlive the leader, and background jobs of a
    // job-control shell sit in groups of their own within the session. The
    // unreaped leader still holds the session's id.
    // Taken first: once the leader ends, its children belong to the
    // subreaper and no longer lead back to the terminal.
    if (!descendants) descendants = platform::take_descendants(pid);
    process.signal(SIGKILL);
    platform::signal_session(pid, SIGKILL);
    platform::signal_taken(*descendants, SIGKILL);
    // Twice: a process may fork while the first pass runs. Looked for below
    // the leader and among this program's orphans, which claims them to be
    // reaped, when it adopts them; else among every process.
    for (int pass = 0; pass < 2 && !tag.empty(); ++pass) {
      if (platform::signal_tagged_descendants(tag.c_str(), pid, SIGKILL) == 0) break;
    }
    // Withdrawn from the watchdog before the leader is reaped: once reaped,
    // its id may name another session, which a crash would then end.
    if (watched) platform::ExitWatchdog::instance().forget(platform::WatchTarget::session, pid);
    watched = false;
    auto ended = process.wait();
    status = ended ? *ended : platform::ExitStatus{};
  }
};

Result<PtyChild> PtyChild::spawn(const PtyCommand& command, PtySize size) {
  if (command.program.empty()) return fail(spawn_error("no program given"));
  if (command.program.find('/') == std::string::npos) {
    if (!platform::find_executable_in(command.program, path_of(command.env))) {
      return fail(spawn_error(fmt::format("'{}' not found on PATH", command.program)));
    }
  } else if (!platform::is_executable_file(command.cwd / command.program)) {
    return fail(spawn_error(fmt::format("'{}' is not an executable file", command.program)));
  }

  int master = -1;
  int slave = -1;
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    return fail(AppError::internal(fmt::format("Failed to open PTY: {}", std::strerror(errno))));
  }
  platform::UniqueFd master_fd{master};
  platform::UniqueFd slave_fd{slave};
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  // Output is UTF-8 throughout; erase handles multi-byte characters.
  termios attrs{};
  if (::tcgetattr(slave, &attrs) == 0) {
    attrs.c_iflag |= IUTF8;
    ::tcsetattr(slave, TCSANOW, &attrs);
  }
  // Started before the child, so that no moment exists in which the
  // application could die and leave the terminal's session running.
  auto& watchdog = platform::ExitWatchdog::instance();

  platform::ProcessSpec spec;
  spec.program = command.program;
  spec.args = command.args;
  if (!command.cwd.empty()) spec.cwd = command.cwd;
  spec.env_clear = true;
  spec.env = command.env;
  const std::string tag = platform::next_process_tag();
  spec.env[platform::kProcessTagVariable] = tag;
  // The child leads a new session with the pty as its controlling terminal
  // and its standard streams; it starts with default signal handling and an
  // empty mask, and gets SIGKILL when the application dies.
  platform::ChildStdio stdio{platform::Stdio::from_fd(slave), platform::Stdio::from_fd(slave),
                             platform::Stdio::from_fd(slave)};
  stdio.controlling_terminal = true;
  platform::UniqueFd report_read;
  platform::UniqueFd report_write;
  if (command.start_report_fd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return fail(AppError::internal(fmt::format("Failed to create pipe: {}", std::strerror(errno))));
    }
    report_read = platform::UniqueFd{ends[0]};
    report_write = platform::UniqueFd{ends[1]};
    stdio.passed = platform::ChildStdio::Passed{report_write.get(), *command.start_report_fd};
  }
  auto started = platform::ChildProcess::spawn(spec, stdio);
  if (!started) return fail(spawn_error(start_failure_detail(started.error())));
  slave_fd.reset();
  report_write.reset();

  auto state = std::make_unique<State>(std::move(*started));
  state->master = std::move(master_fd);
  state->tag = tag;
  if (auto watched = watchdog.watch(platform::WatchTarget::session, state->pid); !watched) {
    std::lock_guard lock(state->mutex);
    state->finish_locked();
    return fail(spawn_error(watched.error().text()));
  }
  state->watched = true;
  if (report_read) {
    const auto report = read_start_report(report_read.get());
    if (!report || *report != "started") {
      std::string reason = report ? *report : std::string{};
      if (!report) {
        // Ended before it could report: its own words are on the terminal.
        reason = terminal_leftover(state->master.get());
        if (reason.empty()) reason = "the program ended before it started";
      }
      std::lock_guard lock(state->mutex);
      state->finish_locked();
      constexpr std::string_view lead = "Failed to start ";
      if (reason.starts_with(lead)) reason.erase(0, lead.size());
      return fail(spawn_error(reason));
    }
  }
  return PtyChild{std::move(state)};
}

PtyChild::PtyChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
PtyChild::PtyChild(PtyChild&&) noexcept = default;
PtyChild& PtyChild::operator=(PtyChild&& other) noexcept {
  if (this != &other) {
    PtyChild old{std::move(*this)};
    state_ = std::move(other.state_);
  }
  return *this;
}

PtyChild::~PtyChild() {
  if (!state_) return;
  terminate(std::chrono::milliseconds(0));
}

pid_t PtyChild::pid() const { return state_->pid; }
int PtyChild::master_fd() const { return state_->master.get(); }

Result<void> PtyChild::resize(PtySize size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (::ioctl(state_->master.get(), TIOCSWINSZ, &ws) != 0) {
    return fail(AppError::internal(fmt::format("Failed to resize PTY: {}", std::strerror(errno))));
  }
  return {};
}

bool PtyChild::has_exited() {
  std::lock_guard lock(state_->mutex);
  return state_->peek_locked().has_value();
}

std::optional<platform::ExitStatus> PtyChild::exit_status() {
  std::lock_guard lock(state_->mutex);
  return state_->peek_locked();
}

std::optional<platform::ExitStatus> PtyChild::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(state_->mutex);
  while (true) {
    if (auto status = state_->peek_locked()) return status;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const int exit_fd = state_->process.exit_fd();
    lock.unlock();
    if (exit_fd >= 0) {
      // Readable once the child has ended; nothing is reaped by polling.
      pollfd watch{exit_fd, POLLIN, 0};
      ::poll(&watch, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
    lock.lock();
  }
}

bool PtyChild::hang_up() {
  std::lock_guard lock(state_->mutex);
  return state_->hang_up_locked();
}

platform::ExitStatus PtyChild::terminate(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->mutex);
  if (state_->status) return *state_->status;
  if (grace.count() > 0) {
    state_->hang_up_locked();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const int exit_fd = state_->process.exit_fd();
    while (!state_->peek_locked()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      lock.unlock();
      if (exit_fd >= 0) {
        // Readable once the child has ended; nothing is reaped by polling.
        pollfd watch{exit_fd, POLLIN, 0};
        ::poll(&watch, 1, static_cast<int>(left.count()) + 1);
      } else {
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
      }
      lock.lock();
    }
  }
  state_->finish_locked();
  return *state_->status;
}

}  // namespace quaverlin::terminal
