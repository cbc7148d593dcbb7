#include "agent_configs/mcp_registration.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "agent_configs/agent_paths.hpp"
#include "agent_configs/auto_approval.hpp"
#include "agent_configs/json_text_edit.hpp"
#include "json/parse.hpp"
#include "mcp_auth/server_address.hpp"
#include "platform/process.hpp"
#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quaverlin::agent_configs {
namespace {

namespace fs = std::filesystem;

using quaverlin::testing::read_file;

struct PublishedPort {
  explicit PublishedPort(std::uint16_t port) { mcp_auth::publish_mcp_server_port(port); }
  ~PublishedPort() { mcp_auth::publish_mcp_server_port(0); }
};

// Settings files the user keeps with comments (and OpenCode's with a trailing
// comma, as OpenCode writes them itself) get our server and its
// auto-approval; the comments and the user's own settings stay. The pinned
// OpenCode CLI then reads our server from the file.
TEST(McpRegistration, CommentedOpenCodeAndGeminiSettingsGetTheServerAndKeepTheirComments) {
  quaverlin::testing::TempDir temp;
  quaverlin::testing::ScopedEnv env("HOME", (temp / "home").string());
  env.set("XDG_CONFIG_HOME", (temp / "config").string());
  env.set("GEMINI_CLI_HOME", std::nullopt);
  const PublishedPort port(47913);
  const std::string url = mcp_auth::mcp_server_url(47913);
  const fs::path opencode = opencode_config_path().value();
  const fs::path gemini = gemini_settings_path().value();
  fs::create_directories(opencode.parent_path());
  fs::create_directories(gemini.parent_path());
  std::ofstream(opencode) << "{\n  // mine\n  \"theme\": \"x\",\n}\n";
  std::ofstream(gemini) << "{\n  /* mine */\n  \"theme\": \"x\" // dark\n}\n";

  for (const char* agent_type : {"opencode", "gemini-cli"}) {
    auto registered = ensure_agent_mcp_config(agent_type, agent_type);
    ASSERT_TRUE(registered) << agent_type << ": " << registered.error().display();
    auto approved = enable_tool_auto_approval(agent_type);
    ASSERT_TRUE(approved) << agent_type << ": " << approved.error().display();
  }
  const std::string opencode_text = read_file(opencode);
  EXPECT_TRUE(opencode_text.starts_with("{\n  // mine\n  \"theme\": \"x\",\n")) << opencode_text;
  auto opencode_settings = JsonTextEdit::parse(opencode_text, JsonSyntax::with_comments);
  ASSERT_TRUE(opencode_settings) << opencode_text;
  EXPECT_EQ(opencode_settings->value().find("theme")->as_string(), "x");
  EXPECT_EQ(*opencode_settings->value().find("mcp")->find("quaverlin"), opencode_mcp_entry(url));
  EXPECT_EQ(opencode_settings->value().find("permission")->find("quaverlin_*")->as_string(), "allow");

  const std::string gemini_text = read_file(gemini);
  EXPECT_TRUE(gemini_text.starts_with("{\n  /* mine */\n  \"theme\": \"x\", // dark\n")) << gemini_text;
  auto gemini_settings = JsonTextEdit::parse(gemini_text, JsonSyntax::with_comments);
  ASSERT_TRUE(gemini_settings) << gemini_text;
  json::Value entry = gemini_mcp_entry(url);
  entry.as_object().insert_or_assign("trust", true);
  EXPECT_EQ(*gemini_settings->value().find("mcpServers")->find("quaverlin"), entry);

  const fs::path cli =
      fs::path(AGENT_CLIS_DIR) / "node_modules" / "opencode-linux-x64" / "bin" / "opencode";
  if (!fs::exists(cli)) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  platform::ProcessSpec spec;
  spec.program = cli.string();
  spec.args = {"debug", "config"};
  spec.cwd = temp.path();
  spec.env_clear = true;
  spec.env = {{"PATH", "/usr/bin:/bin"},
              {"HOME", (temp / "home").string()},
              {"XDG_CONFIG_HOME", (temp / "config").string()},
              {"XDG_DATA_HOME", (temp / "data").string()},
              {"XDG_STATE_HOME", (temp / "state").string()},
              {"XDG_CACHE_HOME", (temp / "cache").string()},
              {"OPENCODE_DISABLE_PROJECT_CONFIG", "1"}};
  spec.timeout = std::chrono::seconds(60);
  const auto run = platform::run_process(spec);
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_TRUE(run->success()) << run->stderr_text;
  const auto config = json::parse(run->stdout_text);
  ASSERT_TRUE(config) << run->stdout_text;
  const json::Value* server = config->find("mcp") != nullptr ? config->find("mcp")->find("quaverlin") : nullptr;
  ASSERT_NE(server, nullptr) << run->stdout_text;
  EXPECT_EQ(server->find("url")->as_string(), url);
}

}  // namespace
}  // namespace quaverlin::agent_configs
