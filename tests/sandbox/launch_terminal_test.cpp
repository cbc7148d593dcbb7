// A sandboxed command on a terminal, started as a terminal starts an agent:
// the launcher leads a new session with the terminal as its controlling one.
// A resize of the terminal signals the command as it signals an unconfined
// one (a full-screen program redraws only on SIGWINCH); and the command,
// which stays in the terminal's session for that, still cannot type into the
// terminal (what it typed would be read as the user's input outside).

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/unique_fd.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/sandbox_proxy.hpp"
#include "support/io_thread.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::sandbox {
namespace {

namespace fs = std::filesystem;

class SandboxTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& capability = current_sandbox_capability();
    if (!capability.available) GTEST_SKIP() << "sandbox unavailable here: " << capability.reason;
    auto listening = proxy.ensure(io.io());
    ASSERT_TRUE(listening) << listening.error().display();
    port = *listening;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    int controller_end = -1;
    int terminal_end = -1;
    ASSERT_EQ(::openpty(&controller_end, &terminal_end, nullptr, nullptr, &size), 0);
    controller.reset(controller_end);
    terminal.reset(terminal_end);
  }

  // Starts `command` sandboxed on the terminal, in the worktree.
  void start(std::vector<std::string> command) {
    SandboxLaunch launch;
    launch.worktree = worktree();
    launch.proxy_socket = proxy.unix_socket();
    launch.proxy_port = port;
    launch.token = proxy.register_session("terminal", {});
    launch.launcher = QUAVERLIN_SANDBOX_PROGRAM;
    launch.command = std::move(command);
    platform::ChildStdio stdio{.in = platform::Stdio::from_fd(terminal.get()),
                               .out = platform::Stdio::from_fd(terminal.get()),
                               .err = platform::Stdio::from_fd(terminal.get()),
                               .controlling_terminal = true};
    auto started = platform::ChildProcess::spawn(bwrap_spec(launch), stdio);
    ASSERT_TRUE(started) << started.error().display();
    child.emplace(std::move(*started));
    terminal.reset();  // the terminal closes once the sandbox ends
  }

  // Reads the terminal until it has shown `text`; false once the terminal
  // closes first, or after a minute (a bound only: every wait ends on output).
  bool shows(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (shown.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{.fd = controller.get(), .events = POLLIN, .revents = 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return false;
      char buffer[512];
      const ssize_t got = ::read(controller.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      shown.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  fs::path worktree() const { return fs::canonical(temp.path()); }

  quaverlin::testing::TempDir temp;
  quaverlin::testing::IoThread io;
  SandboxProxy proxy{fs::path(temp.path()) / "proxy.sock"};
  std::uint16_t port = 0;
  platform::UniqueFd controller;
  platform::UniqueFd terminal;
  std::string shown;
  std::optional<platform::ChildProcess> child;  // ended (its group killed) first
};

TEST_F(SandboxTerminal, AResizeOfTheTerminalSignalsTheCommand) {
  // The trap ends the sleep: a signal that lands just before `wait` (its
  // trap runs between the two commands) ends it as surely as one that
  // interrupts `wait`, which would otherwise wait the sleep out.
  start({"sh", "-c", "trap 'echo GOT-WINCH; kill $pid' WINCH; sleep 600 & pid=$!; echo READY; wait $pid; stty size"});
  ASSERT_TRUE(shows("READY")) << shown;
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 120;
  ASSERT_EQ(::ioctl(controller.get(), TIOCSWINSZ, &size), 0);
  ASSERT_TRUE(shows("GOT-WINCH")) << shown;
  EXPECT_TRUE(shows("50 120")) << shown;
}

// Each is refused by the sandbox's filter, whatever the terminal would have
// answered (a pseudo-terminal is no console for TIOCLINUX).
TEST_F(SandboxTerminal, TheCommandCannotTypeIntoTheTerminal) {
  fs::copy_file(TERMINAL_INPUT_PROBE, worktree() / "probe");
  start({(worktree() / "probe").string()});
  for (const char* line : {"type=refused", "type-high=refused", "console=refused"}) {
    EXPECT_TRUE(shows(line)) << line << " in: " << shown;
  }
  ASSERT_TRUE(child);
  const auto ended = child->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace quaverlin::sandbox
