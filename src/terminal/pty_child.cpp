#include "terminal/pty_child.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/executables.hpp"
#include "platform/process_group.hpp"

namespace quaverlin::terminal {
namespace {

// Everything the child needs, prepared before the fork: after it the child
// only makes system calls.
struct ForkPlan {
  std::string path;
  std::vector<std::string> arg_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  std::string cwd;
  int slave_fd = -1;
  int master_fd = -1;
  int report_fd = -1;
  pid_t parent_pid = 0;
};

enum class ChildStage : int { terminal = 1, cwd = 2, exec = 3 };
struct ChildFailure {
  ChildStage stage;
  int error;
};

[[noreturn]] void report_and_exit(int report_fd, ChildStage stage) {
  const ChildFailure failure{stage, errno};
  [[maybe_unused]] auto written = ::write(report_fd, &failure, sizeof failure);
  ::_exit(127);
}

[[noreturn]] void become_terminal_child(const ForkPlan& plan) {
  // The forking thread blocked every signal; the program starts from defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setsid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The application may have died before the line above took effect.
  if (::getppid() != plan.parent_pid) ::_exit(127);
  if (::ioctl(plan.slave_fd, TIOCSCTTY, 0) != 0) report_and_exit(plan.report_fd, ChildStage::terminal);
  for (int target = 0; target < 3; ++target) ::dup2(plan.slave_fd, target);
  ::close(plan.slave_fd);
  ::close(plan.master_fd);
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) report_and_exit(plan.report_fd, ChildStage::cwd);
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  report_and_exit(plan.report_fd, ChildStage::exec);
}

// One long-lived thread forks every terminal child: the kernel's parent-death
// signal follows the thread that forked, so a child forked from a short-lived
// thread would die with that thread.
class TerminalForker {
 public:
  static TerminalForker& instance() {
    static auto* forker = new TerminalForker;  // never destroyed: its thread never ends
    return *forker;
  }

  // The child's record, or nullptr with errno set.
  std::shared_ptr<platform::ChildRecord> fork_child(const ForkPlan& plan) {
    struct Forked {
      std::shared_ptr<platform::ChildRecord> record;
      int error;
    };
    std::packaged_task<Forked()> task([&plan] {
      // Blocked around the fork so that no handler of the application runs in
      // the child before it has reset them.
      sigset_t all;
      sigset_t previous;
      ::sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &previous);
      auto record = platform::start_registered_child(
          [&plan] {
            const pid_t pid = ::fork();
            if (pid == 0) become_terminal_child(plan);
            return pid;
          },
          true);
      const int error = errno;
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      return Forked{std::move(record), error};
    });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back([&task] { task(); });
    }
    wake_.notify_one();
    Forked forked = result.get();
    if (!forked.record) errno = forked.error;
    return std::move(forked.record);
  }

 private:
  TerminalForker() {
    // A reader that went away must be an EPIPE for the writer, not the end of
    // the application.
    ::signal(SIGPIPE, SIG_IGN);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

std::string path_of(const std::map<std::string, std::string>& env) {
  const auto found = env.find("PATH");
  return found == env.end() ? std::string{"/bin:/usr/bin"} : found->second;
}

platform::ExitStatus decode_status(int raw) {
  if (WIFEXITED(raw)) return platform::ExitStatus{WEXITSTATUS(raw), std::nullopt};
  if (WIFSIGNALED(raw)) return platform::ExitStatus{std::nullopt, WTERMSIG(raw)};
  return platform::ExitStatus{};
}

AppError spawn_error(std::string_view detail) {
  return AppError::internal(fmt::format("Failed to spawn command: {}", detail));
}

}  // namespace

struct PtyChild::State {
  // Shared with the child registry: its mutex guards the child's pid against
  // reuse, for our signals and for the application's shutdown alike.
  std::shared_ptr<platform::ChildRecord> record;
  pid_t pid = 0;
  platform::UniqueFd master;
  std::optional<platform::ExitStatus> status;

  // The status once the child has ended, leaving it a zombie: until it is
  // reaped its pid and group id stay reserved, so signalling the group can
  // never reach an unrelated process. Caller holds `mutex`.
  std::optional<platform::ExitStatus> peek_locked() {
    if (status) return status;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == ECHILD) status = platform::ExitStatus{};
      return status;
    }
    if (info.si_pid != pid) return std::nullopt;
    if (info.si_code == CLD_EXITED) {
      status = platform::ExitStatus{info.si_status, std::nullopt};
    } else {
      status = platform::ExitStatus{std::nullopt, info.si_status};
    }
    return status;
  }

  // Collects the child; blocks until it ends. Caller holds `mutex`.
  void reap_locked() {
    if (record->reaped) return;
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid) status = decode_status(raw);
    if (!status) status = platform::ExitStatus{};
    record->reaped = true;
    platform::forget_child(pid);
  }
};

Result<PtyChild> PtyChild::spawn(const PtyCommand& command, PtySize size) {
  if (command.program.empty()) return fail(spawn_error("no program given"));
  ForkPlan plan;
  for (const auto& [name, value] : command.env) plan.env_storage.push_back(name + "=" + value);
  if (command.program.find('/') == std::string::npos) {
    const auto found = platform::find_executable_in(command.program, path_of(command.env));
    if (!found) return fail(spawn_error(fmt::format("'{}' not found on PATH", command.program)));
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(*found, ec);
    plan.path = ec ? found->string() : absolute.string();
  } else {
    plan.path = command.program;
    if (!platform::is_executable_file(plan.path)) {
      return fail(spawn_error(fmt::format("'{}' is not an executable file", command.program)));
    }
  }
  plan.arg_storage.push_back(command.program);
  plan.arg_storage.insert(plan.arg_storage.end(), command.args.begin(), command.args.end());
  for (auto& arg : plan.arg_storage) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  for (auto& entry : plan.env_storage) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  plan.cwd = command.cwd.string();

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

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(spawn_error(std::strerror(errno)));
  platform::UniqueFd report_read{report[0]};
  platform::UniqueFd report_write{report[1]};
  plan.slave_fd = slave;
  plan.master_fd = master;
  plan.report_fd = report[1];
  plan.parent_pid = ::getpid();

  auto record = TerminalForker::instance().fork_child(plan);
  if (!record) return fail(spawn_error(std::strerror(errno)));
  const pid_t pid = record->pid;
  report_write.reset();
  slave_fd.reset();

  auto state = std::make_unique<State>();
  state->record = std::move(record);
  state->pid = pid;
  state->master = std::move(master_fd);

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    {
      std::lock_guard lock(state->record->mutex);
      state->reap_locked();
    }
    const std::string reason = std::strerror(failure.error);
    switch (failure.stage) {
      case ChildStage::cwd:
        return fail(spawn_error(fmt::format("cannot enter folder '{}': {}", plan.cwd, reason)));
      case ChildStage::terminal:
        return fail(spawn_error(fmt::format("cannot take the terminal: {}", reason)));
      case ChildStage::exec:
        break;
    }
    return fail(spawn_error(fmt::format("'{}': {}", plan.path, reason)));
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
  std::lock_guard lock(state_->record->mutex);
  return state_->peek_locked().has_value();
}

std::optional<platform::ExitStatus> PtyChild::exit_status() {
  std::lock_guard lock(state_->record->mutex);
  return state_->peek_locked();
}

platform::ExitStatus PtyChild::terminate(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->record->mutex);
  if (state_->record->reaped) return *state_->status;
  if (!state_->peek_locked()) {
    // Interactive shells ignore SIGTERM but end on a hang-up.
    state_->record->signal_locked(SIGHUP);
    state_->record->signal_locked(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!state_->peek_locked() && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lock.lock();
    }
  }
  // Members of the group can outlive the leader, so the group always gets
  // SIGKILL, while the unreaped leader still holds its id.
  state_->record->signal_locked(SIGKILL);
  state_->reap_locked();
  return *state_->status;
}

}  // namespace quaverlin::terminal
