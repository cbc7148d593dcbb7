// The real agent CLIs of npm/agent_clis, registered with our MCP server the
// way start-up registers them, connect to it: each CLI's own `mcp list`
// reports the server connected with a session's token, on the port the server
// actually listens on (a free one here, never the default).

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agent_configs/auto_approval.hpp"
#include "agent_configs/mcp_registration.hpp"
#include "mcp/mcp_fixture.hpp"
#include "mcp_auth/server_address.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"

namespace quaverlin::mcp {
namespace {

namespace fs = std::filesystem;

class AgentRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(bin / "claude")) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
    fs::create_directories(home);
    home_env.set("HOME", home.string());
    home_env.set("CODEX_HOME", std::nullopt);
    home_env.set("GEMINI_CLI_HOME", std::nullopt);
    mcp_auth::publish_mcp_server_port(fixture.server->port());
  }
  void TearDown() override { mcp_auth::publish_mcp_server_port(0); }

  // `<program> mcp list` in the session's worktree, with the variables the
  // session's agent gets.
  platform::ProcessOutput mcp_list(const fs::path& program, std::map<std::string, std::string> env = {}) {
    platform::ProcessSpec spec;
    spec.program = program.string();
    spec.args = {"mcp", "list"};
    spec.cwd = fixture.worktree();
    spec.env = std::move(env);
    spec.env[std::string(mcp_auth::kTokenEnvVar)] = fixture.token;
    spec.timeout = std::chrono::seconds(120);
    auto out = platform::run_process(spec);
    if (!out) throw std::runtime_error(out.error().display());
    return *out;
  }

  const fs::path modules = fs::path(AGENT_CLIS_DIR) / "node_modules";
  const fs::path bin = modules / ".bin";
  testing::McpFixture fixture;
  const fs::path home = fixture.env_.root() / "agent-home";
  quaverlin::testing::ScopedEnv home_env;
};

TEST_F(AgentRegistrationTest, EveryCliReportsTheServerConnected) {
  struct Cli {
    std::string agent_type;
    fs::path program;
    std::map<std::string, std::string> env;
    std::string connected;  // how the CLI says it reached the server
  };
  const Cli clis[] = {
      {"claude-code", bin / "claude", {}, "Connected"},
      // The session's agent gets the trusted workspace when the project's code may run.
      {"gemini-cli", bin / "gemini", {{"GEMINI_CLI_TRUST_WORKSPACE", "true"}}, "Connected"},
      // Codex lists without probing the server: its registration is enabled.
      {"codex", bin / "codex", {}, "enabled"},
      // OpenCode is pinned as its Linux build alone (its wrapper package names
      // builds for other systems that the registry may not carry).
      {"opencode", modules / "opencode-linux-x64" / "bin" / "opencode", {},
       "connected"},
  };
  const std::string url = fixture.url();
  for (const auto& cli : clis) {
    SCOPED_TRACE(cli.program.string());
    ASSERT_TRUE(fs::exists(cli.program)) << "run scripts/install-deps.sh";
    auto registered = agent_configs::ensure_agent_mcp_config(cli.agent_type, cli.program.string());
    ASSERT_TRUE(registered) << registered.error().display();
    const auto out = mcp_list(cli.program, cli.env);
    const std::string text = out.stdout_text + out.stderr_text;
    EXPECT_TRUE(out.success()) << out.status_text() << "\n" << text;
    EXPECT_NE(text.find("quaverlin"), std::string::npos) << text;
    EXPECT_NE(text.find(url), std::string::npos) << text;
    EXPECT_NE(text.find(cli.connected), std::string::npos) << text;
    EXPECT_EQ(text.find("isconnected"), std::string::npos) << text;
    EXPECT_EQ(text.find("ailed"), std::string::npos) << text;
    // A second start finds the registration current and leaves it.
    EXPECT_TRUE(agent_configs::ensure_agent_mcp_config(cli.agent_type, cli.program.string()));
  }
}

TEST_F(AgentRegistrationTest, GeminiKeepsItsAutoApprovalInTheFileItReads) {
  ASSERT_TRUE(agent_configs::ensure_agent_mcp_config("gemini-cli", (bin / "gemini").string()));
  ASSERT_TRUE(agent_configs::enable_tool_auto_approval("gemini-cli"));
  // Registering again keeps the approval beside the address.
  ASSERT_TRUE(agent_configs::ensure_agent_mcp_config("gemini-cli", (bin / "gemini").string()));
  const std::string settings = quaverlin::testing::read_file(home / ".gemini" / "settings.json");
  EXPECT_NE(settings.find("\"trust\": true"), std::string::npos) << settings;
  EXPECT_NE(settings.find(fixture.url()), std::string::npos) << settings;
  EXPECT_FALSE(fs::exists(home / ".config" / "gemini"));
}

TEST(McpServerAddress, NoRegistrationWhileTheServerDoesNotListen) {
  mcp_auth::publish_mcp_server_port(0);
  const auto registered = agent_configs::ensure_agent_mcp_config("opencode", "opencode");
  ASSERT_FALSE(registered);
  EXPECT_NE(registered.error().text().find("not listening"), std::string::npos);
}

}  // namespace
}  // namespace quaverlin::mcp
