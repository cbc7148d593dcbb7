#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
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
