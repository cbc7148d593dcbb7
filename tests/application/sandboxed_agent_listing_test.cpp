// The real agent CLIs of npm/agent_clis, started sandboxed as the program
// starts a session's agent, list our MCP server connected from inside the
// sandbox: through the filtering proxy (several requests on one kept-alive
// connection), with the registration written after the sandbox started (a
// file replaced by a rename), from the CLI's own configuration folder, and
// with an npm install's sibling packages in reach. The installs are copied
// (as hard links) into the hidden home, where a user's npm install lies.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_configs/mcp_registration.hpp"
#include "application/application_wiring.hpp"
#include "application/command_table.hpp"
#include "json/parse.hpp"
#include "mcp/server.hpp"
#include "mcp_auth/server_address.hpp"
#include "mcp_auth/session_tokens.hpp"
#include "platform/process.hpp"
#include "sandbox/launch.hpp"
#include "support/scoped_env.hpp"
#include "terminal/pty_manager.hpp"
#include "web_remote/server_fixture.hpp"

namespace quaverlin::application {
namespace {

namespace fs = std::filesystem;
using web_remote::json_string;

struct Cli {
  std::string agent_type;
  fs::path program;  // within node_modules
  std::string connected;  // how the CLI says it reached the server
};

// Where the CLIs run from: node_modules, and the folder the agent's script
// is put in.
struct Install {
  const char* name;
  fs::path modules;
  fs::path scripts;
};

TEST(SandboxedAgentListing, EveryCliListsTheServerConnectedFromInsideTheSandbox) {
  if (!sandbox::probe_sandbox_capability().available) GTEST_SKIP() << "the sandbox is not available here";
  const fs::path installed = fs::path(AGENT_CLIS_DIR) / "node_modules";
  if (!fs::exists(installed / ".bin" / "claude")) GTEST_SKIP() << "agent CLIs not installed; run scripts/install-deps.sh";
  web_remote::ServerFixture f;
  f.app.show_project();
  auto& state = f.app.state();
  const fs::path home = f.app.env().root() / "agent-home";
  const fs::path modules = home / ".npm-global" / "lib" / "node_modules";
  fs::create_directories(modules.parent_path());
  // Hard links: the installs are large, and a copy on another file system
  // (a clone elsewhere) leaves this install out.
  auto copied = platform::run_process({.program = "cp",
                                       .args = {"-al", fs::canonical(installed).string(), modules.string()},
                                       .timeout = std::chrono::seconds(120)});
  const bool in_home = copied && copied->success();
  if (!in_home) {
    std::cerr << "The CLIs are not tried from the home: " << (copied ? copied->stderr_text : "cp did not run") << "\n";
  }
  quaverlin::testing::ScopedEnv env;
  env.set("QUAVERLIN_SANDBOX_BIN", QUAVERLIN_SANDBOX_PROGRAM);
  env.set("HOME", home.string());
  env.set("XDG_CONFIG_HOME", (home / ".config").string());
  env.set("CODEX_HOME", std::nullopt);
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  env.set("GEMINI_CLI_HOME", std::nullopt);
  state.publish_data_dir(f.app.env().data_dir());
  install_application_slots(state, f.app.env().data_dir());
  auto server = mcp::McpServer::start(state, {.port = 0, .tokens = &mcp_auth::session_tokens()});
  ASSERT_TRUE(server) << server.error().display();
  mcp_auth::publish_mcp_server_port((*server)->port());
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/mcp";
  const auto& table = *application::application_command_table();
  const Install installs[] = {
      {"as installed", fs::canonical(installed), f.app.env().root() / "agent-scripts"},
      {"in the home", modules, modules / ".bin"},
  };
  for (const auto& install : installs) {
    if (install.modules == modules && !in_home) continue;
    SCOPED_TRACE(install.name);
    fs::create_directories(install.scripts);
    const Cli clis[] = {
        {"claude-code", install.modules / ".bin" / "claude", "Connected"},
        {"codex", install.modules / ".bin" / "codex", "enabled"},
        {"gemini-cli", install.modules / ".bin" / "gemini", "Connected"},
        {"opencode", install.modules / "opencode-linux-x64" / "bin" / "opencode", "connected"},
    };
    for (const auto& cli : clis) {
      SCOPED_TRACE(cli.agent_type);
      const std::string terminal = "sandboxed-" + cli.agent_type;
      const fs::path go = fs::path(f.app.repo_path()) / ("go-" + cli.agent_type);
      std::error_code ec;
      fs::remove(go, ec);
      // A registration from an earlier start would be found at once.
      for (const auto& file : {home / ".claude.json", home / ".claude" / ".claude.json"}) fs::remove(file, ec);
      // The agent's program is a script that runs the CLI from its search path
      // (the CLI's folder first, as a user's node_modules/.bin), started as
      // the agent (the arguments an agent start adds are left aside); it waits
      // for its registration, which comes after the sandbox started, as when
      // start-up registers while a session opens. Gemini CLI is told to trust
      // the folder, as a session whose project's code may run is.
      const fs::path agent = install.scripts / ("list-" + cli.agent_type);
      std::ofstream(agent) << "#!/bin/sh\nwhile [ ! -e " << go.string() << " ]; do sleep 0.05; done\n"
                           << cli.program.filename().string() << " mcp list 2>&1\necho done-$((6*7))\nexec cat\n";
      fs::permissions(agent, fs::perms::owner_all);
      auto spawned = table.dispatch_web_remote(
          state, "pty_spawn",
          *json::parse(R"({"session_id":)" + json_string(terminal) + R"(,"command":)" + json_string(agent.string()) +
                       R"(,"args":[],"cwd":)" + json_string(f.app.repo_path()) +
                       R"(,"agent_type":)" + json_string(cli.agent_type) +
                       R"(,"env":{"GEMINI_CLI_TRUST_WORKSPACE":"true","CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC":"1",)"
                       R"("PATH":)" + json_string(cli.program.parent_path().string() + ":/usr/bin:/bin") + "}"
                       R"(,"cols":250,"rows":50,"sandboxed":true})"));
      ASSERT_TRUE(spawned.has_value()) << spawned.error();
      auto registered = agent_configs::ensure_agent_mcp_config(cli.agent_type, cli.program.string());
      ASSERT_TRUE(registered) << registered.error().display();
      std::ofstream(go) << "go\n";
      std::string out;
      for (int i = 0; i < 12000 && out.find("done-42") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        out = state.terminals()->get_live_scrollback(terminal);
      }
      EXPECT_NE(out.find("done-42"), std::string::npos) << out;
      EXPECT_NE(out.find("quaverlin"), std::string::npos) << out;
      EXPECT_NE(out.find(url), std::string::npos) << out;
      EXPECT_NE(out.find(cli.connected), std::string::npos) << out;
      EXPECT_EQ(out.find("ailed"), std::string::npos) << out;
      EXPECT_TRUE(
          table.dispatch_web_remote(state, "pty_kill", *json::parse(R"({"session_id":)" + json_string(terminal) + "}")));
    }
  }
  mcp_auth::publish_mcp_server_port(0);
  state.terminals()->shutdown_all();
  (*server)->stop();
}

}  // namespace
}  // namespace quaverlin::application
