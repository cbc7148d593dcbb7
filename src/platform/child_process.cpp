#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "platform/executables.hpp"
#include "platform/process_group.hpp"

extern char** environ;

namespace quaverlin::platform {

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit code {}", *code);
  if (signal) return fmt::format("killed by signal {} ({})", *signal, ::strsignal(*signal));
  return "unknown exit status";
}

namespace {

// Everything the child needs, prepared before fork: after fork the child may
// only make system calls, never allocate.
struct SpawnPlan {
  std::string path;
  std::vector<std::string> arg_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  std::optional<std::string> cwd;
  int stdio_fds[3] = {-1, -1, -1};  // -1: inherit this process's own
  bool own_group = true;
  bool controlling_terminal = false;
  pid_t parent_pid = 0;
  int report_fd = -1;
};

// Sent by a child that failed before exec: where and why.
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

// Runs in the child between fork and exec.
[[noreturn]] void become_child(const SpawnPlan& plan) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals stay ignored across exec; the child starts from defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (plan.controlling_terminal) {
    ::setsid();
  } else if (plan.own_group) {
    ::setpgid(0, 0);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The application may have died before the line above took effect.
  if (::getppid() != plan.parent_pid) ::_exit(127);
  for (int target = 0; target < 3; ++target) {
    // The sources are all above 2 (see above_stdio), so no dup2 overwrites a
    // source still needed.
    if (plan.stdio_fds[target] >= 0) ::dup2(plan.stdio_fds[target], target);
  }
  if (plan.controlling_terminal && ::ioctl(0, TIOCSCTTY, 0) != 0) {
    report_and_exit(plan.report_fd, ChildStage::terminal);
  }
  // Descriptors other code opened without close-on-exec (sockets, files) must
  // not leak into agents and servers.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  if (plan.cwd && ::chdir(plan.cwd->c_str()) != 0) report_and_exit(plan.report_fd, ChildStage::cwd);
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  report_and_exit(plan.report_fd, ChildStage::exec);
}

// One long-lived thread forks every child. The kernel's parent-death signal
// fires when the thread that forked the child ends, not the process, so forking
// from short-lived threads would kill their children with them.
class Spawner {
  struct ForkResult {
    pid_t pid;
    int error;
  };

 public:
  static Spawner& instance() {
    static auto* spawner = new Spawner;  // never destroyed: its thread never ends
    return *spawner;
  }

  // The child's pid, or -1 with errno set.
  pid_t fork_child(const SpawnPlan& plan) {
    std::packaged_task<ForkResult()> task([&plan] {
      const pid_t pid = start_registered_child(
          [&plan] {
            const pid_t pid = ::fork();
            if (pid == 0) become_child(plan);
            return pid;
          },
          plan.own_group || plan.controlling_terminal);
      return ForkResult{pid, errno};
    });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    const ForkResult forked = result.get();
    // errno belongs to the spawner thread; carry it over.
    if (forked.pid < 0) errno = forked.error;
    return forked.pid;
  }

 private:
  Spawner() {
    ::signal(SIGPIPE, SIG_IGN);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    while (true) {
      std::packaged_task<ForkResult()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<ForkResult()>> queue_;
};

AppError start_error(std::string_view program, std::string_view detail) {
  return AppError::io(fmt::format("Failed to start '{}': {}", program, detail));
}

// Moves a descriptor above the standard ones, so that setting up the child's
// 0, 1 and 2 can never overwrite it.
Result<UniqueFd> above_stdio(int fd) {
  if (fd > 2) return UniqueFd{fd};
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  ::close(fd);
  if (moved < 0) return fail(AppError::io(fmt::format("Failed to move descriptor: {}", std::strerror(error))));
  return UniqueFd{moved};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail(AppError::io(fmt::format("Failed to create pipe: {}", std::strerror(errno))));
  }
  auto read_end = above_stdio(fds[0]);
  auto write_end = above_stdio(fds[1]);
  if (!read_end) return fail(read_end.error());
  if (!write_end) return fail(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

// The child's end of one standard stream (invalid: inherit ours) and, for a
// pipe, the parent's end.
struct StreamEnds {
  UniqueFd child;
  UniqueFd parent;
};

Result<StreamEnds> open_stream(const Stdio& stdio, bool child_reads) {
  switch (stdio.kind()) {
    case Stdio::Kind::inherit:
      return StreamEnds{};
    case Stdio::Kind::null: {
      const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) return fail(AppError::io(fmt::format("Failed to open /dev/null: {}", std::strerror(errno))));
      auto child = above_stdio(fd);
      if (!child) return fail(child.error());
      return StreamEnds{std::move(*child), {}};
    }
    case Stdio::Kind::fd: {
      const int fd = ::fcntl(stdio.fd(), F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return fail(AppError::io(fmt::format("Failed to duplicate descriptor {}: {}", stdio.fd(), std::strerror(errno))));
      return StreamEnds{UniqueFd{fd}, {}};
    }
    case Stdio::Kind::pipe: {
      auto pipe = make_pipe();
      if (!pipe) return fail(pipe.error());
      if (child_reads) return StreamEnds{std::move(pipe->read), std::move(pipe->write)};
      return StreamEnds{std::move(pipe->write), std::move(pipe->read)};
    }
  }
  return StreamEnds{};
}

std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::map<std::string, std::string> vars;
  if (!spec.env_clear) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text{*entry};
      const auto equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      vars.emplace(std::string{text.substr(0, equals)}, std::string{text.substr(equals + 1)});
    }
  }
  for (const auto& name : spec.env_remove) vars.erase(name);
  for (const auto& [name, value] : spec.env) vars.insert_or_assign(name, value);
  std::vector<std::string> entries;
  entries.reserve(vars.size());
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  return entries;
}

std::string_view path_of(const std::vector<std::string>& env_entries) {
  for (const auto& entry : env_entries) {
    if (entry.starts_with("PATH=")) return std::string_view{entry}.substr(5);
  }
  return "/bin:/usr/bin";
}

// The program the child will run, as an absolute path. A relative program
// path and a relative PATH entry (an empty one is the current folder) name
// places in the folder the child starts in, as they would for exec after the
// change of folder; resolving them here, and handing exec the absolute
// result, makes the program that was checked the one that runs.
std::optional<std::filesystem::path> resolve_program(const ProcessSpec& spec, std::string_view path_list) {
  const std::filesystem::path start_folder = spec.cwd.value_or(std::filesystem::path{});
  std::optional<std::filesystem::path> found;
  if (spec.program.find('/') != std::string::npos) {
    found = find_executable_in((start_folder / spec.program).string(), "");
  } else {
    std::string folders;
    for (std::size_t start = 0;;) {
      const auto colon = path_list.find(':', start);
      const std::string_view entry = path_list.substr(start, colon == std::string_view::npos ? colon : colon - start);
      if (!folders.empty() || start > 0) folders += ':';
      if (entry.starts_with('/')) {
        folders += entry;
      } else {
        const std::filesystem::path folder = start_folder / entry;
        folders += folder.empty() ? std::string{"."} : folder.string();
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    found = find_executable_in(spec.program, folders);
  }
  if (!found) return std::nullopt;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(*found, ec);
  if (ec) return found;
  return absolute;
}

ExitStatus decode_status(int raw) {
  if (WIFEXITED(raw)) return ExitStatus{WEXITSTATUS(raw), std::nullopt};
  if (WIFSIGNALED(raw)) return ExitStatus{std::nullopt, WTERMSIG(raw)};
  return ExitStatus{};
}

}  // namespace

struct ChildProcess::State {
  pid_t pid = 0;
  bool leads_group = false;
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
  UniqueFd exit_fd;
  std::mutex mutex;
  std::optional<ExitStatus> status;  // set once reaped

  // Collects the status if the child has ended. Caller holds `mutex`.
  Result<std::optional<ExitStatus>> reap_locked(bool block) {
    if (status) return status;
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return std::optional<ExitStatus>{};
    if (got < 0) return fail(AppError::io(fmt::format("Failed to wait for process {}: {}", pid, std::strerror(errno))));
    status = decode_status(raw);
    // exit_fd stays open: a reaped child's descriptor reads as ended, and
    // closing it here could pull it from under a poll on another thread.
    forget_child(pid);
    return status;
  }
};

Result<ChildProcess> ChildProcess::spawn(const ProcessSpec& spec, ChildStdio stdio) {
  if (spec.stdin_text || spec.timeout) {
    return fail(AppError::internal(
        fmt::format("Failed to start '{}': standard input text and time-out need run_process", spec.program)));
  }
  if (spec.program.empty()) return fail(AppError::io("Failed to start a process: no program given"));

  SpawnPlan plan;
  plan.env_storage = child_environment(spec);
  const auto path = resolve_program(spec, path_of(plan.env_storage));
  if (spec.program.find('/') == std::string::npos && !path) {
    return fail(start_error(spec.program, "program not found on PATH"));
  }
  plan.path = path ? path->string() : spec.program;
  plan.arg_storage.push_back(spec.program);
  plan.arg_storage.insert(plan.arg_storage.end(), spec.args.begin(), spec.args.end());
  for (auto& arg : plan.arg_storage) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  for (auto& entry : plan.env_storage) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  if (spec.cwd) plan.cwd = spec.cwd->string();
  plan.own_group = spec.own_process_group;
  plan.controlling_terminal = stdio.controlling_terminal;
  plan.parent_pid = ::getpid();

  auto in = open_stream(stdio.in, true);
  if (!in) return fail(in.error());
  auto out = open_stream(stdio.out, false);
  if (!out) return fail(out.error());
  auto err = open_stream(stdio.err, false);
  if (!err) return fail(err.error());
  plan.stdio_fds[0] = in->child.get();
  plan.stdio_fds[1] = out->child.get();
  plan.stdio_fds[2] = err->child.get();
  auto report = make_pipe();
  if (!report) return fail(report.error());
  plan.report_fd = report->write.get();

  const pid_t pid = Spawner::instance().fork_child(plan);
  if (pid < 0) return fail(start_error(spec.program, std::strerror(errno)));
  report->write.reset();
  in->child.reset();
  out->child.reset();
  err->child.reset();

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->leads_group = plan.own_group || plan.controlling_terminal;

  // The report pipe closes on exec; a failure before that arrives as a record.
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report->read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    std::lock_guard lock(state->mutex);
    (void)state->reap_locked(true);
    const std::string reason = std::strerror(failure.error);
    switch (failure.stage) {
      case ChildStage::cwd:
        return fail(start_error(spec.program, fmt::format("cannot enter folder '{}': {}", *plan.cwd, reason)));
      case ChildStage::terminal:
        return fail(start_error(spec.program, fmt::format("cannot take the terminal: {}", reason)));
      case ChildStage::exec:
        break;
    }
    return fail(start_error(spec.program, reason));
  }

  state->in = std::move(in->parent);
  state->out = std::move(out->parent);
  state->err = std::move(err->parent);
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    ::fcntl(static_cast<int>(pidfd), F_SETFD, FD_CLOEXEC);
    state->exit_fd.reset(static_cast<int>(pidfd));
  }
  return ChildProcess{std::move(state)};
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old{std::move(*this)};
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return;
  }
  signal(SIGKILL);
  (void)wait();
}

pid_t ChildProcess::pid() const { return state_->pid; }
bool ChildProcess::leads_group() const { return state_->leads_group; }
UniqueFd& ChildProcess::stdin_pipe() { return state_->in; }
UniqueFd& ChildProcess::stdout_pipe() { return state_->out; }
UniqueFd& ChildProcess::stderr_pipe() { return state_->err; }

int ChildProcess::exit_fd() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit_fd.get();
}

bool ChildProcess::has_exited() const {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return true;
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie: its pid stays ours until reaped.
  if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == state_->pid;
}

Result<ExitStatus> ChildProcess::wait() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;
  }
  // Wait for the end without reaping, so that signal() from another thread
  // never races with the pid being freed; then reap under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(state_->mutex);
  auto status = state_->reap_locked(true);
  if (!status) return fail(status.error());
  return **status;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  std::lock_guard lock(state_->mutex);
  return state_->reap_locked(false);
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto status = try_wait();
    if (!status || *status) return status;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>{};
    const int fd = exit_fd();
    if (fd >= 0) {
      pollfd watch{fd, POLLIN, 0};
      ::poll(&watch, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

void ChildProcess::signal(int signal) {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return;
  signal_child(state_->pid, state_->leads_group, signal);
}

Result<ExitStatus> ChildProcess::terminate(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  auto status = wait_for(grace);
  if (!status) return fail(status.error());
  if (*status) return **status;
  signal(SIGKILL);
  return wait();
}

}  // namespace quaverlin::platform
