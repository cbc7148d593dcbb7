#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "platform/process_group.hpp"
#include "process_test_support.hpp"

namespace quaverlin::platform {
namespace {

using namespace std::chrono_literals;

ProcessSpec shell(std::string script) { return ProcessSpec{.program = "sh", .args = {"-c", std::move(script)}}; }

ChildProcess spawn_ok(const ProcessSpec& spec, ChildStdio stdio = {}) {
  auto child = ChildProcess::spawn(spec, stdio);
  if (!child) {
    ADD_FAILURE() << child.error().text();
    std::abort();
  }
  return std::move(*child);
}

// Reads until end of file.
std::string read_all(UniqueFd& fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

void write_all(UniqueFd& fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd.get(), text.data(), text.size());
    ASSERT_GT(put, 0);
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

TEST(ChildProcess, TalksThroughItsPipes) {
  ChildStdio stdio;
  stdio.in = Stdio::pipe();
  auto child = spawn_ok(shell("read line; echo got:$line; echo warn >&2; exit 4"), stdio);
  write_all(child.stdin_pipe(), "hello\n");
  child.stdin_pipe().reset();
  EXPECT_EQ(read_all(child.stdout_pipe()), "got:hello\n");
  EXPECT_EQ(read_all(child.stderr_pipe()), "warn\n");
  const auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 4);
  EXPECT_EQ(status->describe(), "exit code 4");
  // A second wait gives the same status.
  EXPECT_EQ(child.wait()->code, 4);
}

TEST(ChildProcess, WritesIntoADescriptorTheCallerGives) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end{fds[0]};
  UniqueFd write_end{fds[1]};
  ChildStdio stdio;
  stdio.out = Stdio::from_fd(write_end.get());
  auto child = spawn_ok(ProcessSpec{.program = "echo", .args = {"into the log"}}, stdio);
  EXPECT_FALSE(child.stdout_pipe().valid());
  ASSERT_TRUE(child.wait().has_value());
  write_end.reset();
  EXPECT_EQ(read_all(read_end), "into the log\n");
}

TEST(ChildProcess, TryWaitAndWaitForSeeTheChildRunningThenEnded) {
  auto child = spawn_ok(shell("read never"), ChildStdio{.in = Stdio::pipe()});
  EXPECT_EQ(child.try_wait().value(), std::nullopt);
  EXPECT_EQ(child.wait_for(50ms).value(), std::nullopt);
  EXPECT_FALSE(child.has_exited());
  child.stdin_pipe().reset();  // end of input ends the read
  const auto status = child.wait_for(5s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_NE((*status)->code, std::nullopt);
  EXPECT_TRUE(child.has_exited());
}

TEST(ChildProcess, ExitDescriptorBecomesReadableWhenTheChildEnds) {
  auto child = spawn_ok(shell("sleep 0.1"));
  ASSERT_GE(child.exit_fd(), 0);
  pollfd watch{child.exit_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&watch, 1, 5000), 1);
  EXPECT_TRUE(child.has_exited());
  EXPECT_EQ(child.wait()->code, 0);
  // Once reaped it stays open and readable, so a thread that took it just
  // before another thread's wait never polls a closed or reused descriptor.
  ASSERT_GE(child.exit_fd(), 0);
  EXPECT_EQ(::poll(&watch, 1, 0), 1);
  EXPECT_EQ(watch.revents & POLLNVAL, 0);
}

TEST(ChildProcess, TerminateSendsTerminateThenKill) {
  auto polite = spawn_ok(ProcessSpec{.program = "sleep", .args = {"30"}});
  const auto ended = polite.terminate(2s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGTERM);

  auto stubborn = spawn_ok(shell("trap '' TERM; echo ready; while :; do sleep 1; done"));
  char ready[6];
  ASSERT_EQ(::read(stubborn.stdout_pipe().get(), ready, sizeof ready), 6);
  const auto started = std::chrono::steady_clock::now();
  const auto killed = stubborn.terminate(200ms);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ChildProcess, OneThreadWaitsWhileAnotherTerminates) {
  auto child = spawn_ok(ProcessSpec{.program = "sleep", .args = {"30"}});
  Result<ExitStatus> waited = fail(AppError::internal("not waited"));
  std::thread waiter([&] { waited = child.wait(); });
  std::this_thread::sleep_for(50ms);
  child.signal(SIGTERM);
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->signal, SIGTERM);
  child.signal(SIGKILL);  // after the reap: does nothing
}

// A thread blocked in wait() while another thread reaps the child as it ends:
// both get the same status, whichever of them collected it.
TEST(ChildProcess, AWaiterAndAnotherThreadThatReapsGetTheSameStatus) {
  auto child = spawn_ok(shell("read line; exit 3"), ChildStdio{.in = Stdio::pipe()});
  Result<ExitStatus> waited = fail(AppError::internal("not waited"));
  std::thread waiter([&] { waited = child.wait(); });
  child.stdin_pipe().reset();
  pollfd watch{child.exit_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&watch, 1, -1), 1);
  const auto reaped = child.try_wait();
  waiter.join();
  ASSERT_TRUE(reaped.has_value() && reaped->has_value());
  ASSERT_TRUE(waited.has_value()) << waited.error().text();
  EXPECT_EQ((*reaped)->code, 3);
  EXPECT_EQ(waited->code, 3);
  EXPECT_EQ(waited->signal, (*reaped)->signal);
}

// The waiter of the namespace helper below: its wait is held in a signal
// handler (after its look at the status) until the test lets it go.
int waiter_in_handler = -1;  // the handler writes here once it runs
int waiter_hold = -1;        // and reads here until the test lets it go
void hold_the_waiter(int) {
  const int saved = errno;
  char byte = 1;
  [[maybe_unused]] const auto put = ::write(waiter_in_handler, &byte, 1);
  while (::read(waiter_hold, &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

// Whether the thread whose stat file is open as `stat` sleeps in the kernel
// (in a system call, such as a wait).
bool thread_sleeps(int stat) {
  char text[512];
  const ssize_t got = ::pread(stat, text, sizeof text - 1, 0);
  if (got <= 0) return false;
  const std::string_view view(text, static_cast<std::size_t>(got));
  const auto close = view.rfind(')');
  return close != std::string_view::npos && close + 2 < view.size() && view[close + 2] == 'S';
}

// A later child of this program with the pid `pid`, in a pid namespace in
// which this program may choose it, that ends (with code 0) once `go` can be
// read; -1 with errno set (EEXIST while the pid is still taken).
pid_t later_child_with_pid(pid_t pid, int go) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  pid_t wanted = pid;
  args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
  args.set_tid_size = 1;
  const long later = ::syscall(SYS_clone3, &args, sizeof args);
  if (later == 0) {
    // Only system calls in the copy of a program with threads.
    char byte = 0;
    ::syscall(SYS_read, go, &byte, 1);
    ::syscall(SYS_exit_group, 0);
  }
  return static_cast<pid_t>(later);
}

constexpr const char* kHelperVariable = "QUAVERLIN_CHILD_PROCESS_HELPER";
// Set for the helper to run where the kernel gives no pidfd: the error that
// pidfd_open fails with.
constexpr const char* kPidfdRefusalVariable = "QUAVERLIN_CHILD_PROCESS_NO_PIDFD";

// Run by the next test as the first process of a pid namespace of its own, in
// which it may give a new child a pid of its choosing. One thread waits for a
// child; after its look at the status another thread reaps the child (or,
// where a waiter can only name the child by its pid, reads its status while
// the waiter keeps the pid), and a later child takes the freed pid. The
// waiter still gets the first child's status, without waiting for the later
// child to end, and the handle never reaches the later child.
TEST(ChildProcessHelper, WaiterOfAReapedChildWhosePidWasTaken) {
  if (::getenv(kHelperVariable) == nullptr) {
    GTEST_SKIP() << "only run by AWaiterIsNotHeldByALaterChildThatTookThePid";
  }
  if (const char* refusal = ::getenv(kPidfdRefusalVariable)) {
    ASSERT_TRUE(test::refuse_system_call(SYS_pidfd_open, std::atoi(refusal))) << std::strerror(errno);
  }
  int in_handler[2];
  int hold[2];
  int done[2];
  int later_go[2];
  ASSERT_EQ(::pipe2(in_handler, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(later_go, O_CLOEXEC), 0);
  waiter_in_handler = in_handler[1];
  waiter_hold = hold[0];
  struct sigaction action {};
  action.sa_handler = hold_the_waiter;  // no SA_RESTART: the wait sees EINTR and waits again
  ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);

  auto first = spawn_ok(shell("read line; exit 3"), ChildStdio{.in = Stdio::pipe()});
  const pid_t pid = first.pid();
  const bool has_pidfd = first.exit_fd() >= 0;
  EXPECT_EQ(has_pidfd, ::getenv(kPidfdRefusalVariable) == nullptr);
  // The waiter's stat file, opened by the waiter itself: its thread id in
  // this namespace is not the one /proc knows it by.
  std::atomic<int> waiter_stat{-1};
  Result<ExitStatus> waited = fail(AppError::internal("not waited"));
  std::thread waiter([&] {
    waiter_stat = ::open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
    waited = first.wait();
    char byte = 1;
    [[maybe_unused]] const auto put = ::write(done[1], &byte, 1);
  });
  // Blocked inside wait(): its look at the status is behind it.
  while (waiter_stat.load() < 0 || !thread_sleeps(waiter_stat.load())) std::this_thread::yield();
  ASSERT_EQ(::pthread_kill(waiter.native_handle(), SIGUSR1), 0);
  char byte = 0;
  ASSERT_EQ(::read(in_handler[0], &byte, 1), 1);

  first.stdin_pipe().reset();
  if (has_pidfd) {
    pollfd exit_watch{first.exit_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&exit_watch, 1, -1), 1);
  } else {
    while (!first.has_exited()) std::this_thread::yield();
  }
  const auto reaped = first.try_wait();
  ASSERT_TRUE(reaped.has_value() && reaped->has_value());
  EXPECT_EQ((*reaped)->code, 3);

  // A later child of this program, with the pid just freed, that ends only
  // when told to. Where the waiter waits on the bare pid, the pid stays taken
  // until that waiter has reaped the child.
  pid_t later = later_child_with_pid(pid, later_go[0]);
  if (has_pidfd) {
    ASSERT_EQ(later, pid) << std::strerror(errno);
  } else if (later < 0) {
    EXPECT_EQ(errno, EEXIST) << std::strerror(errno);
  }

  ASSERT_EQ(::write(hold[1], &byte, 1), 1);  // the waiter goes on
  pollfd done_watch{done[0], POLLIN, 0};
  // Bounded only so that a waiter held by the later child fails the test
  // rather than hanging it.
  const bool returned = ::poll(&done_watch, 1, 30000) == 1;
  EXPECT_TRUE(returned) << "the waiter waits for the later child that took the pid";
  if (later < 0) {
    later = later_child_with_pid(pid, later_go[0]);
    EXPECT_EQ(later, pid) << "the waiter did not free the pid: " << std::strerror(errno);
  }
  if (returned && later == pid) {
    // The handle is done with the pid: it neither waits for nor signals the
    // later child.
    EXPECT_EQ(first.wait()->code, 3);
    EXPECT_TRUE(first.has_exited());
    first.signal(SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "the later child was signalled through the first one's handle";
  }
  ASSERT_EQ(::write(later_go[1], &byte, 1), 1);
  if (later == pid) {
    int raw = 0;
    EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "the later child ended by signal " << WTERMSIG(raw);
  }
  waiter.join();
  ASSERT_TRUE(waited.has_value()) << waited.error().text();
  EXPECT_EQ(waited->code, 3);
  ::signal(SIGUSR1, SIG_DFL);
  ::close(waiter_stat.load());
  for (int fd : {in_handler[0], in_handler[1], hold[0], hold[1], done[0], done[1], later_go[0], later_go[1]}) {
    ::close(fd);
  }
}

// With a pidfd, and where pidfd_open fails (an old kernel, a full descriptor
// table) so that the wait can name the child only by its pid.
TEST(ChildProcess, AWaiterIsNotHeldByALaterChildThatTookThePid) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  struct Case {
    const char* name;
    int pidfd_refusal;  // 0: pidfd_open works
  };
  const Case cases[] = {{"pidfd", 0}, {"pidfd_open ENOSYS", ENOSYS}, {"pidfd_open EMFILE", EMFILE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pidfd_refusal != 0 && !test::system_call_filters_written()) continue;
    std::map<std::string, std::string> env{{kHelperVariable, "1"}};
    if (c.pidfd_refusal != 0) env[kPidfdRefusalVariable] = std::to_string(c.pidfd_refusal);
    // A user namespace of its own makes the helper root there, which lets it
    // choose pids in the pid namespace it starts.
    auto run = run_process({.program = "unshare",
                            .args = {"--user", "--map-root-user", "--pid", "--fork", self.string(),
                                     "--gtest_filter=ChildProcessHelper.WaiterOfAReapedChildWhosePidWasTaken"},
                            .env = env,
                            .timeout = std::chrono::minutes(2)});
    ASSERT_TRUE(run.has_value()) << run.error().text();
    if (run->stdout_text.find("[ RUN      ] ChildProcessHelper") == std::string::npos) {
      GTEST_SKIP() << "no namespaces of its own here: " << run->stderr_text;
    }
    EXPECT_TRUE(run->success()) << run->stdout_text << run->stderr_text;
    EXPECT_NE(run->stdout_text.find("[       OK ] ChildProcessHelper"), std::string::npos) << run->stdout_text;
  }
}

constexpr const char* kCollectedElsewhereVariable = "QUAVERLIN_CHILD_PROCESS_COLLECTED_ELSEWHERE";

// Run by the next test where pidfd_open fails, so that the wait names the
// child by its pid. Between the kernel's word that the child ended and the
// reap, code outside the platform layer collects it (a wait for any child):
// the wait still gives the status it read itself.
TEST(ChildProcessHelper, WaitOnAPidCollectedElsewhere) {
  if (::getenv(kCollectedElsewhereVariable) == nullptr) {
    GTEST_SKIP() << "only run by AWaitOnAPidGivesTheStatusItReadWhenCollectedElsewhere";
  }
  ASSERT_TRUE(test::refuse_system_call(SYS_pidfd_open, ENOSYS)) << std::strerror(errno);
  set_bare_pid_wait_hook([](pid_t pid) { ::waitpid(pid, nullptr, 0); });
  auto child = spawn_ok(shell("exit 3"));
  ASSERT_LT(child.exit_fd(), 0);
  const auto waited = child.wait();
  set_bare_pid_wait_hook(nullptr);
  ASSERT_TRUE(waited.has_value()) << waited.error().text();
  EXPECT_EQ(waited->code, 3);
  EXPECT_TRUE(child.has_exited());
}

TEST(ChildProcess, AWaitOnAPidGivesTheStatusItReadWhenCollectedElsewhere) {
  if (!test::system_call_filters_written()) GTEST_SKIP() << "no system call filter for this machine";
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  auto run = run_process({.program = self.string(),
                          .args = {"--gtest_filter=ChildProcessHelper.WaitOnAPidCollectedElsewhere"},
                          .env = {{kCollectedElsewhereVariable, "1"}},
                          .timeout = std::chrono::minutes(2)});
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_TRUE(run->success()) << run->stdout_text << run->stderr_text;
  EXPECT_NE(run->stdout_text.find("[       OK ] ChildProcessHelper"), std::string::npos) << run->stdout_text;
}

TEST(ChildProcess, DroppingTheHandleKillsTheGroup) {
  pid_t grandchild = 0;
  pid_t pid = 0;
  {
    auto child = spawn_ok(shell("sleep 30 & echo $!; wait"));
    pid = child.pid();
    std::string line;
    char c;
    while (::read(child.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    grandchild = std::stoi(line);
    EXPECT_TRUE(test::process_running(grandchild));
  }
  EXPECT_FALSE(test::process_running(pid));
  EXPECT_TRUE(test::wait_until_ended(grandchild));
}

TEST(ChildProcess, RegistryHoldsChildrenUntilReaped) {
  const auto before = live_child_count();
  auto child = spawn_ok(ProcessSpec{.program = "sleep", .args = {"30"}});
  EXPECT_EQ(live_child_count(), before + 1);
  ASSERT_TRUE(child.terminate(2s).has_value());
  EXPECT_EQ(live_child_count(), before);
}

TEST(ChildProcess, TakesAPseudoTerminalAsControllingTerminal) {
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  UniqueFd controller_fd{controller};
  UniqueFd terminal_fd{terminal};
  ChildStdio stdio{.in = Stdio::from_fd(terminal), .out = Stdio::from_fd(terminal), .err = Stdio::from_fd(terminal),
                   .controlling_terminal = true};
  // `tty` names the terminal; reading /dev/tty works only with a controlling terminal.
  auto child = spawn_ok(shell("tty; echo ok > /dev/tty"), stdio);
  terminal_fd.reset();
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(controller_fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  EXPECT_EQ(child.wait()->code, 0);
  EXPECT_NE(text.find("/dev/pts/"), std::string::npos) << text;
  EXPECT_NE(text.find("ok"), std::string::npos) << text;
}

TEST(ChildProcess, RefusesWhatOnlyTheRunnerDoes) {
  ProcessSpec with_input{.program = "cat", .stdin_text = "x"};
  EXPECT_EQ(ChildProcess::spawn(with_input).error().code(), error::ErrorCode::internal);
  ProcessSpec with_timeout{.program = "cat", .timeout = 1s};
  EXPECT_EQ(ChildProcess::spawn(with_timeout).error().code(), error::ErrorCode::internal);
}

}  // namespace
}  // namespace quaverlin::platform
