// Two instances of the program on one MCP port. The second start (on another
// data and home folder) finds a working instance in the way: it reports the port as
// taken and leaves the first one running, instead of stopping it as if it
// were a leftover of a killed run.

#include <unistd.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "support/loopback_ports.hpp"
#include "support/temp_env.hpp"

namespace quaverlin {
namespace {

using namespace std::chrono_literals;

struct Started {
  platform::ChildProcess child;
  std::string stderr_text;
};

// The program started headless, read until it says it is running.
Started start_until_ready(std::map<std::string, std::string> env) {
  platform::ProcessSpec spec;
  spec.program = QUAVERLIN_PROGRAM;
  spec.args = {"--headless"};
  spec.env = std::move(env);
  // The other program tests switch reaping off; here it is what is tested.
  spec.env_remove = {"QUAVERLIN_DISABLE_PORT_REAP"};
  auto child = platform::ChildProcess::spawn(spec, {.in = platform::Stdio::null(),
                                                     .out = platform::Stdio::null(),
                                                     .err = platform::Stdio::pipe()});
  if (!child) throw std::runtime_error(child.error().display());
  std::string err;
  char buffer[4096];
  while (err.find("running headless") == std::string::npos) {
    const auto n = ::read(child->stderr_pipe().get(), buffer, sizeof buffer);
    if (n <= 0) break;
    err.append(buffer, static_cast<std::size_t>(n));
  }
  return {std::move(*child), std::move(err)};
}

bool still_running(platform::ChildProcess& child) {
  auto status = child.try_wait();
  return status && !status->has_value();
}

TEST(PortGuardProgram, ASecondInstanceLeavesTheFirstRunningOnTheMcpPort) {
  testing::TempEnv env;
  const std::uint16_t port = testing::free_port();
  std::map<std::string, std::string> vars = {{"QUAVERLIN_LOG", "info"},
                                             {"QUAVERLIN_MCP_PORT", std::to_string(port)}};
  auto first = start_until_ready(vars);
  ASSERT_NE(first.stderr_text.find("MCP HTTP server started on port " + std::to_string(port)), std::string::npos)
      << first.stderr_text;

  vars["QUAVERLIN_DATA_DIR"] = (env.root() / "second-data").string();
  vars["QUAVERLIN_HOME"] = (env.root() / "second-home").string();
  auto second = start_until_ready(vars);
  EXPECT_NE(second.stderr_text.find("could not start because port " + std::to_string(port) + " is already in use"),
            std::string::npos)
      << second.stderr_text;
  EXPECT_EQ(second.stderr_text.find("Reaping leftover"), std::string::npos) << second.stderr_text;
  EXPECT_TRUE(still_running(first.child));
  EXPECT_TRUE(testing::wait_for_port(port));

  for (auto* program : {&second, &first}) {
    program->child.signal(SIGTERM);
    auto status = program->child.wait_for(20s);
    EXPECT_TRUE(status && status->has_value() && (*status)->success());
  }
}

}  // namespace
}  // namespace quaverlin
