// What the agent writes put in the agents' files, read by the pinned agent
// CLIs themselves.
#include "mcp_servers/agent_sync.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_configs/agent_paths.hpp"
#include "agents/session_agent_settings.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "support/file_text.hpp"
#include "support/repo_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::mcp_servers {
namespace {

namespace fs = std::filesystem;

fs::path pinned(const fs::path& relative) { return fs::path(AGENT_CLIS_DIR) / "node_modules" / relative; }

// The user's home and each CLI's folders in a temporary folder.
class AgentSyncTest : public ::testing::Test {
 protected:
  AgentSyncTest() {
    env.env().set("HOME", home().string());
    env.env().set("CODEX_HOME", (home() / ".codex").string());
    env.env().set("CLAUDE_CONFIG_DIR", std::nullopt);
    fs::create_directories(home() / ".codex");
  }
  fs::path home() const { return env.root() / "user"; }

  // A run of the CLI with nothing of this process's environment but what it
  // needs, in `cwd`, with `extra` set.
  platform::ProcessOutput run(const fs::path& cli, std::vector<std::string> args, const fs::path& cwd,
                              const std::map<std::string, std::string>& extra = {}) {
    platform::ProcessSpec spec;
    spec.program = cli.string();
    spec.args = std::move(args);
    spec.cwd = cwd;
    spec.env_clear = true;
    spec.env = {{"PATH", "/usr/bin:/bin"},
                {"HOME", home().string()},
                {"CODEX_HOME", (home() / ".codex").string()},
                {"XDG_CONFIG_HOME", env.config_home().string()},
                {"XDG_DATA_HOME", env.xdg_data_home().string()},
                {"XDG_CACHE_HOME", env.cache_home().string()},
                {"XDG_STATE_HOME", (env.root() / "xdg-state").string()}};
    for (const auto& [name, value] : extra) spec.env[name] = value;
    spec.timeout = std::chrono::seconds(90);
    auto output = platform::run_process(spec);
    EXPECT_TRUE(output) << output.error().text();
    return output ? *output : platform::ProcessOutput{};
  }

  testing::TempEnv env;
};

McpServerSpec custom_server(const std::string& name, const std::string& command_line,
                            std::vector<config_records::McpEnvVarValue> values) {
  McpServerSpec server;
  server.registry_name = "quaverlin-custom/" + name;
  server.transport_type = "stdio";
  server.package_identifier = command_line;
  server.package_registry_type = "custom";
  server.env_vars = std::move(values);
  return server;
}

db::AgentConfig agent(const std::string& type, const fs::path& program) {
  db::AgentConfig config;
  config.agent_type = type;
  config.executable_path = program.string();
  return config;
}

// OpenCode takes a local server only as one command array with its values
// under "environment"; any other shape makes it refuse its whole
// configuration. A session's own configuration, given as OPENCODE_CONFIG,
// adds its project's servers over the user-wide ones; no other folder's
// OpenCode sees them.
TEST_F(AgentSyncTest, OpenCodeReadsTheGlobalServerAndASessionItsProjectsServerAlone) {
  const fs::path cli = pinned("opencode-linux-x64/bin/opencode");
  if (!fs::exists(cli)) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  const std::vector<db::AgentConfig> configs{agent("opencode", "opencode")};
  EXPECT_EQ(sync_mcp_server_to_agents(configs, custom_server("tools", "tools-mcp\n--port\n", {{"K", "v", false}})),
            std::vector<std::string>{"opencode"});
  auto project = custom_server("db", "db-mcp", {{"DB_PASSWORD", "hunter2", true}});
  project.project_dir = env.root() / "a";
  project.project_id = "a1b2c3d4e5f6";
  const std::string session = "5e551011-0000-4000-8000-000000000001";
  project.sessions = {{session, env.root() / "w"}};
  EXPECT_EQ(sync_mcp_server_to_agents(configs, project), std::vector<std::string>{"opencode"});

  fs::create_directories(env.root() / "elsewhere");
  const auto config_of = [&](const std::map<std::string, std::string>& extra) {
    const auto output = run(cli, {"debug", "config"}, env.root() / "elsewhere", extra);
    EXPECT_TRUE(output.success()) << output.stdout_text << output.stderr_text;
    EXPECT_EQ(output.stdout_text.find("Configuration is invalid"), std::string::npos) << output.stdout_text;
    auto config = json::parse(output.stdout_text);
    EXPECT_TRUE(config) << output.stdout_text;
    return config ? *config : json::Value();
  };
  const auto global = config_of({});
  const auto* tools = global.find("mcp") ? global.find("mcp")->find("quaverlin-custom-tools") : nullptr;
  ASSERT_NE(tools, nullptr) << json::to_string(global);
  EXPECT_EQ(*tools->find("command"), json::parse(R"(["tools-mcp","--port",""])").value());
  EXPECT_EQ(tools->find("environment")->find("K")->as_string(), "v");
  EXPECT_EQ(global.find("mcp")->find("quaverlin-custom-db-a1b2c3d4"), nullptr) << json::to_string(global);
  EXPECT_EQ(testing::read_file(env.config_home() / "opencode" / "opencode.json").find("hunter2"),
            std::string::npos);

  const auto in_session = config_of({{"OPENCODE_CONFIG", agents::session_opencode_config(session).string()}});
  const auto* servers = in_session.find("mcp");
  ASSERT_NE(servers, nullptr) << json::to_string(in_session);
  EXPECT_NE(servers->find("quaverlin-custom-tools"), nullptr);
  const auto* own = servers->find("quaverlin-custom-db-a1b2c3d4");
  ASSERT_NE(own, nullptr) << json::to_string(in_session);
  EXPECT_NE(own->find("environment")->find("DB_PASSWORD"), nullptr) << json::to_string(*own);  // shown masked
  EXPECT_NE(testing::read_file(agents::session_opencode_config(session)).find("hunter2"), std::string::npos);
  EXPECT_EQ(fs::status(agents::session_agent_settings_dir(session)).permissions(), fs::perms::owner_all);

  remove_project_servers_from_session_folders(session, env.root() / "w");
  EXPECT_FALSE(fs::exists(agents::session_agent_settings_dir(session)));
}

// Codex rewrites its config.toml whole on each `mcp add`, without a lock:
// writes of different servers at once would each lose the other's. Every
// server counted as written is there, its values in its own table.
TEST_F(AgentSyncTest, CodexWritesAtOnceKeepEveryServerAndItsValues) {
  const fs::path cli = pinned(".bin/codex");
  if (!fs::exists(cli)) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  const std::vector<db::AgentConfig> configs{agent("codex", cli)};
  constexpr int kServers = 8;
  std::vector<std::vector<std::string>> synced(kServers);
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kServers; ++i) {
      writers.emplace_back([&, i] {
        const std::string n = std::to_string(i);
        synced[i] = sync_mcp_server_to_agents(configs, custom_server("s" + n, "echo\n" + n, {{"KEY", "k" + n, true}}));
      });
    }
  }
  const std::string toml = testing::read_file(home() / ".codex" / "config.toml");
  for (int i = 0; i < kServers; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(synced[i], std::vector<std::string>{"codex"}) << i;
    EXPECT_NE(toml.find("[mcp_servers.quaverlin-custom-s" + n + "]"), std::string::npos) << toml;
    EXPECT_NE(toml.find("[mcp_servers.quaverlin-custom-s" + n + ".env]\nKEY = \"k" + n + "\""), std::string::npos)
        << toml;
  }
  const auto listed = run(cli, {"mcp", "get", "quaverlin-custom-s3"}, home());
  EXPECT_TRUE(listed.success()) << listed.stderr_text;
  EXPECT_NE(listed.stdout_text.find("KEY=*****"), std::string::npos) << listed.stdout_text;
  EXPECT_EQ(fs::status(home() / ".codex" / "config.toml").permissions() & (fs::perms::group_read | fs::perms::others_read),
            fs::perms::none);
}

// Claude Code reads the entries of a linked worktree (a session's) under
// its repository's folder: a project's server is found there, and a value
// left as a placeholder of the session's own variable gets the value the
// agent's environment holds when the CLI starts the server.
TEST_F(AgentSyncTest, ClaudeCodeInASessionWorktreeFindsTheProjectsServerAndFillsTheSessionsValues) {
  const fs::path cli = pinned(".bin/claude");
  if (!fs::exists(cli)) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  auto repo = testing::RepoBuilder::init(env.root() / "repo");
  repo.commit_file("README.md", "app\n", "first");
  const fs::path worktree = env.root() / "wt";
  repo.git({"worktree", "add", "-q", "-b", "session", worktree.string()});
  const fs::path seen = env.root() / "seen.env";
  auto server = custom_server("browser", "sh\n-c\nenv > '" + seen.string() + "'",
                              {{"APP", "${SESSION_URL:-}/app", false}});
  server.project_dir = repo.path();
  server.project_id = "a1b2c3d4e5f6";
  server.sessions = {{"5e551011-0000-4000-8000-000000000002", worktree}};
  server.project_env = std::map<std::string, std::string>{{"TOOL", "t1"}};
  // A git run of the test program moves HOME (once): the file is asked for.
  const fs::path claude_json = agent_configs::claude_user_config_path().value();
  std::ofstream(claude_json) << "{}";
  fs::permissions(claude_json, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
  ASSERT_EQ(sync_mcp_server_to_agents({agent("claude-code", cli)}, server), std::vector<std::string>{"claude-code"});
  // The file got the server's values: no one but its owner reads it now.
  EXPECT_EQ(fs::status(claude_json).permissions() & (fs::perms::group_read | fs::perms::others_read), fs::perms::none);

  const auto got = run(cli, {"mcp", "get", "quaverlin-custom-browser"}, worktree,
                       {{"HOME", claude_json.parent_path().string()}, {"SESSION_URL", "https://b.example"},
                        {"PORT", "20001"}});
  EXPECT_TRUE(got.success()) << got.stdout_text << got.stderr_text;
  EXPECT_NE(got.stdout_text.find("APP=${SESSION_URL"), std::string::npos) << got.stdout_text;  // shown as written
  const std::string started = testing::read_file(seen);
  EXPECT_NE(started.find("APP=https://b.example/app\n"), std::string::npos) << started;
  EXPECT_NE(started.find("PORT=20001\n"), std::string::npos) << started;
  EXPECT_NE(started.find("TOOL=t1\n"), std::string::npos) << started;
}

McpServerSpec remote_server(const std::string& name, const std::string& transport, const std::string& url) {
  McpServerSpec server;
  server.registry_name = "quaverlin-custom/" + name;
  server.transport_type = transport;
  server.remote_url = url;
  return server;
}

// Gemini CLI speaks streamable HTTP to a "url" without a "type": an SSE
// server is written with its type, as `gemini mcp add -t sse` writes it.
// Entries an older version wrote (a bare "url", an "httpUrl") are the
// program's still: replaced whole by a sync, or taken out.
TEST_F(AgentSyncTest, GeminiReadsEachRemoteServerWithItsTransport) {
  const fs::path cli = pinned(".bin/gemini");
  if (!fs::exists(cli)) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  const fs::path settings = agent_configs::gemini_settings_path().value();
  fs::create_directories(settings.parent_path());
  const std::string sse_url = "http://127.0.0.1:9/sse";
  const std::string http_url = "http://127.0.0.1:9/mcp";
  std::ofstream(settings) << R"({"mcpServers":{"quaverlin-custom-events":{"url":")" << sse_url
                          << R"("},"quaverlin-custom-api":{"httpUrl":")" << http_url
                          << R"("},"quaverlin-custom-gone":{"url":")" << sse_url << R"("}}})";
  const std::vector<db::AgentConfig> configs{agent("gemini-cli", cli)};
  EXPECT_EQ(sync_mcp_server_to_agents(configs, remote_server("events", "sse", sse_url)),
            std::vector<std::string>{"gemini-cli"});
  EXPECT_EQ(sync_mcp_server_to_agents(configs, remote_server("api", "streamable-http", http_url)),
            std::vector<std::string>{"gemini-cli"});
  EXPECT_TRUE(remove_mcp_server_from_agents(configs, {.registry_name = "quaverlin-custom/gone"}).empty());

  const auto written = json::parse(testing::read_file(settings));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written->find("mcpServers"),
            json::parse(R"({"quaverlin-custom-events":{"url":")" + sse_url +
                        R"(","type":"sse"},"quaverlin-custom-api":{"url":")" + http_url + R"(","type":"http"}})")
                .value())
      << json::to_string(*written);

  auto repo = testing::RepoBuilder::init(env.root() / "repo");
  repo.commit_file("README.md", "app\n", "first");
  const auto listed = run(cli, {"mcp", "list"}, repo.path(),
                          {{"HOME", settings.parent_path().parent_path().string()},
                           {"GEMINI_CLI_TRUST_WORKSPACE", "true"}});
  const std::string listing = listed.stdout_text + listed.stderr_text;
  EXPECT_NE(listing.find("quaverlin-custom-events: " + sse_url + " (sse)"), std::string::npos) << listing;
  EXPECT_NE(listing.find("quaverlin-custom-api: " + http_url + " (http)"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("quaverlin-custom-gone"), std::string::npos) << listing;
}

}  // namespace
}  // namespace quaverlin::mcp_servers
