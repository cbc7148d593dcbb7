// Inside the sandbox the session's own loopback ports answer where they do
// on the host: a client that connects to its app directly, ignoring the
// proxy settings as Node and the browsers do for localhost, reaches the
// server on the host's loopback; any other loopback port stays refused.

#include "sandbox/relay.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/executables.hpp"
#include "platform/process.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/sandbox_proxy.hpp"
#include "support/http_test_server.hpp"
#include "support/io_thread.hpp"
#include "support/loopback_ports.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::sandbox {
namespace {

namespace fs = std::filesystem;

// Whether this machine has IPv6 loopback, and so the sandbox's own.
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST(SandboxRelay, ADirectConnectionReachesTheSessionsOwnPortAndNoOther) {
  const auto& capability = current_sandbox_capability();
  if (!capability.available) GTEST_SKIP() << "sandbox unavailable here: " << capability.reason;
  quaverlin::testing::HttpTestServer app(
      [](const quaverlin::testing::RecordedRequest&) {
        return quaverlin::testing::CannedReply{.status = 200, .body = "from-the-app", .content_type = "text/plain"};
      },
      {.tls = false});
  const std::string own = std::to_string(app.port());
  const std::string other = std::to_string(quaverlin::testing::free_port());
  quaverlin::testing::TempDir temp;
  const fs::path top = fs::canonical(temp.path());
  fs::create_directories(top / "wt");
  quaverlin::testing::IoThread io;
  SandboxProxy proxy(top / "proxy.sock");
  const auto proxy_port = proxy.ensure(io.io());
  ASSERT_TRUE(proxy_port.has_value());
  // As an agent's start does: registered, then given its session's port.
  const std::string token = proxy.register_session("relay", {});
  ASSERT_TRUE(proxy.add_loopback_port("relay", static_cast<std::uint16_t>(app.port())));

  // Each client with no proxy settings at all; each prints one line.
  struct Client {
    const char* name;
    std::string command;
    std::string expected;
  };
  const std::string curl = "curl -sS --max-time 10 ";
  std::vector<Client> clients = {
      {"127.0.0.1, its own port", curl + "http://127.0.0.1:" + own + "/; echo", "from-the-app"},
      {"127.0.0.1, another port", curl + "http://127.0.0.1:" + other + "/ 2>/dev/null; echo other=$?", "other=7"},
  };
  if (has_ipv6_loopback()) {
    clients.push_back({"::1, its own port", curl + "'http://[::1]:" + own + "/'; echo", "from-the-app"});
  }
  if (platform::find_executable("node")) {
    clients.push_back({"Node's fetch at localhost",
                       "node -e 'fetch(\"http://localhost:" + own +
                           "/\").then(r => r.text()).then(t => console.log(t), e => console.log(\"failed\", e.cause))'",
                       "from-the-app"});
  }
  std::string script = "unset HTTP_PROXY HTTPS_PROXY ALL_PROXY http_proxy https_proxy all_proxy NO_PROXY no_proxy; ";
  for (const auto& client : clients) script += client.command + "; ";
  SandboxLaunch launch;
  launch.worktree = top / "wt";
  launch.proxy_socket = proxy.unix_socket();
  launch.proxy_port = *proxy_port;
  launch.token = token;
  launch.launcher = QUAVERLIN_SANDBOX_PROGRAM;
  launch.command = {"sh", "-c", script};
  const auto spec = bwrap_spec(launch);
  auto out = platform::run_process(
      {.program = spec.program, .args = spec.args, .env = spec.env, .timeout = std::chrono::milliseconds(60000)});
  ASSERT_TRUE(out.has_value());
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < out->stdout_text.size();) {
    const auto end = out->stdout_text.find('\n', start);
    lines.push_back(out->stdout_text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), clients.size()) << out->stdout_text << out->stderr_text;
  for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(lines[i], clients[i].expected) << clients[i].name;
}

}  // namespace
}  // namespace quaverlin::sandbox
