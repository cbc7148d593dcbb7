// From inside a sandbox, as a hostile agent would try: the Unix sockets the
// host's daemons listen on (under /run, under /run/user/<uid>, and one in a
// folder the sandbox can see and write) cannot be connected, while the way
// to the proxy works; a socket the user allows can be; and every refusal of
// the proxy is announced on the terminal with the setting that would allow it.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "sandbox/host_sockets.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/socket_filter.hpp"
#include "support/loopback_ports.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_line_server.hpp"

namespace quaverlin::sandbox {
namespace {

namespace fs = std::filesystem;
using quaverlin::testing::free_port;
using quaverlin::testing::UnixLineServer;

// The user's runtime folder where the session bus and the SSH and GPG
// agents listen; /run/user itself on a machine without one (no login
// manager), which is never created here: tests run side by side.
fs::path runtime_folder() {
  std::error_code ec;
  const fs::path user = "/run/user/" + std::to_string(::getuid());
  if (fs::is_directory(user, ec)) return user;
  return fs::is_directory("/run/user", ec) ? fs::path("/run/user") : fs::path("/run");
}

std::string connect_line(const std::string& label, const fs::path& socket) {
  return "curl -sS --max-time 5 --unix-socket " + socket.string() + " http://daemon/ 2>/dev/null; echo " + label +
         "=$?; ";
}

platform::ProcessOutput run_sandboxed(std::vector<std::string> options, const std::string& script) {
  std::vector<std::string> args{"run"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"--", "sh", "-c", script});
  auto out = platform::run_process(
      {.program = QUAVERLIN_SANDBOX_PROGRAM, .args = args, .timeout = std::chrono::milliseconds(30000)});
  EXPECT_TRUE(out.has_value());
  return out ? *out : platform::ProcessOutput{};
}

class HostSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& capability = current_sandbox_capability();
    if (!capability.available) GTEST_SKIP() << "sandbox unavailable here: " << capability.reason;
    if (run_socket.path().empty() || user_socket.path().empty()) GTEST_SKIP() << "/run is not writable here";
    // Outside, every one of them answers.
    for (const auto* server : {&run_socket, &user_socket, &worktree_socket}) {
      auto out = platform::run_process(
          {.program = "curl", .args = {"-sS", "--max-time", "5", "--unix-socket", server->path().string(), "http://daemon/"}});
      ASSERT_TRUE(out && out->stdout_text == "unix-hello\n") << server->path();
    }
  }

  quaverlin::testing::TempDir worktree;
  UnixLineServer run_socket{"/run"};
  UnixLineServer user_socket{runtime_folder()};
  UnixLineServer worktree_socket{worktree.path()};
};

TEST_F(HostSockets, HostSocketsCannotBeConnectedAndTheProxyStillWorks) {
  quaverlin::testing::TempDir unused;
  const std::string other = std::to_string(free_port());
  const std::string script =
      connect_line("run", run_socket.path()) + connect_line("user", user_socket.path()) +
      connect_line("visible", worktree_socket.path()) +
      "/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX); print(\"python=made\")' 2>/dev/null; "
      // A datagram pair could be pointed at any path; a stream pair cannot,
      // and program runtimes make their children's pipes of them.
      "/usr/bin/python3 -c 'import socket; socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM); "
      "print(\"dgram=made\")' 2>/dev/null; "
      "/usr/bin/python3 -c 'import socket; socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM); "
      "print(\"stream=made\")' 2>/dev/null; [ -x /usr/bin/python3 ] || echo stream=made; "
      "curl -sS --max-time 5 -o /dev/null -w 'loopback=%{http_code}\\n' http://localhost:" + other + "/; "
      "curl -sS --max-time 5 -o /dev/null -w 'name=%{http_code}\\n' http://blocked.example/; "
      "echo done";
  auto out = run_sandboxed({"--worktree", worktree.path().string()}, script);
  EXPECT_TRUE(out.success()) << out.stderr_text;
  const auto& seen = out.stdout_text;
  EXPECT_NE(seen.find("done"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("unix-hello"), std::string::npos) << seen;
  for (const char* label : {"run=0", "user=0", "visible=0", "python=made", "dgram=made"}) {
    EXPECT_EQ(seen.find(label), std::string::npos) << label << " in " << seen;
  }
  EXPECT_NE(seen.find("stream=made"), std::string::npos) << seen;
  // The proxy answers (through the relay's own socket pair), and refuses.
  EXPECT_NE(seen.find("loopback=403"), std::string::npos) << seen;
  EXPECT_NE(seen.find("name=403"), std::string::npos) << seen;
  // Each refusal is one line on the terminal, naming the setting.
  EXPECT_NE(out.stderr_text.find("[sandbox] Blocked GET to localhost:" + other + ": on loopback"), std::string::npos)
      << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("[sandbox] Blocked GET to blocked.example:80: the host is not on the sandbox's "
                                 "allow-list. To allow it, add \"blocked.example\" to the setting "
                                 "sandbox.allowed_domains."),
            std::string::npos)
      << out.stderr_text;
}

// The kernel reads only the lower half of the family's register: a family
// with the upper half set is still AF_UNIX, and is refused as it is.
TEST_F(HostSockets, AUnixFamilyWithItsUpperBitsSetIsRefusedToo) {
  const fs::path probe = worktree.path() / "probe";
  fs::copy_file(UNIX_SOCKET_PROBE, probe);
  // Outside, both forms make a socket that reaches the daemon.
  auto outside = platform::run_process({.program = probe.string(), .args = {worktree_socket.path().string()}});
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->stdout_text, "socket=connected\nsocket-high=connected\npair=made\npair-high=made\n");
  auto out = run_sandboxed({"--worktree", worktree.path().string()}, "./probe " + worktree_socket.path().string());
  EXPECT_TRUE(out.success()) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "socket=refused\nsocket-high=refused\npair=refused\npair-high=refused\n");
}

TEST_F(HostSockets, AnAllowedSocketCanBeConnectedAndTheOthersStayHidden) {
  const std::string script = connect_line("allowed", run_socket.path()) + connect_line("user", user_socket.path()) +
                             connect_line("visible", worktree_socket.path());
  auto out = run_sandboxed({"--worktree", worktree.path().string(), "--allow-socket", run_socket.path().string()},
                           script);
  EXPECT_TRUE(out.success()) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("unix-hello\nallowed=0"), std::string::npos) << out.stdout_text;
  EXPECT_EQ(out.stdout_text.find("user=0"), std::string::npos) << out.stdout_text;
  // Unix sockets can be made now, but the host's socket in a folder the
  // sandbox sees is covered.
  EXPECT_EQ(out.stdout_text.find("visible=0"), std::string::npos) << out.stdout_text;
}

TEST(HostSocketListing, GivesThePathsOfBoundSockets) {
  const std::string listing =
      "Num       RefCount Protocol Flags    Type St Inode Path\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 20 /run/docker.sock\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 21\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 22 @/tmp/.X11-unix/X0\n"
      "0000000000000000: 00000002 00000000 00010000 0001 01 23 /var/lib/my db/mysql.sock\n"
      "0000000000000000: 00000003 00000000 00000000 0001 03 24 /run/docker.sock\n";
  EXPECT_EQ(bound_socket_paths(listing),
            (std::vector<fs::path>{"/run/docker.sock", "/var/lib/my db/mysql.sock"}));
}

TEST(SocketFilter, TheKernelRunsIt) {
  const auto support = seccomp_support();
  ASSERT_TRUE(support.available) << support.reason;
  auto program = socket_filter_program({});
  ASSERT_TRUE(program) << program.error().display();
  EXPECT_GT(::lseek(program->get(), 0, SEEK_END), 0);
}

}  // namespace
}  // namespace quaverlin::sandbox

namespace quaverlin::sandbox {
namespace {

// Without its proxy connection and filter nothing starts: the launcher
// outside fails before bubblewrap, and the command never runs.
TEST(SandboxEntry, NothingRunsWhenTheLauncherCannotPrepareTheSandbox) {
  const auto& capability = current_sandbox_capability();
  if (!capability.available) GTEST_SKIP() << "sandbox unavailable here: " << capability.reason;
  quaverlin::testing::TempDir worktree;
  SandboxLaunch launch;
  launch.worktree = worktree.path();
  launch.proxy_socket = worktree / "no-proxy.sock";
  launch.proxy_port = 1;
  launch.launcher = QUAVERLIN_SANDBOX_PROGRAM;
  launch.command = {"sh", "-c", "echo ran > ran.txt"};
  auto spec = bwrap_spec(launch);
  spec.timeout = std::chrono::milliseconds(30000);
  auto out = platform::run_process(spec);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->success());
  EXPECT_NE(out->stderr_text.find("Cannot enter the sandbox: connect to the proxy at " + launch.proxy_socket.string()),
            std::string::npos)
      << out->stderr_text;
  EXPECT_FALSE(fs::exists(worktree / "ran.txt"));
}

}  // namespace
}  // namespace quaverlin::sandbox
