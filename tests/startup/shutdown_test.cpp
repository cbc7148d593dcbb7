// The shutdown withdraws our MCP server's registration from the agents'
// configurations where it still names this process's server; one that names
// another server (another instance's) stays.

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "agent_config_commands/agent_fixture.hpp"
#include "agent_configs/follow_up.hpp"
#include "db/handle.hpp"
#include "mcp_auth/server_address.hpp"
#include "startup/shutdown.hpp"

namespace quaverlin::startup {
namespace {

using testing::AgentFixture;
using testing::read_text;

TEST(Shutdown, WithdrawsTheAgentsRegistrationsThatStillNameThisProcesssServer) {
  AgentFixture fx;  // this process's server: port 45007
  const std::string ours = mcp_auth::mcp_server_url(45007);
  const std::string other = mcp_auth::mcp_server_url(45999);
  // Each agent type, and whether its registration names this process's server.
  const std::vector<std::tuple<std::string, std::string, bool>> agents{{"claude-code", "claude", true},
                                                                      {"codex", "codex", false},
                                                                      {"gemini-cli", "gemini", true},
                                                                      {"opencode", "opencode", false}};
  const auto db = fx.state().db().get().value();
  for (const auto& [type, program, names_ours] : agents) {
    fx.write_registration(type, names_ours ? ours : other);
    ASSERT_TRUE(db::execute_write(db,
                                  "INSERT INTO agent_configs (id, name, agent_type, executable_path, created_at, "
                                  "updated_at) VALUES (?, ?, ?, ?, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
                                  {type, type, type, fx.fake_cli(program)}));
  }

  EXPECT_TRUE(graceful_shutdown(fx.state(), std::chrono::seconds(20)));
  // What a slow CLI had not done within the step's bound goes on behind it.
  agent_configs::wait_for_follow_ups();
  for (const auto& [type, program, names_ours] : agents) {
    const std::string text = read_text(fx.registration_file(type));  // "" once removed
    if (names_ours) {
      EXPECT_EQ(text.find(ours), std::string::npos) << type << ": " << text;
    } else {
      EXPECT_NE(text.find(other), std::string::npos) << type << ": " << text;
    }
  }
  EXPECT_EQ(fx.calls("claude"), (std::vector<std::string>{"mcp\tget\tquaverlin", "mcp\tremove\tquaverlin"}));
  EXPECT_EQ(fx.calls("codex"), (std::vector<std::string>{"mcp\tget\tquaverlin"}));
}

}  // namespace
}  // namespace quaverlin::startup
