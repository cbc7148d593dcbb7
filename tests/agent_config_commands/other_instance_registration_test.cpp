// A second instance of the program (on other data and home folders) leaves
// the registration of our MCP server that names the first instance's port as
// it is, for every agent type: the agents' CLIs keep one registration for the
// whole user account, and the first instance's agents need theirs. Once that
// instance is gone, the registration is made this instance's again.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "agent_config_commands/agent_config_commands.hpp"
#include "agent_config_commands/agent_fixture.hpp"
#include "agent_config_commands/agent_startup.hpp"
#include "agent_configs/follow_up.hpp"
#include "agent_configs/mcp_registration.hpp"
#include "mcp_auth/server_address.hpp"
#include "paths/paths.hpp"
#include "platform/child_process.hpp"

namespace quaverlin::agent_config_commands {
namespace {

using testing::AgentFixture;
using testing::read_text;

constexpr const char* kHelperVariable = "QUAVERLIN_TEST_OTHER_INSTANCE_FOLDER";

// Disabled in ordinary runs; run as a process of its own (this program's
// executable, as another instance runs the same one) by the test below: holds
// the instance lock of the folder it is given and a port on loopback, tells
// the port, and lives until its standard input closes.
TEST(DISABLED_OtherInstanceHelper, HoldsItsLockAndAPortUntilStdinCloses) {
  const char* folder = std::getenv(kHelperVariable);
  if (folder == nullptr) GTEST_SKIP() << "helper process only";
  const std::string lock_file = std::string(folder) + "/" + std::string(paths::kInstanceLockFileName);
  const int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::printf("PORT=%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  ::_exit(0);
}

// The other instance, running until the object goes away or stop() is called.
class OtherInstance {
 public:
  explicit OtherInstance(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) throw std::runtime_error("no executable");
    platform::ProcessSpec spec{.program = std::string(self, static_cast<std::size_t>(length)),
                               .args = {"--gtest_also_run_disabled_tests",
                                        "--gtest_filter=DISABLED_OtherInstanceHelper.*"}};
    spec.env[kHelperVariable] = folder.string();
    auto child = platform::ChildProcess::spawn(
        spec, {.in = platform::Stdio::pipe(), .out = platform::Stdio::pipe(), .err = platform::Stdio::null()});
    if (!child) throw std::runtime_error(child.error().display());
    child_.emplace(std::move(*child));
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    while (out.find('\n', out.find("PORT=")) == std::string::npos &&
           (n = ::read(child_->stdout_pipe().get(), buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    const auto at = out.find("PORT=");
    if (at == std::string::npos) throw std::runtime_error("the other instance said no port: " + out);
    port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 5)));
  }
  ~OtherInstance() { stop(); }

  std::uint16_t port() const { return port_; }
  void stop() {
    if (!child_) return;
    child_->stdin_pipe().reset();
    (void)child_->wait();
    child_.reset();
  }

 private:
  std::optional<platform::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

db::CreateAgentConfig config_of(std::string type, std::string path) {
  db::CreateAgentConfig config;
  config.name = type;
  config.agent_type = std::move(type);
  config.executable_path = std::move(path);
  return config;
}

TEST(OtherInstanceRegistration, AnEntryNamingAnotherRunningInstanceIsLeftUntilThatInstanceIsGone) {
  AgentFixture fx;
  OtherInstance other(fx.data_dir() / "other-instance");
  ASSERT_NE(other.port(), 45007);
  const std::string theirs = mcp_auth::mcp_server_url(other.port());
  const std::string ours = mcp_auth::mcp_server_url(45007);
  const std::vector<std::pair<std::string, std::string>> agents{
      {"claude-code", "claude"}, {"codex", "codex"}, {"gemini-cli", "gemini"}, {"opencode", "opencode"}};
  for (const auto& [type, program] : agents) {
    const auto cli = fx.fake_cli(program);
    fx.write_registration(type, theirs);  // as the other instance wrote it
    ASSERT_TRUE(create_agent_config(fx.state(), config_of(type, cli)));
  }
  agent_configs::wait_for_follow_ups();
  ASSERT_TRUE(run_agent_mcp_registrations(fx.state(), {}));
  agent_configs::wait_for_follow_ups();
  for (const auto& [type, program] : agents) {
    const std::string text = read_text(fx.registration_file(type));
    EXPECT_NE(text.find(theirs), std::string::npos) << type << ": " << text;
    EXPECT_EQ(text.find(ours), std::string::npos) << type << ": " << text;
  }
  EXPECT_EQ(fx.calls("claude"), (std::vector<std::string>{"mcp\tget\tquaverlin", "mcp\tget\tquaverlin"}));

  other.stop();
  ASSERT_TRUE(run_agent_mcp_registrations(fx.state(), {}));
  agent_configs::wait_for_follow_ups();
  for (const auto& [type, program] : agents) {
    const std::string text = read_text(fx.registration_file(type));
    EXPECT_NE(text.find(ours), std::string::npos) << type << ": " << text;
    EXPECT_EQ(text.find(theirs), std::string::npos) << type << ": " << text;
  }
}

}  // namespace
}  // namespace quaverlin::agent_config_commands
