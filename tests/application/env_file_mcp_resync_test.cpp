// A project's MCP server registrations carry values of its env files: when a
// stored env file changes, from the editor over the web remote or by an edit
// in a session's worktree, the registrations are written again.

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_config_commands/agent_config_commands.hpp"
#include "agent_configs/agent_paths.hpp"
#include "agent_configs/follow_up.hpp"
#include "application/application_wiring.hpp"
#include "db/projects.hpp"
#include "json/parse.hpp"
#include "mcp_server_commands/mcp_server_commands.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/file_sync_manager.hpp"
#include "support/file_text.hpp"
#include "terminal/pty_manager.hpp"

namespace quaverlin::application {
namespace {

using namespace std::chrono_literals;
using project_commands::ProjectRemote;

// The URL the project's "Api" server carries for Claude Code in the folder
// (the project's, which Claude Code reads in each session's worktree), in
// its user file.
std::string registered_url(const std::filesystem::path& folder) {
  const auto file = agent_configs::claude_user_config_path();
  if (!file) return "";
  auto doc = json::parse(testing::read_file(*file));
  if (!doc) return "";
  const auto* projects = doc->find("projects");
  const auto* config = projects ? projects->find(std::filesystem::weakly_canonical(folder).string()) : nullptr;
  const auto* servers = config ? config->find("mcpServers") : nullptr;
  const auto* entry = servers ? servers->find("quaverlin-custom-api") : nullptr;
  const auto* env = entry ? entry->find("env") : nullptr;
  const auto* url = env ? env->find("URL") : nullptr;
  return url && url->is_string() ? url->as_string() : "";
}

struct WiredProject {
  WiredProject() {
    fx.state().publish_data_dir(fx.remote.app.env().data_dir());
    install_application_slots(fx.state(), fx.remote.app.env().data_dir());
    session = project_commands::make_session(fx);
  }
  ~WiredProject() {
    if (auto file_sync = fx.state().file_sync()) file_sync->shutdown();
    if (auto terminals = fx.state().terminals()) terminals->shutdown_all();
  }
  ProjectRemote fx;
  project_commands::SourceSession session;
};

TEST(EnvFileMcpResync, AChangedEnvFileRewritesTheProjectsMcpServers) {
  WiredProject w;
  db::CreateAgentConfig agent;
  agent.name = "Claude";
  agent.agent_type = "claude-code";
  agent.executable_path = "/bin/true";
  ASSERT_TRUE(agent_config_commands::create_agent_config(w.fx.state(), agent));
  agent_configs::wait_for_follow_ups();
  auto added = mcp_server_commands::add_custom_mcp_server(w.fx.state(), "Api", "stdio", "api-server", std::nullopt,
                                                          std::nullopt, {{"URL", "https://${API_HOST}/v1", false}},
                                                          w.session.project_id);
  ASSERT_TRUE(added) << added.error().display();
  auto db = w.fx.state().db().get();
  ASSERT_TRUE(db);
  auto project = db::fetch_project(*db->pool, w.session.project_id);
  ASSERT_TRUE(project);
  const std::filesystem::path folder(project->path);
  ASSERT_NE(registered_url(folder), "https://h1/v1");

  // Edited from the web remote.
  const std::string pid = web_remote::json_string(w.session.project_id);
  auto r = w.fx.run(R"({"op":"request","conn":"a","command":"write_env_file","params":{"project_id":)" + pid +
                    R"(,"pattern":".env","entries":[{"key":"API_HOST","value":"h1"}]}},)"
                    R"({"op":"await_event","conn":"a","event":"project:env_changed"})")
               .as_array();
  ASSERT_EQ(project_commands::text(*r.at(1).find("result")), R"({"warnings":[]})");
  EXPECT_EQ(registered_url(folder), "https://h1/v1");

  // Edited in a session's worktree: the watcher stores it and the
  // registrations follow.
  projects::run_file_sync_startup_pass(w.fx.state());
  ASSERT_TRUE(w.fx.state().file_sync()->is_watching(w.session.project_id));
  std::ofstream(w.session.worktree / ".env") << "API_HOST=h2\n";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (registered_url(folder) != "https://h2/v1" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(registered_url(folder), "https://h2/v1");
}

}  // namespace
}  // namespace quaverlin::application
