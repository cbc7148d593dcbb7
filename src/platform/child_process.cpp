#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "platform/child_status.hpp"
#include "platform/executables.hpp"
#include "platform/process_group.hpp"

extern char** environ;
// glibc's own name for clone. Thread sanitizers intercept `clone` and treat
// the new child as a forked process, resetting their bookkeeping in memory that
// a CLONE_VM child shares with the application; glibc's posix_spawn avoids the
// interceptor the same way.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace quaverlin::platform {

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit code {}", *code);
  if (signal) return fmt::format("killed by signal {} ({})", *signal, ::strsignal(*signal));
  return "unknown exit status";
}

namespace {

// Everything the child needs, prepared before it is started: the child runs
// in this process's memory until it execs, and may only make system calls,
// never allocate or take a lock.
struct SpawnPlan {
  std::string path;
  std::vector<std::string> arg_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  std::optional<std::string> cwd;
  int stdio_fds[3] = {-1, -1, -1};  // -1: inherit this process's own
  int passed_fd = -1;  // above passed_as, which it becomes in the child
  int passed_as = -1;
  bool own_group = true;
  bool controlling_terminal = false;
  pid_t parent_pid = 0;
};

// Where and why a child failed before exec. The child shares the parent's
// memory until then, so it writes this into the plan's record directly.
enum class ChildStage : int { none = 0, terminal = 1, cwd = 2, exec = 3 };
struct ChildFailure {
  ChildStage stage = ChildStage::none;
  int error = 0;
};

struct ChildStart {
  const SpawnPlan* plan;
  ChildFailure* failure;
};

// The child's steps are bare system calls: it runs in the application's
// memory, where a libc or sanitizer wrapper might take a lock or update state
// that the suspended parent owns.
//
// Nor is the child side instrumented by sanitizers: their bookkeeping for the
// calling thread lives in that same memory, and the child must not touch it.
#define QUAVERLIN_CHILD_SIDE __attribute__((no_sanitize("address", "thread", "undefined")))

QUAVERLIN_CHILD_SIDE long child_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d);
}

[[noreturn]] QUAVERLIN_CHILD_SIDE void exit_child() {
  for (;;) child_call(SYS_exit_group, 127);
}

[[noreturn]] QUAVERLIN_CHILD_SIDE void fail_in_child(ChildFailure* failure, ChildStage stage) {
  failure->error = errno;
  failure->stage = stage;
  exit_child();
}

// The kernel's form of a signal action and set (rt_sigaction, rt_sigprocmask).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
constexpr long kKernelSigsetSize = sizeof(unsigned long);

// Runs in the child, on a stack of its own and in the parent's memory (the
// parent is suspended until exec or exit). Every signal is blocked when it
// starts; handlers go back to their defaults before the mask is cleared, so no
// handler of the application ever runs in here.
QUAVERLIN_CHILD_SIDE int become_child(void* arg) {
  const auto& start = *static_cast<ChildStart*>(arg);
  const SpawnPlan& plan = *start.plan;
  // Ignored signals stay ignored across exec; the child starts from defaults.
  const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      child_call(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, kKernelSigsetSize);
    }
  }
  const unsigned long no_signals = 0;
  child_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&no_signals), 0, kKernelSigsetSize);
  if (plan.controlling_terminal) {
    child_call(SYS_setsid);
  } else if (plan.own_group) {
    child_call(SYS_setpgid, 0, 0);
  }
  child_call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  // The application may have died before the line above took effect.
  if (child_call(SYS_getppid) != plan.parent_pid) exit_child();
  for (int target = 0; target < 3; ++target) {
    // The sources are all above 2 (see above_stdio), so no dup overwrites a
    // source still needed, and none equals its target.
    if (plan.stdio_fds[target] >= 0) child_call(SYS_dup3, plan.stdio_fds[target], target, 0);
  }
  if (plan.controlling_terminal && child_call(SYS_ioctl, 0, TIOCSCTTY, 0) != 0) {
    fail_in_child(start.failure, ChildStage::terminal);
  }
  // Descriptors other code opened without close-on-exec (sockets, files) must
  // not leak into agents and servers.
  child_call(SYS_close_range, 3, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);
  // dup3 without flags leaves the copy open across exec.
  if (plan.passed_fd >= 0) child_call(SYS_dup3, plan.passed_fd, plan.passed_as, 0);
  if (plan.cwd && child_call(SYS_chdir, reinterpret_cast<long>(plan.cwd->c_str())) != 0) {
    fail_in_child(start.failure, ChildStage::cwd);
  }
  child_call(SYS_execve, reinterpret_cast<long>(plan.path.c_str()), reinterpret_cast<long>(plan.argv.data()),
             reinterpret_cast<long>(plan.envp.data()));
  fail_in_child(start.failure, ChildStage::exec);
}

// Blocks every signal on the calling thread while alive, and restores the
// mask it found.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_{};
};

// Starts the child without copying the application: the child borrows this
// process's memory (CLONE_VM) while the parent waits (CLONE_VFORK) until it
// execs or exits, so the cost stays the same however large the application
// grows. Signals are blocked around it.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 256 * 1024;
  static constexpr std::size_t kGuard = 4096;

  ChildStack() {
    void* area = ::mmap(nullptr, kSize + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (area == MAP_FAILED) return;
    ::mprotect(area, kGuard, PROT_NONE);  // the stack grows down onto this page
    base_ = static_cast<char*>(area);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, kSize + kGuard);
  }
  [[nodiscard]] void* top() const { return base_ == nullptr ? nullptr : base_ + kSize + kGuard; }

 private:
  char* base_ = nullptr;
};

// The child's pid, or -1 with errno set; a failure before exec fills `failure`.
pid_t clone_child(const SpawnPlan& plan, ChildFailure& failure) {
  // One stack serves every child: children start one at a time, on the
  // spawner thread, and each is done with it once clone returns.
  static ChildStack stack;
  if (stack.top() == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  ChildStart start{&plan, &failure};
  const AllSignalsBlocked blocked;
  return ::__clone(become_child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
}

// One long-lived thread starts every child. The kernel's parent-death signal
// fires when the thread that started the child ends, not the process, so
// starting from short-lived threads would kill their children with them.
class Spawner {
  // One request, on the caller's stack; the caller waits until `done`.
  struct Request {
    const SpawnPlan* plan;
    std::shared_ptr<ChildRecord> record;
    int error = 0;
    ChildFailure failure;
    bool done = false;
  };

 public:
  static Spawner& instance() {
    static auto* spawner = new Spawner;  // never destroyed: its thread never ends
    return *spawner;
  }

  // The child's record, or nullptr with errno set.
  std::shared_ptr<ChildRecord> start_child(const SpawnPlan& plan, ChildFailure& failure) {
    Request request{&plan};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_all();
    finished_.wait(lock, [&] { return request.done; });
    failure = request.failure;
    // errno belongs to the spawner thread; carry it over.
    if (!request.record) errno = request.error;
    return std::move(request.record);
  }

 private:
  Spawner() {
    ::signal(SIGPIPE, SIG_IGN);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      ChildFailure failure;
      auto record = start_registered_child([&] { return clone_child(*request->plan, failure); },
                                           request->plan->own_group || request->plan->controlling_terminal);
      const int error = errno;
      lock.lock();
      request->record = std::move(record);
      request->error = error;
      request->failure = failure;
      request->done = true;
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Request*> queue_;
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

void (*waited_on_pid_hook)(pid_t) = nullptr;

ExitStatus decode_status(int raw) {
  if (WIFEXITED(raw)) return ExitStatus{WEXITSTATUS(raw), std::nullopt};
  if (WIFSIGNALED(raw)) return ExitStatus{std::nullopt, WTERMSIG(raw)};
  return ExitStatus{};
}

}  // namespace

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

struct ChildProcess::State {
  std::shared_ptr<ChildRecord> record;  // pid, group, and the lock for reaping and signalling
  UniqueFd in;
  UniqueFd out;
  UniqueFd err;
  UniqueFd exit_fd;
  // Known once the child has ended, under record->mutex: set by the reap
  // (record->reaped), or by a look that leaves the reaping to the thread
  // waiting on the bare pid (see pid_waiter).
  std::optional<ExitStatus> status;
  // Without a pidfd, a blocked wait can only name the child by its pid, and
  // a pid freed by a reap on another thread may go to a later child, which
  // that wait would then wait for. So one thread at a time waits on the bare
  // pid, and while it does no other thread reaps: they read the status
  // without collecting it (the zombie keeps the pid ours), or wait for that
  // thread to leave. Under record->mutex.
  bool pid_waiter = false;
  std::condition_variable pid_waiter_left;

  [[nodiscard]] pid_t pid() const { return record->pid; }

  // Collects the status if the child has ended; with a thread waiting on
  // the bare pid, only reads it, never blocking. Caller holds record->mutex.
  Result<std::optional<ExitStatus>> reap_locked(bool block) {
    if (record->reaped) return status;
    if (pid_waiter) {
      if (!status) status = ended_child_status(pid());
      return status;
    }
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid(), &raw, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
      // Its end read already, and the pid running again: code outside the
      // platform layer collected it, and the pid went to another child.
      if (status) {
        mark_reaped();
        return status;
      }
      return std::optional<ExitStatus>{};
    }
    if (got < 0) {
      // Its status read already, and collected since by code outside the
      // platform layer (a wait for any child): the pid is no longer ours.
      if (errno == ECHILD && status) {
        mark_reaped();
        return status;
      }
      return fail(AppError::io(fmt::format("Failed to wait for process {}: {}", pid(), std::strerror(errno))));
    }
    if (!status) status = decode_status(raw);
    mark_reaped();
    return status;
  }

  void mark_reaped() {
    record->reaped = true;
    // exit_fd stays open: a reaped child's descriptor reads as ended, and
    // closing it here could pull it from under a poll on another thread.
    forget_child(*record);
  }

  // The wait of a child that has no pidfd: only the thread that holds
  // pid_waiter waits in the kernel, and it reaps the child before letting go.
  Result<ExitStatus> wait_on_pid(std::unique_lock<std::mutex>& lock) {
    while (!record->reaped && pid_waiter) pid_waiter_left.wait(lock);
    if (record->reaped) return *status;
    pid_waiter = true;
    lock.unlock();
    siginfo_t info{};
    int waited;
    do {
      waited = ::waitid(P_PID, static_cast<id_t>(pid()), &info, WEXITED | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    const int error = errno;
    if (waited_on_pid_hook) waited_on_pid_hook(pid());
    lock.lock();
    pid_waiter = false;
    pid_waiter_left.notify_all();
    // Ended: a zombie that no other thread of this layer could reap
    // meanwhile, collected at once under the lock. Code outside it (a wait
    // for any child) may have collected it since: the status this wait read
    // is then the one left.
    if (waited == 0 && !status && info.si_pid == pid()) status = exit_status_of(info);
    // Never blocking: a pid collected meanwhile may be another child's by
    // now, whose end is not this wait's to wait for.
    auto reaped = reap_locked(false);
    if (!reaped) return fail(reaped.error());
    if (!*reaped) {
      return fail(AppError::io(fmt::format("Failed to wait for process {}: {}", pid(), std::strerror(error))));
    }
    return **reaped;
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
  // Copied above its target, so that the child's dup never meets a standard
  // stream or the target itself.
  UniqueFd passed;
  if (stdio.passed) {
    if (stdio.passed->as < 3 || stdio.passed->fd < 0) {
      return fail(AppError::invalid_operation(fmt::format("Cannot hand descriptor {} to a child as {}", stdio.passed->fd,
                                                      stdio.passed->as)));
    }
    passed = UniqueFd{::fcntl(stdio.passed->fd, F_DUPFD_CLOEXEC, stdio.passed->as + 1)};
    if (!passed) {
      return fail(AppError::io(fmt::format("Failed to duplicate descriptor {}: {}", stdio.passed->fd, std::strerror(errno))));
    }
    plan.passed_fd = passed.get();
    plan.passed_as = stdio.passed->as;
  }
  ChildFailure failure;
  auto record = Spawner::instance().start_child(plan, failure);
  if (!record) return fail(start_error(spec.program, std::strerror(errno)));
  in->child.reset();
  out->child.reset();
  err->child.reset();

  auto state = std::make_unique<State>();
  state->record = std::move(record);

  // The parent resumes only once the child has exec'd or given up; a child
  // that gave up left the stage and the error behind.
  if (failure.stage != ChildStage::none) {
    std::lock_guard lock(state->record->mutex);
    // The child has exited already; a failure to collect it adds nothing to
    // the start failure reported here.
    [[maybe_unused]] const auto reaped = state->reap_locked(true);
    const std::string reason = std::strerror(failure.error);
    switch (failure.stage) {
      case ChildStage::cwd:
        return fail(start_error(spec.program, fmt::format("cannot enter folder '{}': {}", *plan.cwd, reason)));
      case ChildStage::terminal:
        return fail(start_error(spec.program, fmt::format("cannot take the terminal: {}", reason)));
      case ChildStage::exec:
      case ChildStage::none:
        break;
    }
    return fail(start_error(spec.program, reason));
  }

  state->in = std::move(in->parent);
  state->out = std::move(out->parent);
  state->err = std::move(err->parent);
  const long pidfd = ::syscall(SYS_pidfd_open, state->pid(), 0);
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
    std::lock_guard lock(state_->record->mutex);
    if (state_->record->reaped) return;
  }
  signal(SIGKILL);
  // Nothing is left to tell from a destructor: a failed wait means the child
  // was collected already (its status then no longer matters here).
  [[maybe_unused]] const auto ended = wait();
}

void set_bare_pid_wait_hook(void (*hook)(pid_t pid)) { waited_on_pid_hook = hook; }

pid_t ChildProcess::pid() const { return state_->pid(); }
bool ChildProcess::leads_group() const { return state_->record->leads_group; }
UniqueFd& ChildProcess::stdin_pipe() { return state_->in; }
UniqueFd& ChildProcess::stdout_pipe() { return state_->out; }
UniqueFd& ChildProcess::stderr_pipe() { return state_->err; }

int ChildProcess::exit_fd() const {
  std::lock_guard lock(state_->record->mutex);
  return state_->exit_fd.get();
}

bool ChildProcess::has_exited() const {
  std::lock_guard lock(state_->record->mutex);
  return state_->status || ended_child_status(state_->pid());
}

Result<ExitStatus> ChildProcess::wait() {
  std::unique_lock lock(state_->record->mutex);
  if (state_->record->reaped) return *state_->status;
  const int exit_fd = state_->exit_fd.get();
  if (exit_fd < 0) return state_->wait_on_pid(lock);
  lock.unlock();
  // Wait for the end without reaping, so that signal() from another thread
  // never races with the pid being freed; then reap under the lock. Another
  // thread may reap the child once the lock is dropped here, and its pid may
  // then go to a later child of ours: the pidfd names this child alone (and
  // reads as ended once it is reaped).
  pollfd watch{exit_fd, POLLIN, 0};
  while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
  }
  lock.lock();
  auto status = state_->reap_locked(true);
  if (!status) return fail(status.error());
  return **status;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  std::lock_guard lock(state_->record->mutex);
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
  std::lock_guard lock(state_->record->mutex);
  state_->record->signal_locked(signal);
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
