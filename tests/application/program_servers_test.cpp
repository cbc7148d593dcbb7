// The assembled program: the servers start-up brings up and shutdown stops.

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "program_fixture.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::application {
namespace {

std::string mcp_status(const std::string& port) {
  platform::ProcessSpec spec;
  spec.program = "curl";
  spec.args = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "-d",
               R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "http://127.0.0.1:" + port + "/mcp"};
  auto out = platform::run_process(spec);
  return out ? out->stdout_text : out.error().display();
}

TEST(ProgramServers, McpServerServesFromStartUpUntilShutdown) {
  quaverlin::testing::TempEnv env;
  testing::RunningProgram program;
  ASSERT_TRUE(program.wait_for("running headless")) << program.stderr_text();
  const std::string marker = "MCP HTTP server started on port ";
  const auto at = program.stderr_text().find(marker);
  ASSERT_NE(at, std::string::npos) << program.stderr_text();
  const auto start = at + marker.size();
  const std::string port = program.stderr_text().substr(start, program.stderr_text().find_first_not_of("0123456789", start) - start);
  // The local domain system was never set up on this machine: its
  // authority is made, and nothing else starts.
  EXPECT_NE(program.stderr_text().find("Domain system not yet configured, skipping auto-start"), std::string::npos);
  // Up, and answering only holders of a session token.
  EXPECT_EQ(mcp_status(port), "401");
  auto status = program.stop(SIGTERM);
  ASSERT_TRUE(status.has_value()) << program.stderr_text();
  EXPECT_TRUE(status->success()) << program.stderr_text();
  EXPECT_EQ(mcp_status(port), "000");
}

}  // namespace
}  // namespace quaverlin::application
